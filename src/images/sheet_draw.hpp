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

// Draws box of the entry as look says, its extruded top-left corner at
// (x, y) of the page (4 bytes a pixel, rows stride bytes apart); holds one
// row of the entry.
class FrameSink final : public RowSink {
  public:
    FrameSink(const PixelBox& box, const FrameLook& look, uint8_t* page, size_t stride, uint32_t x,
              uint32_t y)
        : box_(box), look_(look), page_(page), stride_(stride), x_(x), y_(y) {}
    Planes begin(const ImageInfo& info) override;
    Row putRow(int32_t j, Row row) override;
    void end() override {}

  private:
    // Draws the box's row r (of rgba_) wherever it goes: its scaled rows,
    // and the extrusion above the first and below the last.
    void drawRow(uint32_t r);
    void drawDrawnRow(uint32_t v);

    PixelBox box_;
    FrameLook look_;
    uint8_t* page_;
    size_t stride_;
    uint32_t x_, y_;
    bool masked_ = false;
    PngPalette palette_{};
    std::vector<uint8_t> rgba_; // the row being drawn
};

} // namespace s2b
