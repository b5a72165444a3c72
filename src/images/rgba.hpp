// An entry's images as colours with real alpha, the way unpack writes its
// NAME.rgba.png files and sheet its pages.
#pragma once

#include "archive.hpp"
#include "entry_image.hpp"
#include "png.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace s2b {

// The palette's 256 colours, in index order.
PngPalette pngPalette(const PaletteRgb& rgb);

// One row of width pixels: each picture index's colour with the mask value
// as alpha (255 where mask is nullptr: a bitmap entry's); transparent
// pixels are (0, 0, 0, 0). 4 bytes a pixel.
void putRgbaRow(const uint8_t* picture, const uint8_t* mask, uint32_t width,
                const PngPalette& palette, uint8_t* out);

// The same for every row; row y goes to out + y * stride.
void putRgba(const EntryImages& im, const PngPalette& palette, uint8_t* out, size_t stride);

// The same, as one width * height * 4 image.
std::vector<uint8_t> rgbaImage(const EntryImages& im, const PngPalette& palette);

// The entry e, read by readEntry, decoded into `images` (whose room is used
// again) and returned as its RGBA image.
std::vector<uint8_t> decodeRgba(const ArchiveView& img, const EntryRecord& e,
                                DecodeScratch& scratch, EntryImages& images);

} // namespace s2b
