// PNG files read back into whole images in memory, decoded with libspng.
//
// An indexed image (colour type 3, any bit depth) gives its palette indices,
// one byte a pixel, and its PLTE colours; every other image gives 8-bit
// red, green, blue and alpha a pixel, as libspng converts it (a tRNS chunk
// counted as alpha, no gamma applied). Rows top first, without padding.
#pragma once

#include "png.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace s2b {

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<uint8_t> pixels;    // indexed: 1 byte a pixel, else 4 (RGBA)
    std::vector<PngColour> palette; // indexed only: the PLTE colours
    std::string error;              // empty when the image was read
    bool ok() const { return error.empty(); }
};

// Reads the PNG file's bytes. An image wider or taller than maxSide is not
// decoded: its width and height are given with an error.
PngImage decodePng(const uint8_t* data, size_t size, uint32_t maxSide);

} // namespace s2b
