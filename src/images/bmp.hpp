// The BMP writer, and the sink that writes an image as a BMP picture and,
// for an RLE image, a BMP mask beside it.
//
// Every output is an uncompressed 8-bit BMP:
//
//   offset  length                  contents
//   0       54                      header (bmp_header, filled per image)
//   54      1024                    palette: 256 x (blue, green, red, 0)
//   1078    (width+spaces)*height   rows, bottom row first, each padded with
//                                   spaces (0..3) bytes to a multiple of 4
//
// A row handed over with more bytes than its width (the surplus pixels of
// an RLE row) fills its padding with them.
#pragma once

#include "archive.hpp"
#include "decode.hpp"
#include "filesys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace s2b {

// BMP writer -----------------------------------------------------------------

constexpr size_t kBmpHeaderSize = 54;
constexpr size_t kBmpPaletteSize = 1024;
constexpr uint32_t kBmpPixelOffset = kBmpHeaderSize + kBmpPaletteSize; // 1078

using BmpHeader = std::array<uint8_t, kBmpHeaderSize>;
using BmpPalette = std::array<uint8_t, kBmpPaletteSize>;

BmpHeader buildBmpHeader();
// Padding bytes that make width + spaces a multiple of 4.
int32_t rowSpaces(int32_t width);
// Fills the header's sizes; wh_hex holds the height's and the width's two
// low bytes, in that order, as the header stores them.
void fillBmpHeader(BmpHeader& bmp_header, const std::array<uint8_t, 4>& wh_hex, int32_t width,
                   int32_t height, int32_t spaces);
BmpPalette colourPalette(const PaletteRgb& rgb);
// The length of the BMP file of a width x height image.
uint64_t bmpFileSize(int32_t width, int32_t height);
// The mask's colours: index 0 (transparent), 1 to 254 (half-transparent)
// and 255 (opaque).
struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};
struct MaskColours {
    Rgb transparent{0x00, 0x00, 0x00};
    Rgb half{0x80, 0x80, 0x80};
    Rgb opaque{0xFF, 0xFF, 0xFF};
};
BmpPalette maskPalette(const MaskColours& colours);

// The block files are written in: every file that fits one is one write call.
constexpr size_t kWriteBufferSize = 512 * 1024;

// One output file written through a buffer of the sink. The file is handed
// to the file system in blocks of kWriteBufferSize, each starting at a
// multiple of it in the file (the page cache takes whole aligned blocks
// fastest), and the rest at the end; the rows of a large bitmap go as spans
// straight from where they are instead. A file that fails is dropped, and
// its path keeps what it held before.
//
// RLE rows are decoded in place: a row slot starts at the end of the bytes
// collected, and when its row completes a block the block is written and
// the whole row moved to end where the next row starts, so that it can still
// be read as the row before. The buffer therefore has kRowRoom bytes before
// and after the block:
//
//   [ kRowRoom | block: kWriteBufferSize | kRowRoom ]
//               ^ base
struct OutputStream {
    std::unique_ptr<OutputFile> file;
    uint8_t* base = nullptr;
    size_t used = 0; // bytes collected at base, always below kWriteBufferSize
    bool failed = false;
};

// The BMP sink ------------------------------------------------------------------

// Writes each image it is given as the picture at one path and, for an RLE
// image, the mask at another. It lends the decoder its write buffers, so
// that RLE rows are decoded straight into them.
class BmpPair final : public RowSink {
  public:
    // The colour palettes come from rgb, the mask's from maskPalette.
    BmpPair(FileSystem& fs, const std::vector<PaletteRgb>& rgb, const BmpPalette& maskPalette);

    // The files of the next image: an empty path is not written. A bitmap
    // image has no mask.
    void setPaths(std::string picture, std::string mask);
    // Whether some output could not be written in full.
    bool failed() const { return failed_; }
    // Whether some output could not be written in full since the last
    // call.
    bool takeFailed() { return std::exchange(failed_, false); }

    Planes begin(const ImageInfo& info) override;
    bool lendsRows() const override { return true; }
    RowSlots rowSlots() override;
    Row putRow(int32_t j, Row row) override;
    void end() override;

  private:
    FileSystem& fs_;
    std::vector<BmpPalette> colourPalettes_; // one per palette of rgb
    BmpPalette maskPalette_;
    BmpHeader header_{};
    std::string picPath_;
    std::string mskPath_;
    // Write buffers, made for the first output that needs each and reused
    // by every output after it. Not cleared: only bytes written into them
    // are read back.
    std::unique_ptr<uint8_t[]> picBuffer_;
    std::unique_ptr<uint8_t[]> mskBuffer_;
    std::vector<ByteSpan> spans_;
    OutputStream pic_;
    OutputStream msk_;
    Planes planes_;
    size_t rowBytes_ = 0;
    size_t spaces_ = 0;
    bool inPlace_ = false; // rows are decoded in the slots lent
    bool asSpans_ = false; // rows go to the file from where they are
    bool failed_ = false;
};

} // namespace s2b
