/*
 * Builds and combines images of unpremultiplied RGBA bytes: filling, blending one over another,
 * enlarging by whole factors and shrinking by averaging. The functions share no state; drawOver
 * changes the canvas it is given, and the others return a new one. Since colours are not
 * premultiplied, blending and averaging weight each colour by its alpha and divide the weight out
 * again, rounding through divided().
 */
#include "canvas.hpp"

#include <algorithm>

namespace s2b {

namespace {

// Rounds to the nearest, halves up: 7 by 2 gives 4. by must not be 0, and the quotient must fit a
// byte.
uint8_t divided(uint64_t value, uint64_t by) {
    return static_cast<uint8_t>((value + by / 2) / by);
}

} // namespace

RgbaCanvas filledCanvas(uint32_t width, uint32_t height, RgbaPixel fill) {
    RgbaCanvas c{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    for (size_t p = 0; p < c.pixels.size(); p += 4) {
        for (size_t k = 0; k < 4; ++k) {
            c.pixels[p + k] = fill[k];
        }
    }
    return c;
}

void drawOver(RgbaCanvas& canvas, const uint8_t* src, uint32_t width, uint32_t height, uint32_t x,
              uint32_t y) {
    const size_t stride = size_t{canvas.width} * 4;
    for (uint32_t j = 0; j < height; ++j) {
        uint8_t* d = canvas.pixels.data() + (y + j) * stride + size_t{x} * 4;
        const uint8_t* s = src + size_t{j} * width * 4;
        for (uint32_t i = 0; i < width; ++i, d += 4, s += 4) {
            const uint32_t sa = s[3];
            const uint32_t da = d[3];
            // Copying keeps the source's bytes exactly, even the colour under a zero alpha, and no
            // rounding touches them.
            if (sa == 255 || da == 0) {
                d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
                continue;
            }
            // out = s * sa + d * da * (1 - sa), over outA, all in 255ths.
            const uint64_t keep = uint64_t{da} * (255 - sa); // d's weight, in 255 * 255ths
            // Example: 200 at alpha 128 over an opaque 100 has keep 255 * 127 = 32385 and outA
            // 65025, so the colour is 9766500 / 65025, rounded to 150, and the alpha stays 255.
            const uint64_t outA = uint64_t{sa} * 255 + keep;
            for (size_t k = 0; k < 3; ++k) {
                d[k] = outA == 0 ? 0
                                 : divided(uint64_t{s[k]} * sa * 255 + uint64_t{d[k]} * keep, outA);
            }
            d[3] = divided(outA, 255);
        }
    }
}

RgbaCanvas scaledUp(const uint8_t* src, uint32_t width, uint32_t height, uint32_t factor) {
    RgbaCanvas c{width * factor, height * factor, {}};
    c.pixels.resize(size_t{c.width} * c.height * 4);
    const size_t outStride = size_t{c.width} * 4;
    for (uint32_t j = 0; j < height; ++j) {
        // Only the first output row of each block is built pixel by pixel; the loop at the end
        // copies it to the other factor - 1 rows.
        uint8_t* row = c.pixels.data() + size_t{j} * factor * outStride;
        const uint8_t* s = src + size_t{j} * width * 4;
        for (uint32_t i = 0; i < width; ++i, s += 4) {
            for (uint32_t f = 0; f < factor; ++f) {
                uint8_t* d = row + (size_t{i} * factor + f) * 4;
                d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
            }
        }
        for (uint32_t f = 1; f < factor; ++f) {
            std::copy(row, row + outStride, row + f * outStride);
        }
    }
    return c;
}

RgbaCanvas scaledDown(const uint8_t* src, uint32_t width, uint32_t height, uint32_t outWidth,
                      uint32_t outHeight) {
    RgbaCanvas c{outWidth, outHeight, std::vector<uint8_t>(size_t{outWidth} * outHeight * 4)};
    for (uint32_t oy = 0; oy < outHeight; ++oy) {
        // Each box ends where the next begins, so every source pixel counts once: 5 rows shrunk to
        // 2 give rows 0-1 and 2-4. With no output side longer than the source's, no box is empty
        // and the division by box below holds.
        const uint32_t y0 = static_cast<uint32_t>(uint64_t{oy} * height / outHeight);
        const uint32_t y1 = static_cast<uint32_t>(uint64_t{oy + 1} * height / outHeight);
        for (uint32_t ox = 0; ox < outWidth; ++ox) {
            const uint32_t x0 = static_cast<uint32_t>(uint64_t{ox} * width / outWidth);
            const uint32_t x1 = static_cast<uint32_t>(uint64_t{ox + 1} * width / outWidth);
            uint64_t sum[3] = {0, 0, 0};
            uint64_t alpha = 0;
            for (uint32_t y = y0; y < y1; ++y) {
                const uint8_t* s = src + (size_t{y} * width + x0) * 4;
                for (uint32_t x = x0; x < x1; ++x, s += 4) {
                    for (size_t k = 0; k < 3; ++k) {
                        sum[k] += uint64_t{s[k]} * s[3];
                    }
                    alpha += s[3];
                }
            }
            uint8_t* d = c.pixels.data() + (size_t{oy} * outWidth + ox) * 4;
            const uint64_t box = uint64_t{x1 - x0} * (y1 - y0);
            for (size_t k = 0; k < 3; ++k) {
                // A box that is transparent throughout has no weight to divide by, and becomes
                // clear black.
                d[k] = alpha == 0 ? 0 : divided(sum[k], alpha);
            }
            // Alpha is a plain average over the whole box, transparent pixels included.
            d[3] = divided(alpha, box);
        }
    }
    return c;
}

} // namespace s2b
