// Decoding: an entry's rows, handed one by one to a row sink.
//
// An RLE row yields picture indices and mask values for its cells; the
// cells a row does not reach keep what the row decoded before it left in
// them (before the first row: the transparent index and mask 0x00 in the
// pixel cells, 0 in the surplus cells). A bitmap row is its stored pixel
// bytes. Rows are handed over bottom row first, each with its row number
// (0 = top).
#pragma once

#include "archive.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace s2b {

// Mask values.
constexpr uint8_t kMaskTransparent = 0x00;
constexpr uint8_t kMaskHalf = 0x80;
constexpr uint8_t kMaskOpaque = 0xFF;

// Whether v is one of the three (a mask file may hold no other).
constexpr bool isMaskValue(uint8_t v) {
    return v == kMaskTransparent || v == kMaskHalf || v == kMaskOpaque;
}

// What a sink learns about an image before its rows.
struct ImageInfo {
    EntryKind kind = EntryKind::Bitmap;
    int32_t width = 0;
    int32_t height = 0;
    // Bytes of each row handed over: an RLE row has its width rounded up to
    // a multiple of 4 (the cells past the width hold surplus pixels), a
    // bitmap row its width.
    size_t rowBytes = 0;
    int32_t pal = 0;
    const PaletteRgb* palette = nullptr; // nullptr when pal names no palette
    // The row bytes stay where they are until end() (bitmap rows, which
    // point into the archive); otherwise only until the next row.
    bool rowsStay = false;
};

struct Row {
    const uint8_t* pic = nullptr;
    const uint8_t* msk = nullptr;
};

// The planes of an RLE image a sink takes (a bitmap image has a picture
// only), and the rows it needs: rows above topRow are not decoded. With a
// resume row, the rows below it are not decoded either: decoding starts at
// the row above it, whose cells that its runs do not reach come from
// `resume`, that row's bytes as the decoder handed them over before (the
// planes taken, rowBytes each).
struct Planes {
    bool picture = false;
    bool mask = false;
    int32_t topRow = 0;
    int32_t resumeRow = -1; // none: from the bottom row
    Row resume{};
};

struct RowSlots {
    uint8_t* pic = nullptr;
    uint8_t* msk = nullptr;
};

// Room a lent row slot has past the row's bytes: a run is stored in whole
// blocks of this many bytes.
constexpr size_t kRunBlock = 32;

class RowSink {
  public:
    virtual ~RowSink() = default;
    // Before the image's first row. Everything the sink needs for the image
    // is allocated before it creates anything. Returns the planes it takes.
    virtual Planes begin(const ImageInfo& info) = 0;
    // A sink that lends the decoder its own buffers says so; rowSlots() then
    // gives where each RLE row is decoded (room for rowBytes + kRunBlock
    // bytes a plane).
    virtual bool lendsRows() const { return false; }
    virtual RowSlots rowSlots() { return {}; }
    // Row number j (0 = top). Returns where the row's bytes can be read
    // until the next row is put: the decoder takes the cells the next row
    // does not reach from there. A sink that keeps no row returns `row`.
    virtual Row putRow(int32_t j, Row row) = 0;
    // After the last row.
    virtual void end() = 0;
};

// A sink that takes nothing: decoding into it only walks the entry.
class NullSink final : public RowSink {
  public:
    Planes begin(const ImageInfo&) override { return {}; }
    Row putRow(int32_t, Row row) override { return row; }
    void end() override {}
};

// The decoder's own row buffers, kept from entry to entry.
struct DecodeScratch {
    std::vector<uint8_t> startPic;
    std::vector<uint8_t> startMsk;
    std::vector<uint8_t> rows[2][2]; // [row parity][picture, mask]
};

// The image of e for the sink; the palette is pal's where it exists.
ImageInfo imageInfo(const EntryRecord& e);

// Decodes the entry e, read and checked by readEntry, into the sink.
// The picture index of transparent pixels unless told otherwise.
constexpr uint8_t kDefaultTransparentIndex = 0xFF;

// Transparent pixels get the picture index transparentIndex. Allocates
// everything before the sink's begin().
void decodeEntry(const ArchiveView& img, const EntryRecord& e, uint8_t transparentIndex,
                 DecodeScratch& scratch, RowSink& sink);

} // namespace s2b
