// Fuzz target: the input is a palette and a picture to remap onto it.
//
//   byte 0        bit 0 dither (else nearest), bit 1 through the table of
//                 colours found
//   byte 1        n - 1 modulo 64: the palette's colours (1 to 64; the
//                 search cells are made for each input, and those of many
//                 colours take a second under the sanitizers)
//   3 n bytes     the colours, red, green, blue
//   (n + 7) / 8   which may be chosen, a bit each from the lowest (a colour
//                 the input does not reach may not)
//   1 byte        the width - 1 (1 to 64)
//   4 bytes each  the pixels, red, green, blue, and a byte whose bit 0 keeps
//                 the pixel's index
//
// Every remapped pixel gets an index that may be chosen, and a kept pixel
// its own; nearest gives the exhaustive search's answer, through the table
// or not; the same input gives the same indices again.
#include "fuzz_invariants.hpp"
#include "remap.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace s2b;

constexpr size_t kMaxColours = 64;
constexpr size_t kMaxWidth = 64;
constexpr size_t kMaxPixels = 4096;
constexpr uint8_t kUntouched = 0xA5; // what a kept pixel's index stays

// The usable index nearest to c, searched over all of them, the lowest of
// equals.
uint8_t exhaustive(const RemapPalette& p, const std::array<bool, 256>& usable, const Rgb8& c) {
    const Oklab lab = toOklab(c);
    int best = -1;
    float bestDistance = 0;
    for (int i = 0; i < 256; ++i) {
        if (!usable[static_cast<size_t>(i)]) {
            continue;
        }
        const float d = oklabSquaredDistance(lab, p.lab(static_cast<uint8_t>(i)));
        if (best < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return static_cast<uint8_t>(best);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto take = [&](size_t n) {
        const uint8_t* p = at + n <= size ? data + at : nullptr;
        at += n;
        return p;
    };
    const uint8_t* head = take(2);
    if (head == nullptr) {
        return 0;
    }
    const bool dither = (head[0] & 1) != 0;
    const bool kept = (head[0] & 2) != 0;
    const size_t n = size_t{head[1]} % kMaxColours + 1;
    std::array<Rgb8, 256> colours{};
    std::array<bool, 256> usable{};
    const uint8_t* rgb = take(3 * n);
    const uint8_t* bits = take((n + 7) / 8);
    const uint8_t* widthByte = take(1);
    if (rgb == nullptr || bits == nullptr || widthByte == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        colours[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
        usable[i] = (bits[i / 8] >> (i % 8) & 1) != 0;
    }
    const RemapPalette palette(colours, usable);
    if (palette.empty()) {
        return 0;
    }
    const size_t width = size_t{*widthByte} % kMaxWidth + 1;
    const size_t height = std::min(kMaxPixels / width, (size - std::min(size, at)) / (4 * width));
    if (height == 0) {
        return 0;
    }
    std::vector<uint32_t> pixels(width * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* p = data + at + 4 * i;
        pixels[i] = (p[3] & 1) != 0 ? kKeepPixel : packedColour({p[0], p[1], p[2]});
    }
    if (kept) {
        palette.keepFound();
    }
    const RemapMethod method = dither ? RemapMethod::Dither : RemapMethod::Nearest;
    std::vector<uint8_t> indices(pixels.size(), kUntouched);
    remapPixels(pixels.data(), width, height, palette, method, indices.data());
    std::vector<uint8_t> again(pixels.size(), kUntouched);
    remapPixels(pixels.data(), width, height, palette, method, again.data());
    fuzz::check(indices == again, "the same input gave other indices");
    for (size_t i = 0; i < pixels.size(); ++i) {
        const std::string where = "pixel " + std::to_string(i);
        if (pixels[i] == kKeepPixel) {
            fuzz::check(indices[i] == kUntouched, where + ": a kept pixel got an index");
            continue;
        }
        fuzz::check(usable[indices[i]], where + ": an index that may not be chosen");
        if (!dither) {
            const Rgb8 c = unpackedColour(pixels[i]);
            const uint8_t best = exhaustive(palette, usable, c);
            fuzz::check(indices[i] == best, where + ": not the nearest usable colour");
            fuzz::check(palette.nearest(c) == best, where + ": nearest() is not the nearest");
            if (kept) {
                fuzz::check(palette.nearestKept(c) == best, where + ": the table disagrees");
            }
        }
    }
    return 0;
}
