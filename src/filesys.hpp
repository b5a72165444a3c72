// The file operations of a run, behind one small layer so that the whole
// conversion can run against the real file system or an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace s2b {

class InputFile {
  public:
    virtual ~InputFile() = default;
    virtual uint64_t length() = 0;
    // Reads the whole file into dst (length() bytes); false on a short read.
    virtual bool readAll(uint8_t* dst, uint64_t n) = 0;
};

class OutputFile {
  public:
    virtual ~OutputFile() = default;
    // false when not all n bytes were written.
    virtual bool write(const uint8_t* data, size_t n) = 0;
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

// The platform's file system, through the standard library.
FileSystem& realFileSystem();

} // namespace s2b
