#include "filesys.hpp"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <new>
#include <utility>

#ifndef _WIN32
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>
#endif

namespace s2b {

namespace {

#ifndef _WIN32

// A mapped file that is cut short under the run raises SIGBUS at the first
// read past its new end. The handler then removes the output files still
// open (their paths are kept in these slots while they are) and ends the
// process with the status the mapping was made with. One file is mapped at
// a time.
constexpr size_t kOutputSlots = 8;
std::atomic<const char*> openOutputs[kOutputSlots];
std::atomic<uintptr_t> mappedBegin{0};
std::atomic<size_t> mappedSize{0};
std::atomic<int> mappedFaultStatus{0};
struct sigaction previousBusAction;

void onBusFault(int sig, siginfo_t* info, void*) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t begin = mappedBegin.load();
    if (info->si_code <= 0 || begin == 0 || at - begin >= mappedSize.load()) {
        // Not a read of the mapped file: the signal's own action, at once
        // for a sent signal and when the fault repeats for any other.
        std::signal(sig, SIG_DFL);
        if (info->si_code <= 0) {
            std::raise(sig);
        }
        return;
    }
    for (std::atomic<const char*>& slot : openOutputs) {
        const char* path = slot.load();
        if (path != nullptr) {
            unlink(path);
        }
    }
    _exit(mappedFaultStatus.load());
}

// Returns the slot, or kOutputSlots when none is free.
size_t holdOutputPath(const char* path) {
    for (size_t i = 0; i < kOutputSlots; ++i) {
        const char* none = nullptr;
        if (openOutputs[i].compare_exchange_strong(none, path)) {
            return i;
        }
    }
    return kOutputSlots;
}

void releaseOutputPath(size_t slot) {
    if (slot < kOutputSlots) {
        openOutputs[slot].store(nullptr);
    }
}

class MappedFile final : public FileMapping {
  public:
    MappedFile(void* p, size_t n) : p_(p), n_(n) {}
    ~MappedFile() override {
        sigaction(SIGBUS, &previousBusAction, nullptr);
        mappedBegin.store(0);
        munmap(p_, n_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const override { return static_cast<const uint8_t*>(p_); }

  private:
    void* p_;
    size_t n_;
};

std::unique_ptr<FileMapping> mapFile(int fd, uint64_t n, int faultStatus) {
    if (n == 0 || n > SIZE_MAX || mappedBegin.load() != 0) {
        return nullptr;
    }
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE; // every byte is read: map them all in one go
#endif
    const size_t size = static_cast<size_t>(n);
    void* p = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    mappedFaultStatus.store(faultStatus);
    mappedSize.store(size);
    mappedBegin.store(reinterpret_cast<uintptr_t>(p));
    struct sigaction action {};
    action.sa_sigaction = onBusFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
    return std::make_unique<MappedFile>(p, size);
}

#endif

class StdInputFile final : public InputFile {
  public:
    explicit StdInputFile(std::FILE* f) : f_(f) {}
    ~StdInputFile() override { std::fclose(f_); }
    StdInputFile(const StdInputFile&) = delete;
    StdInputFile& operator=(const StdInputFile&) = delete;

    uint64_t length() override {
        if (std::fseek(f_, 0, SEEK_END) != 0) {
            return 0;
        }
        const long end = std::ftell(f_);
        return end < 0 ? 0 : static_cast<uint64_t>(end);
    }

    bool readAll(uint8_t* dst, uint64_t n) override {
        if (std::fseek(f_, 0, SEEK_SET) != 0) {
            return false;
        }
        return std::fread(dst, 1, static_cast<size_t>(n), f_) == n;
    }

#ifndef _WIN32
    std::unique_ptr<FileMapping> map(uint64_t n, int faultStatus) override {
        return mapFile(fileno(f_), n, faultStatus);
    }
#endif

  private:
    std::FILE* f_;
};

#ifdef _WIN32

// Unbuffered: the conversion hands over large blocks, each one write call.
class StdOutputFile final : public OutputFile {
  public:
    explicit StdOutputFile(std::FILE* f) : f_(f) { std::setvbuf(f_, nullptr, _IONBF, 0); }
    ~StdOutputFile() override {
        if (f_ != nullptr) {
            std::fclose(f_);
        }
    }
    StdOutputFile(const StdOutputFile&) = delete;
    StdOutputFile& operator=(const StdOutputFile&) = delete;

    bool write(const uint8_t* data, size_t n) override { return std::fwrite(data, 1, n, f_) == n; }

    bool close() override {
        const bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok;
    }

  private:
    std::FILE* f_;
};

std::unique_ptr<OutputFile> createOutput(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return nullptr;
    }
    return std::make_unique<StdOutputFile>(f);
}

#else

// Spans handed to one writev call (IOV_MAX on Linux).
constexpr int kSpanBatch = 1024;
#ifdef IOV_MAX
static_assert(kSpanBatch <= IOV_MAX, "one call takes every span of a batch");
#endif

// A bare file descriptor: the conversion hands over large blocks, each one
// write call, and a stdio stream would only add its allocation and locking
// to every file.
class StdOutputFile final : public OutputFile {
  public:
    StdOutputFile(int fd, std::string path)
        : fd_(fd), path_(std::move(path)), slot_(holdOutputPath(path_.c_str())) {}
    ~StdOutputFile() override {
        if (fd_ >= 0) {
            releaseOutputPath(slot_);
            ::close(fd_);
        }
    }
    StdOutputFile(const StdOutputFile&) = delete;
    StdOutputFile& operator=(const StdOutputFile&) = delete;

    // A short write is continued; an error (ENOSPC, EIO, ...) fails.
    bool write(const uint8_t* data, size_t n) override {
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
    // reserving space block by block as the writes arrive. A run cut off
    // before the file is complete leaves it short, as without. tmpfs is left
    // out: it would clear memory pages that the writes then fill again.
    void reserve(uint64_t size) override {
        struct statfs where {};
        if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            fstatfs(fd_, &where) != 0 || where.f_type == TMPFS_MAGIC) {
            return;
        }
        fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
#endif

    // The descriptor is gone after close, whatever it reports, so it is
    // never closed twice.
    bool close() override {
        releaseOutputPath(slot_);
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

  private:
    int fd_;
    std::string path_;
    size_t slot_;
};

std::unique_ptr<OutputFile> createOutput(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<StdOutputFile>(fd, path);
}

#endif

class StdFileSystem final : public FileSystem {
  public:
    std::unique_ptr<InputFile> openRead(const std::string& path) override {
        // Checked before opening, so that a FIFO or a device never blocks
        // the open.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            return nullptr;
        }
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            return nullptr;
        }
        return std::make_unique<StdInputFile>(f);
    }

    void makeDirectory(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directory(path, ec);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return createOutput(path);
    }

    void remove(const std::string& path) override { std::remove(path.c_str()); }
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

} // namespace s2b
