// RGBA canvases: images of 4 bytes a pixel (red, green, blue, alpha, not
// premultiplied), rows top first and packed, on which frames and contact
// sheets are laid out, and the scaling pixel art takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace s2b {

using RgbaPixel = std::array<uint8_t, 4>;
constexpr RgbaPixel kClearPixel{0, 0, 0, 0};

struct RgbaCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // width * height * 4
};

// A width x height canvas, every pixel `fill`.
RgbaCanvas filledCanvas(uint32_t width, uint32_t height, RgbaPixel fill);

// The width x height image src (packed rows) drawn over the canvas with its
// top-left corner at (x, y), source over: on a transparent pixel the
// source's pixel is copied exactly, on an opaque one it is blended. The
// image must lie inside the canvas.
void drawOver(RgbaCanvas& canvas, const uint8_t* src, uint32_t width, uint32_t height, uint32_t x,
              uint32_t y);

// Each pixel a factor x factor block (nearest neighbour); factor >= 1.
RgbaCanvas scaledUp(const uint8_t* src, uint32_t width, uint32_t height, uint32_t factor);

// The image shrunk to outWidth x outHeight (each at most the source's, at
// least 1): each pixel the average of the source pixels its box covers,
// colours weighted by their alpha, so that transparent pixels lend the
// edges no colour.
RgbaCanvas scaledDown(const uint8_t* src, uint32_t width, uint32_t height, uint32_t outWidth,
                      uint32_t outHeight);

} // namespace s2b
