/*
 * Makes and recognises temporary file names, tracks open outputs, and reads whole files and
 * directory listings. The maker and the recogniser of temporary names share one check function, so
 * such a name can be told later from its text alone. Open outputs sit in a fixed table of atomic
 * slots, and the index returned on holding one is what releases it. Reading and listing report
 * file errors through a status or an empty optional.
 */
#include "filesys.hpp"
#include "in_flight.hpp"
#include "seams.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

namespace s2b {

namespace seams {
void (*onFileEvent)(FileEvent event) = nullptr;
void (*afterArchiveRead)() = nullptr;
} // namespace seams

namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomLetters = 4;
constexpr size_t kCheckLetters = 2;

// FNV-1a over the name and the random letters, as two more letters.
void appendCheck(const char* name, size_t nameLength, const char* random, std::string& out) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<uint8_t>(p[i])) * 0x100000001b3ull;
        }
    };
    // The random letters may lie inside out itself, as they do for tempNameBeside, so both inputs
    // must be hashed before the first append, which can reallocate that string.
    mix(name, nameLength);
    mix(random, kRandomLetters);
    for (size_t i = 0; i < kCheckLetters; ++i, h /= 36) {
        out += kLetters[h % 36];
    }
}

} // namespace

// Builds the name in the directory of path: with '/' as separator, "out/a.bmp" becomes
// "out/.a.bmp." plus four random and two check letters. The shared counter gives each call its own
// count, so calls with equal seeds still mix different bits, though four letters can coincide. tmp
// must not be the same string as path, which is read again after tmp is overwritten.
void tempNameBeside(const std::string& path, const char* separators, uint64_t seed,
                    std::string& tmp) {
    static std::atomic<uint64_t> counter{0};
    // splitmix64 of the seed and the next count.
    uint64_t bits = seed * 0x9E3779B97F4A7C15ull + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    bits ^= bits >> 31;
    const size_t slash = path.find_last_of(separators);
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    tmp.assign(path, 0, nameAt);
    tmp += '.';
    tmp.append(path, nameAt, std::string::npos);
    tmp += '.';
    const size_t randomAt = tmp.size();
    for (size_t i = 0; i < kRandomLetters; ++i, bits /= 36) {
        tmp += kLetters[bits % 36];
    }
    appendCheck(path.data() + nameAt, path.size() - nameAt, tmp.data() + randomAt, tmp);
}

bool isTemporaryName(const std::string& leaf, std::string& name) {
    constexpr size_t kSuffix = 1 + kRandomLetters + kCheckLetters;
    // The shortest match has 9 characters: a dot, a one-letter name, and the 7-character suffix of
    // dot, random and check letters.
    if (leaf.size() < 2 + kSuffix || leaf[0] != '.' || leaf[leaf.size() - kSuffix] != '.') {
        return false;
    }
    const size_t nameLength = leaf.size() - 1 - kSuffix;
    const char* random = leaf.data() + leaf.size() - kRandomLetters - kCheckLetters;
    std::string check;
    appendCheck(leaf.data() + 1, nameLength, random, check);
    if (leaf.compare(leaf.size() - kCheckLetters, kCheckLetters, check) != 0) {
        return false;
    }
    name.assign(leaf, 1, nameLength);
    return true;
}

std::atomic<const InFlight*> openOutputs[kOutputSlots];

// Claims the first empty slot by compare-and-swap, so two threads cannot take the same one. A full
// table yields kOutputSlots, which releaseOutput ignores.
size_t holdOutput(const InFlight* file) {
    for (size_t i = 0; i < kOutputSlots; ++i) {
        // Reset for each slot, because a failed exchange overwrites it with the slot's occupant.
        const InFlight* none = nullptr;
        if (openOutputs[i].compare_exchange_strong(none, file)) {
            return i;
        }
    }
    return kOutputSlots;
}

void releaseOutput(size_t slot) {
    if (slot < kOutputSlots) {
        openOutputs[slot].store(nullptr);
    }
}

namespace {

// Reads of a file that keeps changing before the read is given up.
constexpr int kReadAttempts = 4;

// Holds the reasons of the file layer's own that errno has no value for.
class FileLayerCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "files"; }
    std::string message(int e) const override {
        return e == static_cast<int>(FileError::KeptIntact) ? "Is one of the files being read"
                                                            : "Not a regular file";
    }
};

} // namespace

std::error_code fileError(FileError e) {
    // Error codes compare categories by address, so all of them must share this one instance.
    static const FileLayerCategory category;
    return {static_cast<int>(e), category};
}

std::error_code notRegularFile() {
    return fileError(FileError::NotRegular);
}

WholeFile readWhole(InputFile& in, uint64_t limit) {
    WholeFile f;
    for (int attempt = 1;; ++attempt) {
        f.length = in.length();
        if (f.length >= limit) {
            f.buffer.reset();
            f.status = WholeFile::Status::TooLong;
            return f;
        }
        if (f.buffer == nullptr || f.buffer->size() != f.length) {
            // Frees the old buffer first, so that two whole-file buffers are never held at once.
            f.buffer.reset();
            f.buffer = std::make_unique<ArchiveBuffer>(f.length);
        }
        const bool read = in.readAll(f.buffer->data(), f.length);
        if (seams::afterArchiveRead != nullptr) {
            seams::afterArchiveRead();
        }
        // Tested before the read result counts: a failed read of a file that changed meanwhile is
        // retried, and after the fourth attempt reported as Changed.
        if (in.unchanged()) {
            f.status = read ? WholeFile::Status::Read : WholeFile::Status::ReadFailed;
            return f;
        }
        if (attempt == kReadAttempts) {
            f.status = WholeFile::Status::Changed;
            return f;
        }
    }
}

std::optional<std::vector<std::string>> FileSystem::filesIn(const std::string& dir) {
    namespace fsys = std::filesystem;
    std::error_code ec;
    fsys::directory_iterator it(dir.empty() ? fsys::path(".") : fsys::path(dir), ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    // The increment overwrites ec, so an entry whose type cannot be read is just left out, while a
    // failed increment ends the loop and fails the listing.
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            names.push_back(it->path().filename().u8string());
        }
    }
    if (ec) {
        return std::nullopt;
    }
    // Directory iteration order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace s2b
