// Output naming, the BMP writer, and the conversion of each kind of entry.
//
// Every output is an uncompressed 8-bit BMP:
//
//   offset  length                  contents
//   0       54                      header (bmp_header, filled per image)
//   54      1024                    palette: 256 x (blue, green, red, 0)
//   1078    (width+spaces)*height   rows, bottom row first, each padded with
//                                   spaces (0..3) bytes to a multiple of 4
//
// RLE run codes, one row after another:
//
//   code         followed by              pixels  picture        mask
//   0xFF         count c                  c       opt_col_index  0x00
//   0xFE         count c, c pixel bytes   c       pixel bytes    0x80
//   0x00..0xFD   n pixel bytes            n       pixel bytes    0xFF
//
// A row ends only between runs, when the bytes used reach its length; a run
// is taken whole even past the row's end.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "settings.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace s2b {

// Naming ---------------------------------------------------------------------

#ifdef _WIN32
constexpr char kDirSeparator = '\\';
#else
constexpr char kDirSeparator = '/';
#endif

// The output directory, a separator and all 32 bytes of the name field;
// name_pos is the position after the field's first '.' (if it has one).
struct EntryPath {
    std::string name;
    size_t name_pos = 0;
};
EntryPath entryPath(const std::string& outputDir, const NameField& field);

// The kind letter stands at name_pos; a field without a '.', or whose only
// '.' is its last byte, has none.
EntryKind entryKind(const EntryPath& path);

// The name field up to its first '.' or NUL.
std::string baseName(const NameField& field);

struct RlePaths {
    std::string name2; // picture
    std::string name3; // mask
};
RlePaths rleOutputPaths(const NameField& field, const Settings& s);
std::string bitmapOutputPath(const NameField& field, const Settings& s);

// BMP writer -----------------------------------------------------------------

constexpr size_t kBmpHeaderSize = 54;
constexpr size_t kBmpPaletteSize = 1024;
constexpr uint32_t kBmpPixelOffset = kBmpHeaderSize + kBmpPaletteSize; // 1078

using BmpHeader = std::array<uint8_t, kBmpHeaderSize>;
using BmpPalette = std::array<uint8_t, kBmpPaletteSize>;

BmpHeader buildBmpHeader();
// Padding bytes that make width + spaces a multiple of 4.
int32_t rowSpaces(int32_t width);
void fillBmpHeader(BmpHeader& bmp_header, const std::array<uint8_t, 4>& wh_hex, int32_t width,
                   int32_t height, int32_t spaces);
BmpPalette colourPalette(const PaletteRgb& rgb);
BmpPalette maskPalette(const Settings& s);

// Mask values.
constexpr uint8_t kMaskTransparent = 0x00;
constexpr uint8_t kMaskHalf = 0x80;
constexpr uint8_t kMaskOpaque = 0xFF;

// Run codes.
constexpr int kRunTransparent = 0xFF; // count
constexpr int kRunHalf = 0xFE;        // count, pixel bytes

// Conversions ----------------------------------------------------------------

// Everything the conversions share during a run.
struct Conversion {
    Image img;
    const Settings* settings = nullptr;
    OutputFlags flags;
    BmpHeader bmp_header{};
    std::vector<BmpPalette> colour_palettes; // one per palette of rgb
    BmpPalette mask_palette{};
    FileSystem* fs = nullptr;
    // Write buffers, made for the run's first output and reused by every
    // output file after it. Not cleared: only bytes written into them are
    // read back.
    std::unique_ptr<uint8_t[]> picBuffer;
    std::unique_ptr<uint8_t[]> mskBuffer;
    bool outputFailed = false; // an output could not be written in full
};

// The block files are written in: every file that fits one is one write call.
constexpr size_t kWriteBufferSize = 512 * 1024;

Conversion makeConversion(const Image& img, const Settings& s, const OutputFlags& flags,
                          const std::vector<PaletteRgb>& rgb, FileSystem& fs);

// Each conversion validates the whole record first: an entry that breaks a
// limit throws MalformedArchive before any of its files is touched. On
// return pos is at the next entry's name field.
void convertRle(Conversion& c, const NameField& field, int64_t& pos);
void convertBitmap(Conversion& c, const NameField& field, int64_t& pos);

} // namespace s2b
