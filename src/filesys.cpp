#include "filesys.hpp"

#include <cstdio>
#include <filesystem>

#include <new>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace s2b {

namespace {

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

// A bare file descriptor: the conversion hands over large blocks, each one
// write call, and a stdio stream would only add its allocation and locking
// to every file.
class StdOutputFile final : public OutputFile {
  public:
    explicit StdOutputFile(int fd) : fd_(fd) {}
    ~StdOutputFile() override {
        if (fd_ >= 0) {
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

    // The descriptor is gone after close, whatever it reports, so it is
    // never closed twice.
    bool close() override {
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

  private:
    int fd_;
};

std::unique_ptr<OutputFile> createOutput(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<StdOutputFile>(fd);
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
