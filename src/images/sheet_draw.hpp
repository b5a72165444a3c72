// A frame of a sprite sheet drawn from an entry's rows as the decoder hands
// them over, so that no whole image of the entry is ever held: cut to a box
// (trim), each pixel made scale x scale (nearest neighbour), turned a
// quarter clockwise (rotation, as texture packers turn frames), and ringed
// by `extrude` copies of its edge pixels, which are not part of the frame
// but keep an engine's filtering from reaching the pixels beside it.
#pragma once

#include "decode.hpp"
#include "png.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace s2b {

// A box of an image, in its pixels.
struct PixelBox {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty() const { return width == 0 || height == 0; }
};

// The smallest box holding every pixel of an entry whose alpha is not 0
// (empty when there is none): a bitmap entry's whole image, which is
// opaque; an RLE entry's from its mask, a row at a time.
class OpaqueBoxSink final : public RowSink {
  public:
    Planes begin(const ImageInfo& info) override;
    Row putRow(int32_t j, Row row) override;
    void end() override {}
    PixelBox box() const;

  private:
    uint32_t width_ = 0;
    uint32_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0; // right_ <= left_: none
};

struct FrameLook {
    uint32_t scale = 1;
    uint32_t extrude = 0;
    bool rotated = false;
};

// The frame's size on the page, extrusion included, before a turn.
uint32_t drawnSide(uint32_t boxSide, const FrameLook& look);

// The page rows that a frame of this box covers, from its place's top.
uint32_t pageRowsOf(const PixelBox& box, const FrameLook& look);

// Rows of an RLE entry kept as they are decoded, one in kResumeRows, so
// that a frame drawn a band at a time decodes each band from the kept row
// nearest below it, not from the entry's bottom row each time.
class ResumeRows {
  public:
    static constexpr int32_t kResumeRows = 64;

    // The kept row nearest below row j (resumeRow -1 when none is).
    Planes resumeBelow(int32_t j, Planes planes) const;
    // Keeps row j (rowBytes of each plane given) when it is one to keep.
    void offer(int32_t j, const Row& row, size_t rowBytes);

  private:
    struct Kept {
        std::vector<uint8_t> pic;
        std::vector<uint8_t> msk;
    };
    std::map<int32_t, Kept> rows_;
};

// Where a frame goes: its extruded top-left corner at (x, y) of the page,
// and the page rows [first, end) of it that are drawn, into a band of the
// page whose row 0 is page row bandTop (4 bytes a pixel, rows stride bytes
// apart); and, for an RLE frame that reaches below the band, the rows kept
// for its next bands.
struct FrameTarget {
    uint8_t* band = nullptr;
    size_t stride = 0;
    uint32_t bandTop = 0;
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    ResumeRows* resume = nullptr;
};

// Draws box of the entry as look says, at the target; holds one row of the
// entry, and has the decoder stop at the top row it needs.
class FrameSink final : public RowSink {
  public:
    FrameSink(const PixelBox& box, const FrameLook& look, const FrameTarget& target)
        : box_(box), look_(look), to_(target) {}
    Planes begin(const ImageInfo& info) override;
    Row putRow(int32_t j, Row row) override;
    void end() override {}

  private:
    // Draws the box's row r (of rgba_) wherever it goes: its scaled rows,
    // and the extrusion above the first and below the last.
    void drawRow(uint32_t r);
    void drawDrawnRow(uint32_t v);
    // The frame's drawn rows (from its top) of box row r.
    uint32_t firstDrawnRow(uint32_t r) const;
    uint32_t endDrawnRow(uint32_t r) const;
    // The box row that drawn row v repeats.
    uint32_t boxRowOf(uint32_t v) const;
    uint8_t* pixelAt(uint32_t px, uint32_t py) const {
        return to_.band + size_t{py - to_.bandTop} * to_.stride + size_t{px} * 4;
    }

    PixelBox box_;
    FrameLook look_;
    FrameTarget to_;
    bool masked_ = false;
    size_t rowBytes_ = 0;
    PngPalette palette_{};
    std::vector<uint8_t> rgba_; // the row being drawn
};

} // namespace s2b
