#include "filesys.hpp"
#include "in_flight.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <limits>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

// The POSIX file layer.

namespace s2b {

namespace {

// SIGINT, SIGTERM and SIGHUP remove the files being written (the slots) and
// then end the process by the same signal, so that an interrupted run leaves
// no partial file behind.
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onTerminate(int sig) {
    for (std::atomic<const char*>& slot : openOutputs) {
        const char* path = slot.load();
        if (path != nullptr) {
            unlink(path);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Once per process. A signal that was ignored when the run started stays
// ignored (nohup). SIGXFSZ is ignored, so that a write past the file size
// limit fails with EFBIG and the output counts as not written.
void installSignalHandlers() {
    for (const int sig : kTerminatingSignals) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

FileId idOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// The archive, read through a plain descriptor: 64-bit lengths, and the
// file's identity from the same descriptor.
class FdInputFile final : public InputFile {
  public:
    FdInputFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    ~FdInputFile() override { ::close(fd_); }
    FdInputFile(const FdInputFile&) = delete;
    FdInputFile& operator=(const FdInputFile&) = delete;

    uint64_t length() override { return static_cast<uint64_t>(st_.st_size); }
    FileId id() override { return idOf(st_); }

    // One read, continued where the system hands back less.
    bool readAll(uint8_t* dst, uint64_t n) override {
        uint64_t done = 0;
        while (done < n) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kMaxRead));
            const ssize_t got = ::pread(fd_, dst + done, want, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<uint64_t>(got);
        }
        return true;
    }

  private:
    static constexpr uint64_t kMaxRead = uint64_t{1} << 30;
    int fd_;
    struct stat st_;
};

std::unique_ptr<InputFile> openInput(const std::string& path, std::error_code& error) {
    // O_NONBLOCK: a FIFO or a device never blocks the open; only a regular
    // file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return nullptr;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        error = !known                ? std::error_code(errno, std::generic_category())
                : S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                      : notRegularFile();
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FdInputFile>(fd, st);
}

// Spans handed to one writev call (IOV_MAX on Linux).
constexpr int kSpanBatch = 1024;
#ifdef IOV_MAX
static_assert(kSpanBatch <= IOV_MAX, "one call takes every span of a batch");
#endif

// What stands at path: nothing, a regular file that may be replaced (its
// stat in st), or something never written through.
enum class Existing { None, Regular, Refused };

// Whether the file could be opened for writing: the superuser and an owner
// with the write bit can without asking the system.
bool writable(const char* path, const struct stat& st) {
    const uid_t self = geteuid();
    if (self == 0 || (st.st_uid == self && (st.st_mode & S_IWUSR) != 0)) {
        return true;
    }
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

Existing lookAt(const char* path, const FileId& keep, struct stat& st) {
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Existing::None : Existing::Refused;
    }
    // Only a regular file is replaced, never the archive itself (by any of
    // its names), and never a file that could not be written before.
    if (!S_ISREG(st.st_mode) || sameFile(idOf(st), keep) || !writable(path, st)) {
        return Existing::Refused;
    }
    return Existing::Regular;
}

// The permissions a new file gets (0666 less the umask), read once.
mode_t newFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Whether the last output replaced a file: a re-run over its own tree then
// looks before it creates, instead of failing a create for every file.
std::atomic<bool> lastReplaced{false};

// A bare file descriptor: the conversion hands over large blocks, each one
// write call, and a stdio stream would only add its allocation and locking
// to every file.
//
// The file reaches its path only on close(): a file that stood there stays
// whole until the new one replaces it by a rename, and an output dropped
// before (a failed write, an interruption) leaves it as it was. A file being
// written under a name is removed by the signal handler; a large one goes
// into an unnamed file (O_TMPFILE) where the system has them, and gets its
// name when complete.
//
// Nothing after the open allocates: every name the output may need has its
// room reserved before, so that once a file exists only I/O can fail.
class StdOutputFile final : public OutputFile {
  public:
    StdOutputFile(const std::string& path, const FileId& keep) : path_(path), keep_(keep) {
        tmp_.reserve(path_.size() + kTmpSuffix);
    }
    ~StdOutputFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
            drop();
        }
    }
    StdOutputFile(const StdOutputFile&) = delete;
    StdOutputFile& operator=(const StdOutputFile&) = delete;

    // The file is opened by the first call that needs it: reserve() of a
    // large file, or the first write. A path that cannot be written makes
    // that call, and close(), fail.
    bool opened(uint64_t size = 0) {
        if (fd_ < 0 && !refused_ && !open(size)) {
            refused_ = true;
        }
        return fd_ >= 0;
    }

    // Opens the file that will take the path's place. A small file goes
    // straight to a free path (O_EXCL: one call, as a plain create); a large
    // one (over kUnnamedAbove bytes) into an unnamed file where the system
    // has them, so that even a killed run leaves neither a partial file nor
    // its reserved space; a file that replaces another is written under a
    // temporary name beside it.
    bool open(uint64_t size) {
        struct stat st {};
#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
        if (size > kUnnamedAbove) {
            const Existing existing = lookAt(path_.c_str(), keep_, st);
            if (existing == Existing::Refused) {
                return false;
            }
            replacing_ = existing == Existing::Regular;
            mode_ = st.st_mode & 0777;
            if (openUnnamed()) {
                return true;
            }
        }
#else
        (void)size;
#endif
        if (!replacing_ && lastReplaced.load(std::memory_order_relaxed)) {
            const Existing existing = lookAt(path_.c_str(), keep_, st);
            if (existing == Existing::Refused) {
                return false;
            }
            replacing_ = existing == Existing::Regular;
            mode_ = st.st_mode & 0777;
        }
        if (!replacing_) {
            fd_ = ::open(path_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                lastReplaced.store(false, std::memory_order_relaxed);
                placement_ = Placement::InPlace;
                slot_ = holdOutputPath(path_.c_str());
                return true;
            }
            // Something stands there: only a regular file is replaced.
            if (errno != EEXIST || lookAt(path_.c_str(), keep_, st) != Existing::Regular) {
                return false;
            }
            replacing_ = true;
            mode_ = st.st_mode & 0777;
        }
        lastReplaced.store(true, std::memory_order_relaxed);
        fd_ = openBeside();
        if (fd_ < 0) {
            return false;
        }
        placement_ = Placement::Rename;
        slot_ = holdOutputPath(tmp_.c_str());
        return true;
    }

    // A short write is continued; an error (ENOSPC, EFBIG, EIO, ...) fails.
    bool write(const uint8_t* data, size_t n) override {
        if (!opened()) {
            return false;
        }
        while (n > 0) {
            const ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            data += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }

    // Up to kSpanBatch spans a call, a short write continued where it
    // stopped.
    bool writeSpans(const ByteSpan* spans, size_t count) override {
        if (!opened()) {
            return false;
        }
        iovec iov[kSpanBatch];
        while (count > 0) {
            int n = 0;
            for (; count > 0 && n < kSpanBatch; ++spans, --count) {
                if (spans->size > 0) {
                    iov[n++] = {const_cast<uint8_t*>(spans->data), spans->size};
                }
            }
            for (int first = 0; first < n;) {
                const ssize_t put = ::writev(fd_, iov + first, n - first);
                if (put < 0 && errno == EINTR) {
                    continue;
                }
                if (put <= 0) {
                    return false;
                }
                size_t left = static_cast<size_t>(put);
                for (; first < n && left >= iov[first].iov_len; ++first) {
                    left -= iov[first].iov_len;
                }
                if (left > 0) {
                    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
                    iov[first].iov_len -= left;
                }
            }
        }
        return true;
    }

#ifdef __linux__
    // The space beyond the file's end is allocated, the length kept: a
    // disk file system then allocates the file in one extent instead of
    // reserving space block by block as the writes arrive. tmpfs is left
    // out: it would clear memory pages that the writes then fill again.
    void reserve(uint64_t size) override {
        struct statfs where {};
        if (!opened(size) || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            fstatfs(fd_, &where) != 0 || where.f_type == TMPFS_MAGIC) {
            return;
        }
        fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
#endif

    // The descriptor is gone after close, whatever it reports, so it is
    // never closed twice.
    bool close() override {
        if (!opened()) {
            return false;
        }
        bool ok = !replacing_ || mode_ == newFileMode() || fchmod(fd_, mode_) == 0;
#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
        if (ok && placement_ == Placement::Unnamed) {
            // The name it gets at once takes the path's place: the file is
            // complete, and a temporary name lives for two calls only, with
            // the terminating signals held back until the rename is done.
            sigset_t terminating, before;
            sigemptyset(&terminating);
            for (const int sig : kTerminatingSignals) {
                sigaddset(&terminating, sig);
            }
            pthread_sigmask(SIG_BLOCK, &terminating, &before);
            ok = linkIn() && (placement_ != Placement::Rename || moveInPlace());
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            ok = ::close(fd_) == 0 && ok;
        } else
#endif
        {
            ok = ::close(fd_) == 0 && ok && (placement_ != Placement::Rename || moveInPlace());
        }
        fd_ = -1;
        if (!ok) {
            drop();
            return false;
        }
        releaseOutputPath(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        return true;
    }

  private:
    // How the output reaches its path when it is complete.
    enum class Placement {
        Unnamed, // an O_TMPFILE file, linked in when complete (or nothing yet)
        InPlace, // made at the path itself with O_EXCL: the path was free
        Rename,  // written under a temporary name beside it, renamed over it
    };

    // ".NAME.XXXXXX" and its NUL.
    static constexpr size_t kTmpSuffix = 2 + 6 + 1;
    // Files larger than this go into an unnamed file first.
    static constexpr uint64_t kUnnamedAbove = 512 * 1024;

    // A fresh temporary name beside the path, in the room reserved for it.
    void nameBeside() {
        tempNameBeside(path_, "/", static_cast<uint64_t>(getpid()), tmp_);
    }

    int openBeside() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            const int fd =
                ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) {
                return fd;
            }
        }
        return -1;
    }

#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
    // An unnamed file in the path's directory; false where the system or
    // the file system has none.
    bool openUnnamed() {
        const size_t slash = path_.find_last_of('/');
        if (slash == std::string::npos) {
            fd_ = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } else {
            // The directory part, cut off in the room of the temporary name.
            tmp_.assign(path_, 0, slash == 0 ? 1 : slash);
            fd_ = ::open(tmp_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) {
            return false;
        }
        placement_ = Placement::Unnamed;
        return true;
    }

    // Gives the unnamed file its name: straight at the path when that is
    // still free, else a temporary name that is then renamed over it.
    bool linkIn() {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (!replacing_) {
            if (linkat(AT_FDCWD, self, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                return true;
            }
            struct stat st {};
            if (errno != EEXIST || lookAt(path_.c_str(), keep_, st) != Existing::Regular) {
                return false;
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            if (linkat(AT_FDCWD, self, AT_FDCWD, tmp_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                placement_ = Placement::Rename;
                slot_ = holdOutputPath(tmp_.c_str());
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }
#endif

    // Renames the temporary name over the path; from then on nothing is
    // left to remove.
    bool moveInPlace() {
        if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
            return false;
        }
        releaseOutputPath(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        return true;
    }

    // The output is not put in place: a named file is removed.
    void drop() {
        if (placement_ == Placement::InPlace) {
            ::unlink(path_.c_str());
        } else if (placement_ == Placement::Rename) {
            ::unlink(tmp_.c_str());
        }
        releaseOutputPath(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
    }

    std::string path_;
    std::string tmp_;
    FileId keep_;
    int fd_ = -1;
    Placement placement_ = Placement::Unnamed;
    bool replacing_ = false;
    bool refused_ = false; // the path cannot be written
    mode_t mode_ = 0;      // the permissions of the file replaced
    size_t slot_ = kOutputSlots;
};

std::unique_ptr<OutputFile> createOutput(const std::string& path, const FileId& keep) {
    return std::make_unique<StdOutputFile>(path, keep);
}

class StdFileSystem final : public FileSystem {
  public:
    StdFileSystem() { installSignalHandlers(); }

    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        return openInput(path, error);
    }

    void makeDirectory(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directory(path, ec);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return createOutput(path, kept_);
    }

    void keepIntact(const FileId& id) override { kept_ = id; }

  private:
    FileId kept_;
};

} // namespace

FileSystem& realFileSystem() {
    static StdFileSystem fs;
    return fs;
}

#if defined(__linux__)

// Below this an ordinary allocation is as good.
constexpr uint64_t kHugePageSize = uint64_t{2} << 20;

ArchiveBuffer::ArchiveBuffer(uint64_t size) : size_(size) {
    if (size >= kHugePageSize) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(p, size, MADV_HUGEPAGE); // a hint; without it pages are small
        data_ = static_cast<uint8_t*>(p);
        mapped_ = true;
        return;
    }
    data_ = new uint8_t[size];
}

ArchiveBuffer::~ArchiveBuffer() {
    if (mapped_) {
        munmap(data_, size_);
    } else {
        delete[] data_;
    }
}

#else

ArchiveBuffer::ArchiveBuffer(uint64_t size) : data_(new uint8_t[size]), size_(size) {}

ArchiveBuffer::~ArchiveBuffer() {
    delete[] data_;
}

#endif

std::thread startQuietThread(std::function<void()> f) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before); // the new thread inherits the mask
    std::thread t(std::move(f));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
}

Terminal errorTerminal() {
    return isatty(STDERR_FILENO) == 1 ? Terminal::Escapes : Terminal::None;
}

bool namePatternMatches(const std::string& pattern, const std::string& name) {
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

} // namespace s2b
