// PNG files as image editors save them, written with libspng in the test:
// any colour type and bit depth, tRNS, interlacing, extra chunks.
#pragma once

#include "archive_builder.hpp"
#include "png.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace s2b::testing {

struct PngFileForm {
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = 6; // 0 grey, 2 RGB, 3 indexed, 4 grey + alpha, 6 RGBA
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<PngColour> palette; // colour type 3
    std::vector<uint8_t> alphas;    // colour type 3: its tRNS, one alpha a colour
    // Colour types 0 (the first value) and 2: the tRNS value, in samples.
    std::optional<std::array<uint16_t, 3>> transparent;
    // Every sample, row by row, pixel by pixel, channel by channel (the
    // index for type 3), in the file's bit depth.
    std::vector<uint16_t> samples;
    // Chunks put after IHDR as they are: type and data (the CRC is added).
    std::vector<std::pair<std::string, Bytes>> chunks;
};

Bytes writePngFile(const PngFileForm& form);

// The same file laid out here with zlib alone, as any writer may lay it
// out: every row filter None, the seven passes when interlaced (a pass
// without pixels has no rows), 16-bit samples big-endian. The reader is so
// held against a writer that shares no code with it.
Bytes layOutPngFile(const PngFileForm& form);

// The ways an editor saves an RGBA image (8 bits a sample, rows top first).
enum class Saved {
    Rgba8,       // colour type 6, 8 bits
    Rgba16,      // colour type 6, 16 bits, each sample c * 257
    GreyAlpha,   // colour type 4 (the pixels must be grey)
    IndexedTrns, // colour type 3, the colours in order of first use, alpha in tRNS
    GreyTrns,    // colour type 0, alpha 0 pixels the tRNS grey (alphas 0 and 255 only)
    RgbTrns,     // colour type 2, alpha 0 pixels the tRNS colour (alphas 0 and 255 only)
    Rgb8,        // colour type 2, alpha dropped
    Interlaced,  // colour type 6, 8 bits, Adam7
};

// For the form's tRNS, transparent pixels take the colour `key`.
Bytes savedAs(Saved form, uint32_t width, uint32_t height, const Bytes& rgba,
              std::array<uint8_t, 3> key = {0, 0, 0});

// An indexed PNG with the given palette (any length, at most 256) and
// indices, at the bit depth given.
Bytes indexedPng(uint32_t width, uint32_t height, const std::vector<PngColour>& palette,
                 const Bytes& indices, int bitDepth = 8);

} // namespace s2b::testing
