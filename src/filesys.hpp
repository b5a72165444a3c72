// The file operations of a run, behind one small layer so that the whole
// conversion can run against the real file system or an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace s2b {

// The first bytes of a file mapped read-only, for as long as this lives.
class FileMapping {
  public:
    virtual ~FileMapping() = default;
    virtual const uint8_t* data() const = 0;
};

class InputFile {
  public:
    virtual ~InputFile() = default;
    virtual uint64_t length() = 0;
    // Reads the whole file into dst (length() bytes); false on a short read.
    virtual bool readAll(uint8_t* dst, uint64_t n) = 0;
    // The first n bytes (n > 0) mapped read-only, or nullptr where the file
    // or the platform cannot map them; the caller then reads the file.
    //
    // If the file is cut short while mapped, a read past its new end would
    // otherwise kill the process; instead the files being written are
    // removed and the process ends with faultStatus.
    virtual std::unique_ptr<FileMapping> map(uint64_t n, int faultStatus) {
        (void)n;
        (void)faultStatus;
        return nullptr;
    }
};

struct ByteSpan {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

class OutputFile {
  public:
    virtual ~OutputFile() = default;
    // false when not all n bytes were written.
    virtual bool write(const uint8_t* data, size_t n) = 0;
    // Writes the spans one after another, with as few calls as the platform
    // allows; false when not all were written.
    virtual bool writeSpans(const ByteSpan* spans, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (!write(spans[i].data, spans[i].size)) {
                return false;
            }
        }
        return true;
    }
    // Tells the file system that the file will hold size bytes, so that it
    // can set the space aside at once. Only a hint: the file's length and
    // contents do not change, and a failure is not reported.
    virtual void reserve(uint64_t size) { (void)size; }
    // false when the file could not be closed cleanly.
    virtual bool close() = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // nullptr unless path names a regular file that opens for reading.
    virtual std::unique_ptr<InputFile> openRead(const std::string& path) = 0;
    // One directory level; the result is not looked at.
    virtual void makeDirectory(const std::string& path) = 0;
    // Creates or truncates a file; nullptr when that fails.
    virtual std::unique_ptr<OutputFile> create(const std::string& path) = 0;
    virtual void remove(const std::string& path) = 0;
};

// The platform's file system.
FileSystem& realFileSystem();

// Memory for the loaded archive, not cleared. A large archive gets memory
// that the kernel may back with huge pages where it can, so that reading it
// into the buffer faults a few pages rather than thousands. Throws
// std::bad_alloc.
class ArchiveBuffer {
  public:
    explicit ArchiveBuffer(uint64_t size);
    ~ArchiveBuffer();
    ArchiveBuffer(const ArchiveBuffer&) = delete;
    ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    bool mapped_ = false;
};

} // namespace s2b
