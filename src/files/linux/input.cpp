#include "layer.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace s2b {
namespace sys {

namespace {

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

} // namespace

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

} // namespace sys

using sys::kHugePageSize;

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

} // namespace s2b
