/*
 * Scores how far one packed-colour picture drifts from another, and makes seeded test pictures.
 * The score averages 8 x 8 blocks in linear light, so pixel-level dither that keeps a block's mean
 * costs little.
 */
#include "remap_quality.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace s2b::testing {
namespace {

// Undoes the sRGB curve, since averages of encoded values would not be averages of light.
double linear(uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

uint8_t encoded(double l) {
    const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255));
}

} // namespace

// Pixels right of or below the last full block are not counted: a width of 20 gives two blocks
// across. Both w and h must be at least 8, as the sum is divided by the block count.
double blockError(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t w,
                  size_t h) {
    double total = 0;
    int blocks = 0;
    for (size_t by = 0; by + 8 <= h; by += 8) {
        for (size_t bx = 0; bx + 8 <= w; bx += 8) {
            double ma[3] = {0, 0, 0};
            double mb[3] = {0, 0, 0};
            for (size_t y = by; y < by + 8; ++y) {
                for (size_t x = bx; x < bx + 8; ++x) {
                    const Rgb8 c = unpackedColour(a[y * w + x]);
                    const Rgb8 d = unpackedColour(b[y * w + x]);
                    ma[0] += linear(c.red);
                    ma[1] += linear(c.green);
                    ma[2] += linear(c.blue);
                    mb[0] += linear(d.red);
                    mb[1] += linear(d.green);
                    mb[2] += linear(d.blue);
                }
            }
            const Rgb8 ca{encoded(ma[0] / 64), encoded(ma[1] / 64), encoded(ma[2] / 64)};
            const Rgb8 cb{encoded(mb[0] / 64), encoded(mb[1] / 64), encoded(mb[2] / 64)};
            total += oklabDistance(toOklab(ca), toOklab(cb));
            ++blocks;
        }
    }
    return 100 * total / blocks;
}

// The braces evaluate red, green, blue in that order, which fixes the order of the grain draws.
std::vector<uint32_t> photoLike(size_t w, size_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> grain(0, 5);
    std::vector<uint32_t> px(w * h);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            const double fx = static_cast<double>(x) / w;
            const double fy = static_cast<double>(y) / h;
            // Clamped before the cast, because a double outside 0 to 255 has no defined uint8_t
            // value.
            const auto v = [&](double base) {
                return static_cast<uint8_t>(std::clamp(base + grain(rng), 0.0, 255.0));
            };
            px[y * w + x] =
                packedColour(Rgb8{v(128 + 100 * std::sin(7 * fx) * std::cos(5 * fy)),
                                  v(110 + 80 * std::cos(6 * fx + 3 * fy)), v(40 + 180 * fx * fy)});
        }
    }
    return px;
}

} // namespace s2b::testing
