#include "sheet_draw.hpp"

#include <algorithm>
#include <cstring>

namespace s2b {

PixelBox opaqueBox(const uint8_t* rgba, uint32_t width, uint32_t height) {
    uint32_t left = width, right = 0, top = height, bottom = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba + size_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            if (row[size_t{x} * 4 + 3] != 0) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = y + 1;
            }
        }
    }
    if (left >= right) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

uint32_t drawnSide(uint32_t boxSide, const FrameLook& look) {
    return boxSide * look.scale + 2 * look.extrude;
}

void drawFrame(const uint8_t* rgba, uint32_t width, const PixelBox& box, const FrameLook& look,
               uint8_t* page, size_t stride, uint32_t x, uint32_t y) {
    if (box.empty()) {
        return;
    }
    const uint32_t w = drawnSide(box.width, look);
    const uint32_t h = drawnSide(box.height, look);
    // The source pixel of a drawn one: extrusion repeats the edge.
    auto source = [&](uint32_t drawn, uint32_t boxSide) {
        const int64_t inside = int64_t{drawn} - look.extrude;
        const int64_t last = int64_t{boxSide} * look.scale - 1;
        return static_cast<uint32_t>(std::clamp<int64_t>(inside, 0, last) / look.scale);
    };
    for (uint32_t v = 0; v < h; ++v) {
        const uint8_t* row = rgba + (size_t{box.y} + source(v, box.height)) * width * 4;
        for (uint32_t u = 0; u < w; ++u) {
            const uint8_t* from = row + (size_t{box.x} + source(u, box.width)) * 4;
            // Turned a quarter clockwise, the frame's top row is the right
            // column of its place, read downwards.
            const size_t px = look.rotated ? size_t{x} + (h - 1 - v) : size_t{x} + u;
            const size_t py = look.rotated ? size_t{y} + u : size_t{y} + v;
            std::memcpy(page + py * stride + px * 4, from, 4);
        }
    }
}

} // namespace s2b
