// The file operations of a run, behind one small layer so that the whole
// conversion can run against the real file system or an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace s2b {

// Which file a path leads to, so that two paths can be told to name the same
// file (device and inode on POSIX, volume and file index on Windows).
struct FileId {
    uint64_t device = 0;
    uint64_t file = 0;
    bool known = false;
};

inline bool sameFile(const FileId& a, const FileId& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

// Files that no output may replace: the archive being read and a command's
// other inputs.
using KeptFiles = std::vector<FileId>;

inline bool isKept(const FileId& id, const KeptFiles& kept) {
    for (const FileId& k : kept) {
        if (sameFile(id, k)) {
            return true;
        }
    }
    return false;
}

class InputFile {
  public:
    virtual ~InputFile() = default;
    virtual uint64_t length() = 0;
    // Reads the whole file into dst (length() bytes); false on a short read.
    virtual bool readAll(uint8_t* dst, uint64_t n) = 0;
    // The file that was opened; unknown where the platform cannot tell.
    virtual FileId id() { return {}; }
    // Whether the file is as it was when length() was last taken: the same
    // file, size and change time. When it is not, length() tells its new
    // length and the next call compares with what it is now.
    virtual bool unchanged() { return true; }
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
    // Puts the file in place at its path: true when it is there whole. An
    // output destroyed without close() leaves the path as it was before.
    virtual bool close() = 0;
    // Why the output failed, once a write or close() returned false: the
    // system's errno in the generic category on every platform, or a reason
    // of the file layer's own (fileError). Empty while nothing failed, and
    // where the file system cannot tell. An output that failed stays
    // failed: later writes and close() fail with the same reason.
    virtual std::error_code error() const { return {}; }
};

// What an output does with a file found at its path when it is put there.
enum class AtPath {
    Replace, // a regular file is replaced (never a link, directory or the like)
    Keep,    // whatever stands there stays: close() fails, error() file_exists
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // nullptr unless path names a regular file that opens for reading;
    // error then says why: the system's errno (in the generic category on
    // every platform), EISDIR for a directory, notRegularFile() for a FIFO,
    // socket or device.
    virtual std::unique_ptr<InputFile> openRead(const std::string& path,
                                                std::error_code& error) = 0;
    // The same, for a caller that needs no reason.
    std::unique_ptr<InputFile> openRead(const std::string& path) {
        std::error_code ignored;
        return openRead(path, ignored);
    }
    // One directory level; the result is not looked at. The outputs of the
    // run go into this directory (the last one made since the last
    // openRead, with which a run begins): the file layer may open it once
    // and make every path under it relative to it, so that a rename of the
    // directory during the run takes them along.
    virtual void makeDirectory(const std::string& path) = 0;
    // A new file for path; it takes the path's place when it is closed, so
    // until then whatever stood there stays as it was. When the file cannot
    // be made, or the path holds anything but a regular file (a link, FIFO,
    // socket, device, directory) or a file given to keepIntact, this gives
    // nullptr or a file whose writes and close fail: such a path is never
    // written through.
    virtual std::unique_ptr<OutputFile> create(const std::string& path) = 0;
    // As create(), and the file is always written beside its path (or
    // unnamed) and moved in place when it is complete, even on a free path:
    // a process killed while writing it (SIGKILL, a power cut) leaves
    // nothing at the path. With AtPath::Keep a file that stands at the path
    // when the output is complete is left as it is, however late it came.
    virtual std::unique_ptr<OutputFile> createWhole(const std::string& path,
                                                    AtPath atPath = AtPath::Replace) {
        (void)atPath;
        return create(path);
    }
    // No output replaces these files (the archive being read, and the
    // command's other inputs); each call replaces the list of the last.
    virtual void keepIntact(const KeptFiles& ids) = 0;
    // Removes the directory if it is empty; nothing otherwise.
    virtual void removeEmptyDirectory(const std::string& path) { (void)path; }
    // A file name made of text (UTF-8, as spritearc's names are) as
    // openRead and create take it; empty when this file system cannot
    // name the file so. Windows reads names in the system's code page.
    virtual std::string nativeName(const std::string& utf8) { return utf8; }
    // The reverse: a name as openRead takes it (an argument, a path made of
    // one) as text for JSON. Windows gives the code page's characters as
    // UTF-8; elsewhere a name is its bytes, which need not be UTF-8.
    virtual std::string nameText(const std::string& native) { return native; }
    // The files an argument names with '*' and '?' where no shell expands
    // them (Windows), sorted; the argument itself where it has neither or
    // nothing matches, so that its error names it.
    virtual std::vector<std::string> expandWildcards(const std::string& arg) { return {arg}; }
    // The names (UTF-8) of the regular files in the directory, sorted by
    // their bytes; none when it does not open.
    virtual std::optional<std::vector<std::string>> filesIn(const std::string& dir);
};

// The platform's file system.
FileSystem& realFileSystem();

// The file layer's own reasons, beside the system's errno values.
enum class FileError {
    NotRegular = 1, // neither a regular file nor a directory: "Not a regular file"
    KeptIntact,     // a file given to keepIntact: "Is one of the files being read"
};
std::error_code fileError(FileError e);

// The reason openRead gives for a file that is there but neither a regular
// file nor a directory; its message is "Not a regular file".
std::error_code notRegularFile();

// Memory for the loaded archive, not cleared. A large archive gets memory
// aligned to 2 MiB that the kernel may back with huge pages where it can,
// so that reading it into the buffer faults a few pages rather than
// thousands. Throws std::bad_alloc.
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

// A file read whole into memory with one read: nothing that happens to the
// file afterwards changes what was read. A file that changed during the
// read is read again, a few times at most. A file of limit bytes or more is
// not read. The buffer is not cleared first: a complete read fills it.
struct WholeFile {
    // Changed: the file kept changing while it was read.
    enum class Status { Read, TooLong, ReadFailed, Changed };
    std::unique_ptr<ArchiveBuffer> buffer;
    uint64_t length = 0;
    Status status = Status::Read;
};
// Throws std::bad_alloc.
WholeFile readWhole(InputFile& in, uint64_t limit);

// The platform beyond files ----------------------------------------------------

// What standard error is: not a terminal, a terminal that takes a carriage
// return alone, or one that also takes escape codes (VT sequences). A
// Windows console is switched to escape codes where it has them.
enum class Terminal { None, Plain, Escapes };
Terminal errorTerminal();

// Whether name matches the shell pattern, byte for byte, ASCII letters
// without regard to case: '*', '?', '[...]' as fnmatch(3) reads them, which
// serves on POSIX; Windows, which has none, gets the same here.
bool namePatternMatches(const std::string& pattern, const std::string& name);

// The machine's physical memory in bytes; 0 where it cannot be told.
uint64_t physicalMemory();

} // namespace s2b
