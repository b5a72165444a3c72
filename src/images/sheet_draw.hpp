// A frame of a sprite sheet drawn from an entry's RGBA image: cut to a box
// (trim), each pixel made scale x scale (nearest neighbour), turned a
// quarter clockwise (rotation, as texture packers turn frames), and ringed
// by `extrude` copies of its edge pixels, which are not part of the frame
// but keep an engine's filtering from reaching the pixels beside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace s2b {

// A box of an image, in its pixels.
struct PixelBox {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty() const { return width == 0 || height == 0; }
};

// The smallest box holding every pixel of a width x height RGBA image
// whose alpha is not 0; empty when there is none.
PixelBox opaqueBox(const uint8_t* rgba, uint32_t width, uint32_t height);

struct FrameLook {
    uint32_t scale = 1;
    uint32_t extrude = 0;
    bool rotated = false;
};

// The frame's size on the page, extrusion included, before a turn.
uint32_t drawnSide(uint32_t boxSide, const FrameLook& look);

// Draws box of the image (rows of `width` pixels) as look says, its
// extruded top-left corner at (x, y) of the page.
void drawFrame(const uint8_t* rgba, uint32_t width, const PixelBox& box, const FrameLook& look,
               uint8_t* page, size_t stride, uint32_t x, uint32_t y);

} // namespace s2b
