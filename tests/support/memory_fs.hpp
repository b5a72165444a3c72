// An in-memory file system for the tests and the fuzz targets, with faults
// that can be switched on: a create that fails, a disk that fills up, a close
// that fails, a path that holds something other than a regular file. A file
// written is put in place when it is closed, as on the real file system.
#pragma once

#include "filesys.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace s2b::testing {

// The order of paths as keys. Windows takes '\\' and '/' alike as the
// directory separator, so there a test can name the file "out/HERO.BMP"
// that the run made as "out\\HERO.BMP"; elsewhere this is the plain order
// of strings.
struct PathOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

using PathSet = std::set<std::string, PathOrder>;

// The path as the tests write it: on Windows every '\\' becomes '/'.
std::string withSlashes(const std::string& path);

class MemoryFileSystem final : public FileSystem {
  public:
    std::map<std::string, std::vector<uint8_t>, PathOrder> files;
    PathSet directories; // "" (the working directory) always exists
    PathSet failCreate;
    PathSet failClose;
    PathSet nonRegular; // a link, FIFO or device stands there
    // openRead fails with the reason given.
    std::map<std::string, std::error_code, PathOrder> openErrors;
    std::optional<uint64_t> spaceLeft; // bytes that fit before writes fail
    int writeCalls = 0;
    KeptFiles kept; // set by keepIntact

    using FileSystem::openRead;
    // A missing file gives ENOENT, a directory EISDIR, a path in nonRegular
    // notRegularFile().
    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override;
    void makeDirectory(const std::string& path) override;
    std::unique_ptr<OutputFile> create(const std::string& path) override;
    // AtPath::Keep: close() fails with file_exists where a file stands.
    std::unique_ptr<OutputFile> createWhole(const std::string& path, AtPath atPath) override;
    void keepIntact(const KeptFiles& ids) override;
    void removeEmptyDirectory(const std::string& path) override;
    std::optional<std::vector<std::string>> filesIn(const std::string& dir) override;

    // A file's identity: the same for the same path.
    static FileId idOf(const std::string& path);

    bool isDirectory(const std::string& path) const;

    // Taken by every call that reads or changes the maps and counters: a
    // run writes files from several threads.
    struct Lock {
        std::mutex mutex;
        Lock() = default;
        Lock(const Lock&) {}
        Lock& operator=(const Lock&) { return *this; }
    };
    Lock lock;
};

} // namespace s2b::testing
