// An in-memory file system for the tests and the fuzz targets, with faults
// that can be switched on: a create that fails, a disk that fills up, a close
// that fails.
#pragma once

#include "filesys.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace s2b::testing {

class MemoryFileSystem final : public FileSystem {
  public:
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> directories; // "" (the working directory) always exists
    std::set<std::string> failCreate;
    std::set<std::string> failClose;
    std::optional<uint64_t> spaceLeft; // bytes that fit before writes fail
    int writeCalls = 0;
    int removeCalls = 0;

    std::unique_ptr<InputFile> openRead(const std::string& path) override;
    void makeDirectory(const std::string& path) override;
    std::unique_ptr<OutputFile> create(const std::string& path) override;
    void remove(const std::string& path) override;

    bool isDirectory(const std::string& path) const;
};

} // namespace s2b::testing
