#include "filesys.hpp"
#include "in_flight.hpp"
#include "seams.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

// The POSIX file layer.

namespace s2b {

namespace {

// Signals ----------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP remove the files being written under a name
// (the slots) and then end the process by the same signal, so that an
// interrupted run leaves no partial file behind.
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A file is made, or given its path, and noted in the slots inside a
// naming window. A signal that arrives on the thread inside its own window
// is held back until the window closes; one handled on another thread
// waits until every window is closed, and no window opens once it has
// begun. So the handler always sees every file that exists under a name.
// (threads.hpp says which thread takes which signal.)
std::atomic<int> windowsOpen{0};
std::atomic<bool> terminating{false};
thread_local volatile std::sig_atomic_t inOwnWindow = 0;
thread_local volatile std::sig_atomic_t heldSignal = 0;

class NamingWindow {
  public:
    NamingWindow() {
        inOwnWindow = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        windowsOpen.fetch_add(1);
        open_ = !terminating.load();
    }
    ~NamingWindow() {
        windowsOpen.fetch_sub(1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        inOwnWindow = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        const int sig = heldSignal;
        if (sig != 0) {
            heldSignal = 0;
            std::raise(sig);
        }
    }
    NamingWindow(const NamingWindow&) = delete;
    NamingWindow& operator=(const NamingWindow&) = delete;

    // false once the process is being ended: no file is made.
    bool open() const { return open_; }

  private:
    bool open_ = false;
};

void fileEvent(seams::FileEvent event) {
    if (seams::onFileEvent != nullptr) {
        seams::onFileEvent(event);
    }
}

void onTerminate(int sig) {
    if (inOwnWindow) {
        heldSignal = sig;
        return;
    }
    terminating.store(true);
    while (windowsOpen.load() != 0) {
    }
    for (std::atomic<const InFlight*>& slot : openOutputs) {
        const InFlight* file = slot.load();
        if (file != nullptr) {
            unlinkat(file->dir, file->name, 0);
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
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int other : kTerminatingSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

// The process's own ids, read once (and again in a forked child).
struct Self {
    uid_t euid = geteuid();
    uint64_t pid = static_cast<uint64_t>(getpid());
};
Self self;

FileId idOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// Reading ----------------------------------------------------------------------

// One read of n bytes at offset `at`, continued where the system hands back
// less.
bool readRange(int fd, uint8_t* dst, uint64_t at, uint64_t n) {
    constexpr uint64_t kMaxRead = uint64_t{1} << 30;
    uint64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kMaxRead));
        const ssize_t got = ::pread(fd, dst + done, want, static_cast<off_t>(at + done));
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

constexpr uint64_t kHugePageSize = uint64_t{2} << 20;
// A file of this size or more is read on kReaders threads, each a share
// that starts on a huge page boundary.
constexpr uint64_t kParallelReadAbove = 4 * kHugePageSize;
constexpr int kReaders = 4;

bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The archive, read through a plain descriptor: 64-bit lengths, and the
// file's identity and state from the same descriptor.
class FdInputFile final : public InputFile {
  public:
    FdInputFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    ~FdInputFile() override { ::close(fd_); }
    FdInputFile(const FdInputFile&) = delete;
    FdInputFile& operator=(const FdInputFile&) = delete;

    uint64_t length() override { return static_cast<uint64_t>(st_.st_size); }
    FileId id() override { return idOf(st_); }

    bool readAll(uint8_t* dst, uint64_t n) override {
        if (n < kParallelReadAbove) {
            return readRange(fd_, dst, 0, n);
        }
        const uint64_t share =
            ((n + kReaders - 1) / kReaders + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
        bool ok[kReaders] = {};
        std::thread readers[kReaders];
        for (int i = 1; i < kReaders; ++i) {
            const uint64_t at = share * static_cast<uint64_t>(i);
            if (at >= n) {
                ok[i] = true;
                continue;
            }
            const uint64_t part = std::min(share, n - at);
            bool& result = ok[i];
            const int fd = fd_;
            try {
                readers[i] = startQuietThread(
                    [fd, dst, at, part, &result] { result = readRange(fd, dst + at, at, part); });
            } catch (const std::system_error&) {
                result = readRange(fd, dst + at, at, part);
            }
        }
        ok[0] = readRange(fd_, dst, 0, std::min(share, n));
        for (std::thread& t : readers) {
            if (t.joinable()) {
                t.join();
            }
        }
        return std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; });
    }

    bool unchanged() override {
        struct stat now {};
        if (fstat(fd_, &now) != 0) {
            return false;
        }
        if (sameState(now, st_)) {
            return true;
        }
        st_ = now;
        return false;
    }

  private:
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

// Freeing replaced files -------------------------------------------------------

// A file replaced by a rename is freed when its last name and descriptor
// are gone, which on a disk file system can wait for the blocks to be
// discarded. Each output holds the file it replaces by a descriptor (an
// O_PATH one) and hands it here once the rename is done; reaper threads
// close them, kReapBatch at a time, off the writing thread. The process's
// end waits until every one is closed. Freeing takes time in proportion to
// the file's size (about a millisecond for 8 MiB on tmpfs): a large file
// goes to a reaper by itself, at once, so that large files are freed side
// by side.
constexpr size_t kReapBatch = 64;
constexpr size_t kMostReapers = 16;
constexpr off_t kHeavyBytes = off_t{1} << 20;
// Descriptors held at once, at most: two batches per reaper.
constexpr size_t kMostHeld = kMostReapers * kReapBatch * 2;

struct Reapers {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    pthread_cond_t room = PTHREAD_COND_INITIALIZER;
    int pending[kMostHeld];
    bool heavy[kMostHeld]; // of each pending descriptor: a large file
    size_t waiting = 0;    // in pending
    size_t heavyWaiting = 0;
    size_t held = 0; // pending and being closed
    size_t limit = 0;
    int started = 0;
    bool draining = false;
};
Reapers reapers;

void reap() {
    int batch[kReapBatch];
    pthread_mutex_lock(&reapers.lock);
    for (;;) {
        while (reapers.waiting < kReapBatch && reapers.heavyWaiting == 0 &&
               !(reapers.draining && reapers.waiting > 0)) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 50 * 1000 * 1000;
            if (until.tv_nsec >= 1000 * 1000 * 1000) {
                until.tv_nsec -= 1000 * 1000 * 1000;
                ++until.tv_sec;
            }
            if (pthread_cond_timedwait(&reapers.work, &reapers.lock, &until) == ETIMEDOUT &&
                reapers.waiting > 0) {
                break;
            }
        }
        // From the last one handed over back: a batch of light files, or
        // one large file.
        size_t n = 0;
        while (n < kReapBatch && reapers.waiting > 0) {
            const size_t at = reapers.waiting - 1;
            if (reapers.heavy[at] && n > 0) {
                break;
            }
            batch[n++] = reapers.pending[at];
            reapers.waiting = at;
            if (reapers.heavy[at]) {
                --reapers.heavyWaiting;
                break;
            }
        }
        if (reapers.heavyWaiting > 0 || (reapers.draining && reapers.waiting > 0)) {
            pthread_cond_signal(&reapers.work);
        }
        pthread_mutex_unlock(&reapers.lock);
        for (size_t i = 0; i < n; ++i) {
            ::close(batch[i]);
        }
        pthread_mutex_lock(&reapers.lock);
        reapers.held -= n;
        pthread_cond_broadcast(&reapers.room);
    }
}

// Starts reapers until `count` run; false when none could start. Called
// with the lock held.
bool startReapers(int count) {
    if (reapers.started >= count) {
        return true;
    }
    // Descriptors held at once: a few batches per reaper, within what the
    // process may open.
    rlimit files{};
    const size_t allowed = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? static_cast<size_t>(files.rlim_cur) / 4
                               : 4096;
    const size_t limit = std::min(static_cast<size_t>(count) * kReapBatch * 2, allowed);
    if (limit < kReapBatch) {
        return reapers.started > 0;
    }
    reapers.limit = limit;
    for (int i = reapers.started; i < count; ++i) {
        if (startQuietDetached(reap)) {
            ++reapers.started;
        }
    }
    return reapers.started > 0;
}

// Hands the descriptor of a replaced file of `size` bytes to the reapers;
// closes it here where none can run. On tmpfs, where freeing a small file
// costs little, one reaper runs until a large file comes.
void releaseReplaced(int fd, off_t size, bool tmpfs) {
    const bool heavy = size >= kHeavyBytes;
    pthread_mutex_lock(&reapers.lock);
    if (!startReapers(tmpfs && !heavy ? 1 : static_cast<int>(kMostReapers))) {
        pthread_mutex_unlock(&reapers.lock);
        ::close(fd);
        return;
    }
    while (reapers.held >= reapers.limit) {
        pthread_cond_wait(&reapers.room, &reapers.lock);
    }
    reapers.heavy[reapers.waiting] = heavy;
    reapers.pending[reapers.waiting++] = fd;
    ++reapers.held;
    reapers.heavyWaiting += heavy ? 1 : 0;
    if (heavy || reapers.waiting >= kReapBatch) {
        pthread_cond_signal(&reapers.work);
    }
    pthread_mutex_unlock(&reapers.lock);
}

// Waits until every replaced file handed over is closed.
void drainReapers() {
    pthread_mutex_lock(&reapers.lock);
    reapers.draining = true;
    pthread_cond_broadcast(&reapers.work);
    while (reapers.held > 0 && reapers.started > 0) {
        pthread_cond_wait(&reapers.room, &reapers.lock);
    }
    reapers.draining = false;
    pthread_mutex_unlock(&reapers.lock);
}

// A forked child has none of the parent's threads: it starts its own
// reapers, for the descriptors still pending, and draws its own names.
void forkPrepare() {
    pthread_mutex_lock(&reapers.lock);
}
void forkParent() {
    pthread_mutex_unlock(&reapers.lock);
}
void forkChild() {
    pthread_mutex_init(&reapers.lock, nullptr);
    pthread_cond_init(&reapers.work, nullptr);
    pthread_cond_init(&reapers.room, nullptr);
    reapers.started = 0;
    reapers.held = reapers.waiting;
    reapers.draining = false;
    self.pid = static_cast<uint64_t>(getpid());
}

// The output directory -----------------------------------------------------------

// The directory a run writes into, opened once: every output under it is
// made, renamed and removed relative to it. Leftover temporaries of an
// earlier run (one killed while it wrote them) are found by one look at the
// directory, and each is removed when this run writes the file it was
// meant for, unless a live run still holds it.
struct OutputDir {
    std::string prefix; // the path as given, then a '/'
    int fd = -1;
    bool tmpfs = false;
    std::atomic<bool> looked{false};
    std::atomic<bool> anyLeftover{false};
    std::mutex lock;
    std::unordered_map<std::string, std::vector<std::string>> leftovers;

    ~OutputDir() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void lookForLeftovers();
    void removeLeftoversOf(const char* name);
};

void OutputDir::lookForLeftovers() {
    std::lock_guard<std::mutex> hold(lock);
    if (looked.load()) {
        return;
    }
    const int list = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list >= 0) {
        if (DIR* d = fdopendir(list)) {
            std::string leaf, name;
            while (const dirent* e = readdir(d)) {
                leaf = e->d_name;
                if (isTemporaryName(leaf, name)) {
                    leftovers[name].push_back(leaf);
                }
            }
            closedir(d);
        } else {
            ::close(list);
        }
    }
    anyLeftover.store(!leftovers.empty());
    looked.store(true);
}

// A temporary that a live run is writing is locked by it (an open file
// description lock, F_OFD_SETLK); one whose lock this run can take is
// abandoned and removed, if it is still the file that was locked.
void removeIfAbandoned(int dir, const std::string& temp) {
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat held {
    }, now{};
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == self.euid &&
        fcntl(fd, F_OFD_SETLK, &whole) == 0 &&
        fstatat(dir, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(idOf(now), idOf(held))) {
        unlinkat(dir, temp.c_str(), 0);
    }
    ::close(fd);
}

void OutputDir::removeLeftoversOf(const char* name) {
    if (!looked.load()) {
        lookForLeftovers();
    }
    if (!anyLeftover.load()) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    const auto it = leftovers.find(name);
    if (it == leftovers.end()) {
        return;
    }
    for (const std::string& temp : it->second) {
        removeIfAbandoned(fd, temp);
    }
    leftovers.erase(it);
}

bool onTmpfs(int fd) {
#ifdef __linux__
    struct statfs where {};
    return fstatfs(fd, &where) == 0 && where.f_type == TMPFS_MAGIC;
#else
    (void)fd;
    return false;
#endif
}

// Writing ----------------------------------------------------------------------

// Spans handed to one writev call (IOV_MAX on Linux).
constexpr int kSpanBatch = 1024;
#ifdef IOV_MAX
static_assert(kSpanBatch <= IOV_MAX, "one call takes every span of a batch");
#endif

// What stands at a path: nothing, a regular file that may be replaced, or
// something never written through.
enum class Existing { None, Regular, Refused };

// Whether the file could be opened for writing: the superuser and an owner
// with the write bit can without asking the system.
bool writable(int dir, const char* name, const struct stat& st) {
    if (self.euid == 0 || (st.st_uid == self.euid && (st.st_mode & S_IWUSR) != 0)) {
        return true;
    }
    return faccessat(dir, name, W_OK, AT_EACCESS) == 0;
}

// What stands at name in dir; a regular file that may be replaced is held
// open (O_PATH, in `held`) so that it is freed only when this run lets go
// of it, and its status is in st.
Existing lookAt(int dir, const char* name, const KeptFiles& keep, struct stat& st, int& held) {
    const int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Existing::None : Existing::Refused;
    }
    // Only a regular file is replaced, never the archive itself (by any of
    // its names), and never a file that could not be written before.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || isKept(idOf(st), keep) ||
        !writable(dir, name, st)) {
        ::close(fd);
        return Existing::Refused;
    }
    held = fd;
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

// Takes an open file description lock on the whole file: a later run that
// finds the file under its temporary name leaves it alone while this one
// holds it.
void lockWhole(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &whole);
}

#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
// Whether linkat takes a descriptor alone (AT_EMPTY_PATH): where the
// system lets this process do so, it spares the walk of /proc.
std::atomic<bool> emptyPathLinks{true};

// Gives the unnamed file fd the name `name` in dir.
int linkUnnamed(int fd, int dir, const char* name) {
    if (emptyPathLinks.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT && errno != EPERM) {
            return -1;
        }
        emptyPathLinks.store(false, std::memory_order_relaxed);
    }
    char fdPath[32];
    std::snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, fdPath, dir, name, AT_SYMLINK_FOLLOW);
}
#endif

// A bare file descriptor: the conversion hands over large blocks, each one
// write call, and a stdio stream would only add its allocation and locking
// to every file.
//
// The file reaches its path only on close(): a file that stood there stays
// whole until the new one replaces it by a rename, and an output dropped
// before (a failed write, an interruption) leaves it as it was. A file being
// written under a name is removed by the signal handler; a large one, and
// every one made by createWhole, goes into an unnamed file (O_TMPFILE) where
// the system has them, and gets its name when complete.
//
// Nothing after the open allocates: every name the output may need has its
// room reserved before, so that once a file exists only I/O can fail.
class StdOutputFile final : public OutputFile {
  public:
    StdOutputFile(const std::string& path, std::shared_ptr<OutputDir> dir,
                  std::shared_ptr<const KeptFiles> keep, bool whole)
        : path_(path), dir_(std::move(dir)), keep_(std::move(keep)), whole_(whole) {
        if (dir_ != nullptr) {
            dirFd_ = dir_->fd;
            nameAt_ = dir_->prefix.size();
            while (path_[nameAt_] == '/') {
                ++nameAt_;
            }
        }
        tmp_.reserve(path_.size() + kTmpSuffix);
        flight_.dir = dirFd_;
    }
    ~StdOutputFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
            drop();
        }
        letGoOfOld(false);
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
    // one (over kUnnamedAbove bytes), and every whole one, into an unnamed
    // file where the system has them, so that even a killed run leaves
    // neither a partial file nor its reserved space; a file that replaces
    // another is written under a temporary name beside it.
    bool open(uint64_t size) {
        if (dir_ != nullptr && std::strchr(name(), '/') == nullptr) {
            dir_->removeLeftoversOf(name());
        }
#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
        const bool unnamedFirst = whole_ || size > kUnnamedAbove;
#else
        (void)size;
        const bool unnamedFirst = whole_;
#endif
        // An unnamed file looks at its path when it is linked in, unless
        // the run is replacing files.
        const bool looked = lastReplaced.load(std::memory_order_relaxed);
        if (looked && !look()) {
            return false;
        }
        if (unnamedFirst && openUnnamed()) {
            return true;
        }
        if (whole_ && !looked && !look()) {
            return false;
        }
        if (!replacing_ && !whole_) {
            if (makeInPlace()) {
                return true;
            }
            // Something stands there: only a regular file is replaced.
            if (errno != EEXIST || !look() || !replacing_) {
                return false;
            }
        }
        if (replacing_) {
            lastReplaced.store(true, std::memory_order_relaxed);
        }
        return makeBeside();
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
        if (!opened(size) || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            (dir_ != nullptr ? dir_->tmpfs : onTmpfs(fd_))) {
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
        if (placement_ == Placement::Unnamed) {
            // The file is complete: it gets its name, and at once the
            // path's place, while the descriptor (and its lock) is held.
            ok = ok && linkIn() && (placement_ != Placement::Rename || moveInPlace());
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
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        letGoOfOld(true);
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

    // The path relative to dirFd_.
    const char* name() const {
        return path_.c_str() + nameAt_;
    }

    // Looks at what stands at the path; false when it is never written
    // through.
    bool look() {
        struct stat st {};
        letGoOfOld(false);
        const Existing existing = lookAt(dirFd_, name(), *keep_, st, old_);
        if (existing == Existing::Refused) {
            return false;
        }
        replacing_ = existing == Existing::Regular;
        mode_ = st.st_mode & 0777;
        oldSize_ = st.st_size;
        return true;
    }

    // The file that stood at the path: once replaced, the reapers free it.
    void letGoOfOld(bool replaced) {
        if (old_ >= 0) {
            if (replaced) {
                releaseReplaced(old_, oldSize_, dir_ != nullptr && dir_->tmpfs);
            } else {
                ::close(old_);
            }
            old_ = -1;
        }
    }

    // Notes the named file for the signal handler; false (the file is
    // removed) when no slot is free.
    bool noteNamed(const char* at) {
        flight_.name = at;
        slot_ = holdOutput(&flight_);
        return slot_ < kOutputSlots;
    }

    bool makeInPlace() {
        NamingWindow window;
        if (!window.open()) {
            errno = ECANCELED;
            return false;
        }
        fd_ = openat(dirFd_, name(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return false;
        }
        fileEvent(seams::FileEvent::Made);
        placement_ = Placement::InPlace;
        if (!noteNamed(name())) {
            unlinkat(dirFd_, name(), 0);
            ::close(fd_);
            fd_ = -1;
            errno = EMFILE;
            return false;
        }
        lastReplaced.store(false, std::memory_order_relaxed);
        return true;
    }

    // A fresh temporary name beside the path, relative to dirFd_, in the
    // room reserved for it.
    void nameBeside() {
        tempNameBeside(path_, "/", self.pid, tmp_);
        tmp_.erase(0, nameAt_);
    }

    bool makeBeside() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            fd_ = openat(dirFd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666);
            if (fd_ >= 0) {
                fileEvent(seams::FileEvent::Made);
                placement_ = Placement::Rename;
                if (!noteNamed(tmp_.c_str())) {
                    unlinkat(dirFd_, tmp_.c_str(), 0);
                    ::close(fd_);
                    fd_ = -1;
                    return false;
                }
                lockWhole(fd_);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
    // An unnamed file in the path's directory; false where the system or
    // the file system has none.
    bool openUnnamed() {
        const char* at = name();
        const char* slash = std::strrchr(at, '/');
        if (slash == nullptr) {
            fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } else {
            // The directory part, cut off in the room of the temporary name.
            tmp_.assign(at, slash == at ? 1 : static_cast<size_t>(slash - at));
            fd_ = openat(dirFd_, tmp_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) {
            return false;
        }
        {
            NamingWindow window;
            fileEvent(seams::FileEvent::Made);
        }
        placement_ = Placement::Unnamed;
        return true;
    }

    // Gives the unnamed file its name: straight at the path when that is
    // still free, else a temporary name that is then renamed over it.
    bool linkIn() {
        if (!replacing_) {
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            if (linkUnnamed(fd_, dirFd_, name()) == 0) {
                fileEvent(seams::FileEvent::Placed);
                lastReplaced.store(false, std::memory_order_relaxed);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        if (!replacing_ &&
            (!look() || !replacing_ || (mode_ != newFileMode() && fchmod(fd_, mode_) != 0))) {
            return false;
        }
        lastReplaced.store(true, std::memory_order_relaxed);
        lockWhole(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            if (linkUnnamed(fd_, dirFd_, tmp_.c_str()) == 0) {
                fileEvent(seams::FileEvent::Made);
                placement_ = Placement::Rename;
                return noteNamed(tmp_.c_str());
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
        NamingWindow window;
        if (!window.open() || renameat(dirFd_, tmp_.c_str(), dirFd_, name()) != 0) {
            return false;
        }
        fileEvent(seams::FileEvent::Placed);
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        return true;
    }

    // The output is not put in place: a named file is removed.
    void drop() {
        if (placement_ == Placement::InPlace) {
            unlinkat(dirFd_, name(), 0);
        } else if (placement_ == Placement::Rename) {
            unlinkat(dirFd_, tmp_.c_str(), 0);
        }
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        letGoOfOld(false);
    }

    std::string path_;
    std::shared_ptr<OutputDir> dir_; // null: the path is taken as it is
    int dirFd_ = AT_FDCWD;
    size_t nameAt_ = 0;
    std::string tmp_;
    std::shared_ptr<const KeptFiles> keep_;
    bool whole_;
    int fd_ = -1;
    int old_ = -1; // the regular file at the path, held until replaced
    off_t oldSize_ = 0;
    Placement placement_ = Placement::Unnamed;
    bool replacing_ = false;
    bool refused_ = false; // the path cannot be written
    mode_t mode_ = 0;      // the permissions of the file replaced
    InFlight flight_;
    size_t slot_ = kOutputSlots;
};

class StdFileSystem final : public FileSystem {
  public:
    StdFileSystem() {
        installSignalHandlers();
        pthread_atfork(forkPrepare, forkParent, forkChild);
    }
    ~StdFileSystem() override { drainReapers(); }
    StdFileSystem(const StdFileSystem&) = delete;
    StdFileSystem& operator=(const StdFileSystem&) = delete;

    // A new run: paths are taken as they are until it makes its directory.
    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        outputDir_.reset();
        return openInput(path, error);
    }

    void makeDirectory(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directory(path, ec);
        outputDir_.reset();
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto dir = std::make_shared<OutputDir>();
        dir->fd = fd;
        dir->prefix = path.back() == '/' ? path : path + '/';
        dir->tmpfs = onTmpfs(fd);
        outputDir_ = std::move(dir);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return std::make_unique<StdOutputFile>(path, dirOf(path), kept_, false);
    }

    std::unique_ptr<OutputFile> createWhole(const std::string& path) override {
        return std::make_unique<StdOutputFile>(path, dirOf(path), kept_, true);
    }

    void keepIntact(const KeptFiles& ids) override {
        kept_ = std::make_shared<const KeptFiles>(ids);
    }

    void removeEmptyDirectory(const std::string& path) override { ::rmdir(path.c_str()); }

  private:
    // The output directory when path lies under it.
    std::shared_ptr<OutputDir> dirOf(const std::string& path) const {
        const OutputDir* d = outputDir_.get();
        if (d == nullptr || path.size() <= d->prefix.size() ||
            path.compare(0, d->prefix.size(), d->prefix) != 0 ||
            path.find_first_not_of('/', d->prefix.size()) == std::string::npos) {
            return nullptr;
        }
        return outputDir_;
    }

    std::shared_ptr<const KeptFiles> kept_ = std::make_shared<const KeptFiles>();
    std::shared_ptr<OutputDir> outputDir_;
};

} // namespace

FileSystem& realFileSystem() {
    static StdFileSystem fs;
    return fs;
}

#if defined(__linux__)

namespace {

uint64_t roundUp(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

} // namespace

// Below a huge page an ordinary allocation is as good. The mapping is
// made a huge page larger than needed, and cut to start on a huge page
// boundary and end on one.
ArchiveBuffer::ArchiveBuffer(uint64_t size) : size_(size) {
    if (size >= kHugePageSize) {
        const uint64_t span = roundUp(size, kHugePageSize);
        if (span > std::numeric_limits<size_t>::max() - kHugePageSize) {
            throw std::bad_alloc();
        }
        void* p = mmap(nullptr, span + kHugePageSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto* start = static_cast<uint8_t*>(p);
        auto* aligned =
            reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(start), kHugePageSize));
        if (aligned > start) {
            munmap(start, static_cast<size_t>(aligned - start));
        }
        const uint8_t* end = start + span + kHugePageSize;
        if (end > aligned + span) {
            munmap(aligned + span, static_cast<size_t>(end - (aligned + span)));
        }
        madvise(aligned, span, MADV_HUGEPAGE); // a hint; without it pages are small
        data_ = aligned;
        mapped_ = true;
        return;
    }
    data_ = new uint8_t[size];
}

ArchiveBuffer::~ArchiveBuffer() {
    if (mapped_) {
        munmap(data_, roundUp(size_, kHugePageSize));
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
