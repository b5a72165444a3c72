/*
 * Builds names for temporary files, keeps a table of output paths in atomic slots, and loads whole
 * input files. The slot index from holdOutputPath goes back to releaseOutputPath; the table stores
 * bare pointers, so the path's characters must outlive the hold.
 */
#include "filesys.hpp"
#include "in_flight.hpp"

#include <memory>

namespace s2b {

void tempNameBeside(const std::string& path, const char* separators, uint64_t seed,
                    std::string& tmp) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    // splitmix64 of the seed and the next count.
    uint64_t bits = seed * 0x9E3779B97F4A7C15ull + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    bits ^= bits >> 31;
    const size_t slash = path.find_last_of(separators);
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    // The directory part is kept, so out/a.bmp becomes out/.a.bmp. plus six characters.
    tmp.assign(path, 0, nameAt);
    tmp += '.';
    tmp.append(path, nameAt, std::string::npos);
    tmp += '.';
    for (int i = 0; i < 6; ++i, bits /= 36) {
        tmp += kLetters[bits % 36];
    }
}

std::atomic<const char*> openOutputs[kOutputSlots];

size_t holdOutputPath(const char* path) {
    for (size_t i = 0; i < kOutputSlots; ++i) {
        // Reset on each pass: a failed exchange overwrites it with the slot's current path, and
        // the next try could then replace another holder's.
        const char* none = nullptr;
        if (openOutputs[i].compare_exchange_strong(none, path)) {
            return i;
        }
    }
    // With the table full this returns an index that releaseOutputPath ignores.
    return kOutputSlots;
}

void releaseOutputPath(size_t slot) {
    if (slot < kOutputSlots) {
        openOutputs[slot].store(nullptr);
    }
}

namespace {

// Holds the one reason of the file layer's own that errno has no value for.
class FileLayerCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "files"; }
    std::string message(int) const override { return "Not a regular file"; }
};

} // namespace

std::error_code notRegularFile() {
    // An error_code refers to its category by address, so this one object must outlive the codes
    // made from it.
    static const FileLayerCategory category;
    return {1, category};
}

WholeFile readWhole(InputFile& in, uint64_t limit) {
    WholeFile f;
    f.length = in.length();
    // Tested before the allocation, so an oversized length never sizes a buffer.
    if (f.length >= limit) {
        f.status = WholeFile::Status::TooLong;
        return f;
    }
    f.buffer = std::make_unique<ArchiveBuffer>(f.length);
    if (!in.readAll(f.buffer->data(), f.length)) {
        f.status = WholeFile::Status::ReadFailed;
    }
    return f;
}

} // namespace s2b
