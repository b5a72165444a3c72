/*
 * Keeps files as byte vectors in a map keyed by path, and takes its faults from sets and maps that
 * a test fills in by path. An opened output gathers bytes in a buffer of its own; only a
 * successful close moves them into the map, so until then the path shows what stood there before.
 * Outputs share the space left and the write counter through the file system they came from, and
 * its mutex guards their writes and closes. Directories are a set of paths, with the empty path as
 * the working directory.
 */
#include "memory_fs.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace s2b::testing {

namespace {

#ifdef _WIN32
constexpr char kSeparators[] = "/\\";
#else
constexpr char kSeparators[] = "/";
#endif

// Cuts at the last separator: "out/a/X" gives "out/a". A path without one gives the empty string,
// which isDirectory accepts as the working directory.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Refers to the vector in the map instead of copying it, so the file's entry must not be erased
// while the input is in use.
class MemoryInput final : public InputFile {
  public:
    MemoryInput(const std::vector<uint8_t>& bytes, FileId id) : bytes_(bytes), id_(id) {}
    uint64_t length() override { return bytes_.size(); }
    FileId id() override { return id_; }
    bool readAll(uint8_t* dst, uint64_t n) override {
        // Only a read of exactly the whole file succeeds; a shorter or longer one leaves dst
        // untouched.
        if (n != bytes_.size()) {
            return false;
        }
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // 0 bytes.
        if (n > 0) {
            std::memcpy(dst, bytes_.data(), bytes_.size());
        }
        return true;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    FileId id_;
};

class MemoryOutput final : public OutputFile {
  public:
    MemoryOutput(MemoryFileSystem& fs, std::string path, AtPath atPath)
        : fs_(fs), path_(std::move(path)), atPath_(atPath) {}
    bool write(const uint8_t* data, size_t n) override {
        // The counter and the space left belong to all outputs together, and several threads may
        // be writing.
        const std::lock_guard<std::mutex> hold(fs_.lock.mutex);
        ++fs_.writeCalls;
        std::vector<uint8_t>& file = bytes_;
        // A full disk takes what still fits: with 10 bytes left, a write of 16 stores 10, sets the
        // space to 0, records the error and returns false.
        size_t fits = n;
        if (fs_.spaceLeft) {
            fits = static_cast<size_t>(std::min<uint64_t>(n, *fs_.spaceLeft));
            *fs_.spaceLeft -= fits;
        }
        file.insert(file.end(), data, data + fits);
        if (fits != n) {
            error_ = std::make_error_code(std::errc::no_space_on_device);
        }
        return fits == n;
    }
    bool close() override {
        const std::lock_guard<std::mutex> hold(fs_.lock.mutex);
        // Fails before the map is touched, so an older file at the path stays as it was.
        if (fs_.failClose.count(path_) != 0) {
            return false;
        }
        // Looked up at close, not at creation, so a file that appeared in between counts too. The
        // check and the move share one lock: of two Keep outputs for one path, the first to close
        // wins.
        if (atPath_ == AtPath::Keep && fs_.files.count(path_) != 0) {
            error_ = std::make_error_code(std::errc::file_exists);
            return false;
        }
        // The buffer is given away here, so an output is closed once.
        fs_.files[path_] = std::move(bytes_);
        return true;
    }
    std::error_code error() const override { return error_; }

  private:
    MemoryFileSystem& fs_;
    std::string path_;
    AtPath atPath_;
    std::vector<uint8_t> bytes_;
    std::error_code error_;
};

} // namespace

std::string withSlashes(const std::string& path) {
#ifdef _WIN32
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
#else
    return path;
#endif
}

bool PathOrder::operator()(const std::string& a, const std::string& b) const {
#ifdef _WIN32
    // Neither of two spellings of one path is less than the other, so the maps and sets treat them
    // as the same key.
    return withSlashes(a) < withSlashes(b);
#else
    return a < b;
#endif
}

bool MemoryFileSystem::isDirectory(const std::string& path) const {
    return path.empty() || directories.count(path) != 0;
}

std::unique_ptr<InputFile> MemoryFileSystem::openRead(const std::string& path,
                                                      std::error_code& error) {
    const auto it = files.find(path);
    const auto failure = openErrors.find(path);
    // The order decides: a reason set by the test wins even over a file that exists, and a path
    // marked as not regular wins over a directory. The error is left alone on success.
    if (failure != openErrors.end()) {
        error = failure->second;
    } else if (nonRegular.count(path) != 0) {
        error = notRegularFile();
    } else if (directories.count(path) != 0) {
        error = std::make_error_code(std::errc::is_a_directory);
    } else if (it == files.end()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        return std::make_unique<MemoryInput>(it->second, idOf(path));
    }
    return nullptr;
    return std::make_unique<MemoryInput>(it->second, idOf(path));
}

FileId MemoryFileSystem::idOf(const std::string& path) {
    // Made from the path alone, so new contents at the same path keep the identity, and both
    // Windows spellings share it.
    return {1, std::hash<std::string>{}(withSlashes(path)), true};
}

void MemoryFileSystem::makeDirectory(const std::string& path) {
    // Makes one level only: without the parent, or where a file stands, nothing happens and
    // nothing is reported. Parents must therefore be made first.
    if (isDirectory(parentOf(path)) && files.count(path) == 0) {
        directories.insert(path);
    }
}

std::optional<std::vector<std::string>> MemoryFileSystem::filesIn(const std::string& dir) {
    const std::lock_guard<std::mutex> hold(lock.mutex);
    // Brings the name to the form the keys have: "." becomes the empty path and "out/" becomes
    // "out".
    std::string d = dir == "." ? std::string() : dir;
    while (!d.empty() && std::strchr(kSeparators, d.back()) != nullptr) {
        d.pop_back();
    }
    if (!isDirectory(d)) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& [path, bytes] : files) {
        // Only files directly in the directory match; those further down have another parent.
        if (withSlashes(parentOf(path)) == withSlashes(d) && nonRegular.count(path) == 0) {
            // The 1 skips the separator: in "out", "out/HERO.BMP" is cut at 4 and gives
            // "HERO.BMP".
            names.push_back(path.substr(d.empty() ? 0 : d.size() + 1));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<OutputFile> MemoryFileSystem::create(const std::string& path) {
    return createWhole(path, AtPath::Replace);
}

std::unique_ptr<OutputFile> MemoryFileSystem::createWhole(const std::string& path, AtPath atPath) {
    const std::lock_guard<std::mutex> hold(lock.mutex);
    // The parent must already exist. A kept identity blocks the path only while a file stands
    // there. Every refusal is a plain null, without a reason.
    if (failCreate.count(path) != 0 || nonRegular.count(path) != 0 || isDirectory(path) ||
        !isDirectory(parentOf(path)) || (files.count(path) != 0 && isKept(idOf(path), kept))) {
        return nullptr;
    }
    return std::make_unique<MemoryOutput>(*this, path, atPath);
}

void MemoryFileSystem::keepIntact(const KeptFiles& ids) {
    kept = ids;
}

void MemoryFileSystem::removeEmptyDirectory(const std::string& path) {
    const std::lock_guard<std::mutex> hold(lock.mutex);
    for (const auto& [file, bytes] : files) {
        if (parentOf(file) == path) {
            return;
        }
    }
    for (const std::string& dir : directories) {
        // The empty path is its own parent, so without the first test it would count as its own
        // child.
        if (dir != path && parentOf(dir) == path) {
            return;
        }
    }
    directories.erase(path);
}

} // namespace s2b::testing
