// The PNG writer for large images: the image data deflated in pieces side by
// side, joined into the one zlib stream that PNG's IDAT chunks carry, inside
// a file this writer puts together itself (libspng cannot take IDAT data
// made elsewhere).
//
// The file, every number big-endian:
//
//   bytes         what
//   8             signature 89 50 4E 47 0D 0A 1A 0A
//   12 + 13       IHDR: width (4), height (4), bit depth 8, colour type,
//                 compression 0, filter 0, interlace 0
//   12 + 768      PLTE (indexed only): 256 colours, red, green, blue
//   12 + n        IDAT, one for each piece
//   12            IEND
//
// A chunk is its data's length (4), its type (4), its data and the CRC-32
// of type and data (4).
//
// The image data is each row's filter byte, 0 (None), then the row's bytes,
// row after row; it is cut into pieces of kPngPieceBytes (the last one
// shorter), the cuts falling anywhere, inside a row too. Each piece is
// deflated on its own, by zlib at levels 0-9, its compressor first given the
// 32 KiB of image data before it as a dictionary, so that its matches reach
// back into the piece before as in one stream; each piece but the last ends
// with a sync flush (an empty stored block, byte-aligned), the last one with
// the final block. At kStrongestDeflateLevel libdeflate deflates each piece
// whole (it takes no dictionary); in every piece but the last, the final
// bit of its last block is then cleared (the block found by inflating the
// piece with zlib, which stops at each block's end) and an empty stored
// block put after it, as zlib's sync flush ends a piece.
// The zlib stream is then:
//
//   2 bytes       zlib head: 78, then the level's flags
//   ...           the deflated pieces, one after another
//   4             Adler-32 of the whole image data, joined from the
//                 pieces' own with adler32_combine
//
// The first piece's IDAT starts with the zlib head, the last one's ends
// with the Adler-32. The pieces' size depends on the image alone, never on
// the threads or the windows: the same image and level give the same file
// on any number of them.
#pragma once

#include "png.hpp"

#include <cstdint>
#include <vector>

namespace s2b {

// The image data of one piece (the last one is shorter).
constexpr uint64_t kPngPieceBytes = uint64_t{1} << 20;

// Every sample of our files is 8 bits.
constexpr uint8_t kPngBitDepth = 8;

// PNG's colour types, as IHDR holds them.
constexpr uint8_t kPngGrey = 0;
constexpr uint8_t kPngIndexed = 3;
constexpr uint8_t kPngRgba = 6;

// What the writers are given of an image of 8-bit samples.
struct PngPixels {
    uint32_t width = 0;  // 1 to 2^31 - 1
    uint32_t height = 0; // 1 to 2^31 - 1
    uint8_t colourType = kPngIndexed;
    uint32_t bytesPerPixel = 1;
    const PngPalette* palette = nullptr;          // indexed only
    const std::vector<uint8_t>* pixels = nullptr; // width * height * bytesPerPixel
    // Instead of pixels: each row asked for as it is needed, any row, every
    // piece at once;
    const PngRowSource* rows = nullptr;
    // or the image data of a window of rows at a time.
    const PngRowWindows* windows = nullptr;
};

// The bytes of the image data: height * (1 + width * bytesPerPixel).
uint64_t pngImageDataBytes(const PngPixels& image);

// A sink that appends the bytes to a vector (std::bad_alloc passes).
PngByteSink appendTo(std::vector<uint8_t>& bytes);

// The file, its pieces deflated at level (0-9, or kStrongestDeflateLevel)
// by the runner's tasks, to the sink: a window's pieces at a time, each
// written as soon as it and the pieces before it are. willTake, when given,
// is told the bytes still to come once the last window is deflated, before
// they are written (the whole file but its head, for an image of one
// window). The image has been checked: its sizes are within PNG's and its
// pixels are all there.
using PngSizeHint = std::function<void(uint64_t bytes)>;
PngWritten writePngInPieces(const PngPixels& image, int level, const TaskRunner& runner,
                            const PngByteSink& sink, const PngSizeHint& willTake = {});

// The same file whole.
PngFile encodePngInPieces(const PngPixels& image, int level, const TaskRunner& runner);

} // namespace s2b
