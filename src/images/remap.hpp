// Colours mapped onto a fixed palette of at most 256 colours: the nearest
// colour in Oklab, with or without error diffusion, and alpha onto the
// three mask levels. Plain arrays in, indices out; no options, no files.
//
// Distances are Euclidean in Oklab (L, a, b; L from 0 for black to 1 for
// white), from the sRGB colour with its standard transfer curve. Ties go to
// the lowest index, so a palette with a colour twice gives the first.
//
// The search: the RGB cube is cut into 32 x 32 x 32 cells (8 levels a side);
// each cell lists the palette colours that can be nearest to some colour in
// it (bounded in Oklab by interval arithmetic over the cell's corners), so
// a colour is compared with a few candidates only. For large images the
// answer for each 24-bit colour is also kept once found (32 MB a palette,
// made when a large image first asks), shared by every thread.
//
// Dithering is Floyd-Steinberg, serpentine (even rows left to right, odd
// rows right to left), in linear light: each pixel's colour plus the error
// it was given (each component held within [-0.5, 1.5]) is taken to 8-bit
// sRGB (clamped), mapped to its nearest colour, and the difference (in
// linear light) goes on to the
// neighbours 7/16 ahead, 3/16, 5/16 and 1/16 below, among those that are
// remapped themselves; the weights of the others go to those that are (an
// error that has no neighbour to go to is dropped). So no error flows into
// a kept pixel or across a transparent one.
#pragma once

#include "stored_colours.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace s2b {

struct Oklab {
    float L = 0;
    float a = 0;
    float b = 0;
};

Oklab toOklab(const Rgb8& c);

float oklabDistance(const Oklab& x, const Oklab& y);

// Its square, as the search compares distances (the distance itself can
// round two squares that differ to one value).
float oklabSquaredDistance(const Oklab& x, const Oklab& y);

// A colour as remapPixels takes it: 0xRRGGBB.
constexpr uint32_t packedColour(const Rgb8& c) {
    return uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue;
}
constexpr Rgb8 unpackedColour(uint32_t rgb) {
    return Rgb8{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                static_cast<uint8_t>(rgb)};
}

// In the colours given to remapPixels: a pixel that keeps its index (its
// colour is in the palette, or it is transparent).
constexpr uint32_t kKeepPixel = 0xFFFFFFFF;

enum class RemapMethod { Nearest, Dither };

// The three mask levels of an alpha: below low transparent (0x00), from
// high opaque (0xFF), between them half-transparent (0x80). 1 <= low <=
// high <= 255, so 0 is always transparent and 255 opaque.
struct AlphaCut {
    uint8_t low = 64;
    uint8_t high = 192;
};

uint8_t maskLevel(uint8_t alpha, const AlphaCut& cut);

// The colour of a straight-alpha pixel laid over an opaque background, in
// 8-bit sRGB as image editors and browsers blend: c * a + bg * (255 - a),
// divided by 255 and rounded.
Rgb8 overBackground(const Rgb8& c, uint8_t alpha, const Rgb8& background);

// A palette ready for remapping: its colours, the indices the remap may
// choose, and the search cells. Made once, then used from any thread.
class RemapPalette {
  public:
    // usable[i]: whether index i may be chosen.
    RemapPalette(const std::array<Rgb8, 256>& colours, const std::array<bool, 256>& usable);
    RemapPalette(const RemapPalette&) = delete;
    RemapPalette& operator=(const RemapPalette&) = delete;

    // Whether no index may be chosen (then nothing can be remapped).
    bool empty() const { return usableCount_ == 0; }

    // The usable index at the least distance from c, the lowest of equals.
    // Not for an empty palette.
    uint8_t nearest(const Rgb8& c) const;
    // Makes the table of colours already found (once; from any thread).
    void keepFound() const;
    // The same as nearest, through that table (made before).
    uint8_t nearestKept(const Rgb8& c) const;

    const Rgb8& colour(uint8_t i) const { return colours_[i]; }
    const Oklab& lab(uint8_t i) const { return lab_[i]; }

  private:
    uint8_t search(const Rgb8& c, const Oklab& lab) const;

    std::array<Rgb8, 256> colours_{};
    std::array<Oklab, 256> lab_{};
    int usableCount_ = 0;
    std::vector<uint32_t> cellStart_; // 32^3 + 1 offsets into candidates_
    std::vector<uint8_t> candidates_; // each cell's, lowest index first
    mutable std::once_flag keptOnce_;
    mutable std::unique_ptr<std::atomic<uint16_t>[]> kept_; // index + 1; 0 not yet found
};

// What a remap did: the pixels remapped and the distance of each from its
// own colour to the colour it got.
struct RemapStats {
    uint64_t pixels = 0;
    double total = 0;
    float largest = 0;

    double mean() const { return pixels == 0 ? 0.0 : total / static_cast<double>(pixels); }
};

// Remaps the image of width x height pixels, rows top first: for each pixel
// whose colours[] is not kKeepPixel, indices[] gets a usable index of the
// palette (the other indices are left as they are). Not for an empty
// palette. The same input gives the same indices on every thread.
RemapStats remapPixels(const uint32_t* colours, size_t width, size_t height,
                       const RemapPalette& palette, RemapMethod method, uint8_t* indices);

// The total distance of every colour of the histogram (colour, count) from
// its nearest usable colour: how well the palette fits a picture.
double remapError(const std::vector<std::pair<uint32_t, uint64_t>>& histogram,
                  const RemapPalette& palette);

} // namespace s2b
