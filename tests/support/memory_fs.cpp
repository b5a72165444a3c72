#include "memory_fs.hpp"

#include <algorithm>
#include <cstring>

namespace s2b::testing {

namespace {

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class MemoryInput final : public InputFile {
  public:
    explicit MemoryInput(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint64_t length() override { return bytes_.size(); }
    bool readAll(uint8_t* dst, uint64_t n) override {
        if (n != bytes_.size()) {
            return false;
        }
        if (n > 0) {
            std::memcpy(dst, bytes_.data(), bytes_.size());
        }
        return true;
    }

  private:
    const std::vector<uint8_t>& bytes_;
};

class MemoryOutput final : public OutputFile {
  public:
    MemoryOutput(MemoryFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    bool write(const uint8_t* data, size_t n) override {
        ++fs_.writeCalls;
        std::vector<uint8_t>& file = fs_.files[path_];
        size_t fits = n;
        if (fs_.spaceLeft) {
            fits = static_cast<size_t>(std::min<uint64_t>(n, *fs_.spaceLeft));
            *fs_.spaceLeft -= fits;
        }
        file.insert(file.end(), data, data + fits);
        return fits == n;
    }
    bool close() override { return fs_.failClose.count(path_) == 0; }

  private:
    MemoryFileSystem& fs_;
    std::string path_;
};

} // namespace

bool MemoryFileSystem::isDirectory(const std::string& path) const {
    return path.empty() || directories.count(path) != 0;
}

std::unique_ptr<InputFile> MemoryFileSystem::openRead(const std::string& path) {
    const auto it = files.find(path);
    if (it == files.end()) {
        return nullptr;
    }
    return std::make_unique<MemoryInput>(it->second);
}

void MemoryFileSystem::makeDirectory(const std::string& path) {
    if (isDirectory(parentOf(path)) && files.count(path) == 0) {
        directories.insert(path);
    }
}

std::unique_ptr<OutputFile> MemoryFileSystem::create(const std::string& path) {
    if (failCreate.count(path) != 0 || isDirectory(path) || !isDirectory(parentOf(path))) {
        return nullptr;
    }
    files[path].clear();
    return std::make_unique<MemoryOutput>(*this, path);
}

void MemoryFileSystem::remove(const std::string& path) {
    ++removeCalls;
    files.erase(path);
}

} // namespace s2b::testing
