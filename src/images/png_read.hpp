// PNG files read back with libspng, row by row.
//
// Every image goes through one conversion: each row comes out as 8-bit red,
// green, blue and alpha a pixel, with a tRNS chunk applied (the alpha of an
// indexed colour, or the one grey or RGB value that is transparent) and no
// gamma; an indexed image (colour type 3, any bit depth) also gives its
// palette indices, one byte a pixel. A 16-bit sample v is taken as the
// 8-bit value c only where it is exact, v = c * 257; any other value refuses
// the file, naming the first pixel that holds one and the value (the colour
// of a pixel whose alpha is 0 is not looked at).
//
// Only the chunks that carry the image are read: IHDR, PLTE, tRNS, IDAT and
// IEND (and any other critical chunk, which libspng refuses). Every other
// ancillary chunk (text, compressed text, ICC profiles, EXIF and the like)
// is skipped unread, so that none of it is inflated or held, and the reader
// keeps only its place in the file, whatever the file holds. The rows are
// decoded one at a time into a buffer of one row (an interlaced image's
// rows come pass by pass, each row cleared before libspng fills in a pass's
// pixels): a file whose data ends early fails when its bytes run out,
// having cost no more than the rows it held.
#pragma once

#include "png.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace s2b {

// What the file says before its rows.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    bool interlaced = false;        // rows come in seven passes (Adam7)
    std::vector<PngColour> palette; // indexed: the PLTE colours
    std::vector<uint8_t> alphas;    // indexed: one alpha a PLTE colour
};

// The pixels of one decoded row, by x. A row of an interlaced image comes
// once for each pass that holds pixels of it, with the pixels x0, x0 +
// step, ... of that pass; every other image gives each row once, top first,
// x0 0 and step 1.
struct PngRow {
    uint32_t y = 0;
    uint32_t x0 = 0;
    uint32_t step = 1;
    const uint8_t* rgba = nullptr;  // 4 bytes a pixel
    const uint8_t* index = nullptr; // indexed images: the palette index
};

// Takes the header and then the rows; either may throw to stop the reading.
class PngRows {
  public:
    virtual ~PngRows() = default;
    virtual void header(const PngHeader& h) = 0;
    virtual void row(const PngRow& r) = 0;
};

// A file that cannot be read: what is wrong, without the file's name.
struct PngError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the PNG file's bytes into rows. An image wider or taller than
// maxSide is refused before any row. Throws PngError (std::bad_alloc when
// memory runs out).
void readPng(const uint8_t* data, size_t size, uint32_t maxSide, PngRows& rows);

// The most memory readPng takes beside the file's bytes for an image at
// most maxSide pixels wide: its row buffers, libspng's, and the chunks and
// inflate state libspng keeps. What the rows are put into is the caller's.
uint64_t pngReaderMemory(uint32_t maxSide);

// A whole image in memory, for tests and tools: an indexed image gives its
// indices (1 byte a pixel) and PLTE colours, every other image its RGBA
// pixels (4 bytes a pixel). Rows top first, without padding.
struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<uint8_t> pixels;
    std::vector<PngColour> palette;
    std::string error; // empty when the image was read
    bool ok() const { return error.empty(); }
};

PngImage decodePng(const uint8_t* data, size_t size, uint32_t maxSide);

} // namespace s2b
