// Fuzz target: the input is a PNG file. The reader gives rows inside the
// image it declares, each pixel once and all of them, or refuses; pack takes it as a bitmap's
// picture, a sprite's mask, picture and rgba image, and packs or refuses each.
#include "fuzz_pack_dir.hpp"
#include "png_read.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

// Every row inside the declared image; images of more pixels than this are
// stopped at their header (pack bounds them by memory the same way).
constexpr uint64_t kReadPixels = uint64_t{1} << 20;

// Each pixel comes once, and an image read whole has had every pixel.
struct Bounded final : s2b::PngRows {
    s2b::PngHeader h;
    std::vector<bool> seen;
    void header(const s2b::PngHeader& header) override {
        h = header;
        if (uint64_t{h.width} * h.height > kReadPixels) {
            throw s2b::PngError("large");
        }
        seen.assign(size_t{h.width} * h.height, false);
    }
    void row(const s2b::PngRow& r) override {
        s2b::fuzz::check(r.y < h.height && r.step >= 1 && r.x0 < 8, "a row outside the image");
        s2b::fuzz::check(!h.indexed || r.index != nullptr, "an indexed row without indices");
        for (size_t x = r.x0; x < h.width; x += r.step) {
            const size_t at = size_t{r.y} * h.width + x;
            s2b::fuzz::check(!seen[at], "a pixel that came twice");
            seen[at] = true;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace s2b;
    try {
        Bounded rows;
        readPng(data, size, 0xFFFF, rows);
        fuzz::check(std::find(rows.seen.begin(), rows.seen.end(), false) == rows.seen.end(),
                    "an image read without all its pixels");
    } catch (const PngError&) {
    } catch (const std::bad_alloc&) {
    }
    const struct {
        const char* file;
        RgbaChoice rgba;
    } uses[] = {{"d/B.png", RgbaChoice::Both},
                {"d/HERO.mask.png", RgbaChoice::Pictures},
                {"d/HERO.png", RgbaChoice::Both},
                {"d/HERO.rgba.png", RgbaChoice::Rgba}};
    for (const auto& use : uses) {
        testing::MemoryFileSystem fs = fuzz::packDirectoryFiles().fs;
        fs.files[use.file].assign(data, data + size);
        fuzz::packChecked(fs, use.rgba, &fuzz::packDirectoryFiles().manifest);
    }
    return 0;
}
