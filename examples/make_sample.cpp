// Writes the sample archive: three sprites with soft edges and half-transparent
// shadows (RLE entries) and two tiles (bitmap entries) over a warm and a cool
// palette.
//
//   make_sample OUTPUT
//
// Everything is drawn with integer arithmetic and no randomness, so every
// build on every machine writes the same bytes: the committed
// examples/sprites.arc is checked against a fresh run by the test suite.
//
// Shapes are tested at 4 x 4 points per pixel. Coordinates are in eighths of
// a pixel: pixel (x, y) covers [8x, 8x + 8) x [8y, 8y + 8), and its sample
// points lie at 8x + 1, 8x + 3, 8x + 5 and 8x + 7. A pixel whose samples all
// lie inside a shape is opaque, one with only some inside is half-transparent
// (a soft edge), and shadows are half-transparent throughout.
#include "archive_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using s2b::testing::Alpha;
using s2b::testing::Archive;
using s2b::testing::BitmapEntry;
using s2b::testing::Bytes;
using s2b::testing::Palette;
using s2b::testing::RleEntry;

// Palettes ---------------------------------------------------------------------
//
// Both palettes have the same layout: five ramps of 32 shades, darkest first,
// a grey ramp after them, and magenta at 255, the index that the converter
// gives to transparent pixels.
//
//   index     warm palette (0)   cool palette (1)
//   0..31     ball red           tile blue
//   32..63    star gold          ghost ice
//   64..95    brick red          pupil navy
//   96..127   mortar beige       eye white
//   128..159  shadow brown       shadow navy
//   160..254  grey               grey
//   255       magenta            magenta

constexpr int kShades = 32;
constexpr int kGreyFirst = 160;
constexpr int kKeyIndex = 255;

struct Rgb {
    int r, g, b; // 0..255
};

uint16_t to565(Rgb c) {
    return s2b::testing::rgb565(c.r >> 3, c.g >> 2, c.b >> 3);
}

// Ramp `slot` (0..4) at its 32 entries: a gradient through the stops.
void fillRamp(Palette& p, int slot, std::initializer_list<Rgb> stops) {
    const std::vector<Rgb> s(stops);
    const int segments = static_cast<int>(s.size()) - 1;
    for (int i = 0; i < kShades; ++i) {
        const int t = i * segments * 1024 / (kShades - 1); // 0 .. segments * 1024
        const int seg = std::min(t / 1024, segments - 1);
        const int f = t - seg * 1024;
        const Rgb a = s[static_cast<size_t>(seg)];
        const Rgb b = s[static_cast<size_t>(seg) + 1];
        const Rgb c{a.r + (b.r - a.r) * f / 1024, a.g + (b.g - a.g) * f / 1024,
                    a.b + (b.b - a.b) * f / 1024};
        p.colours[static_cast<size_t>(slot * kShades + i)] = to565(c);
    }
}

void fillGreyAndKey(Palette& p) {
    for (int i = kGreyFirst; i < kKeyIndex; ++i) {
        const int v = (i - kGreyFirst) * 255 / (kKeyIndex - 1 - kGreyFirst);
        p.colours[static_cast<size_t>(i)] = to565({v, v, v});
    }
    p.colours[kKeyIndex] = to565({255, 0, 255});
}

// Warm palette slots.
constexpr int kBallRed = 0;
constexpr int kStarGold = 1;
constexpr int kBrickRed = 2;
constexpr int kMortar = 3;
constexpr int kShadowBrown = 4;
// Cool palette slots.
constexpr int kTileBlue = 0;
constexpr int kGhostIce = 1;
constexpr int kPupilNavy = 2;
constexpr int kEyeWhite = 3;
constexpr int kShadowNavy = 4;

constexpr uint16_t kWarm = 0;
constexpr uint16_t kCool = 1;

Palette warmPalette() {
    Palette p;
    fillRamp(p, kBallRed,
             {{50, 0, 0}, {140, 8, 10}, {215, 30, 30}, {255, 80, 60}, {255, 235, 225}});
    fillRamp(p, kStarGold,
             {{110, 50, 0}, {190, 110, 0}, {245, 180, 15}, {255, 230, 90}, {255, 255, 215}});
    fillRamp(p, kBrickRed, {{60, 18, 10}, {130, 45, 25}, {180, 70, 40}, {225, 120, 80}});
    fillRamp(p, kMortar, {{90, 80, 70}, {170, 160, 140}, {230, 220, 200}});
    fillRamp(p, kShadowBrown, {{10, 5, 0}, {60, 40, 25}, {120, 95, 70}});
    fillGreyAndKey(p);
    return p;
}

Palette coolPalette() {
    Palette p;
    fillRamp(p, kTileBlue, {{5, 15, 50}, {25, 60, 130}, {60, 120, 200}, {150, 200, 245}});
    fillRamp(p, kGhostIce,
             {{20, 50, 110}, {50, 120, 190}, {120, 195, 235}, {200, 240, 255}, {250, 255, 255}});
    fillRamp(p, kPupilNavy, {{0, 0, 20}, {15, 20, 70}, {50, 60, 140}});
    fillRamp(p, kEyeWhite, {{150, 160, 180}, {220, 225, 235}, {255, 255, 255}});
    fillRamp(p, kShadowNavy, {{0, 5, 20}, {20, 35, 70}, {70, 90, 130}});
    fillGreyAndKey(p);
    return p;
}

uint8_t shade(int slot, int level) {
    return static_cast<uint8_t>(slot * kShades + std::clamp(level, 0, kShades - 1));
}

// Drawing ----------------------------------------------------------------------

int64_t isqrt(int64_t v) {
    if (v <= 0) {
        return 0;
    }
    int64_t r = 0;
    int64_t bit = int64_t{1} << 62;
    while (bit > v) {
        bit >>= 2;
    }
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// Inside the ellipse with centre (cx, cy) and radii rx, ry (all in eighths).
bool inEllipse(int64_t x, int64_t y, int64_t cx, int64_t cy, int64_t rx, int64_t ry) {
    const int64_t dx = x - cx;
    const int64_t dy = y - cy;
    return dx * dx * ry * ry + dy * dy * rx * rx <= rx * rx * ry * ry;
}

// How many of the 16 sample points of pixel (x, y) lie inside.
template <typename Inside> int coverage(int x, int y, Inside inside) {
    int n = 0;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            if (inside(int64_t{8} * x + 2 * i + 1, int64_t{8} * y + 2 * j + 1)) {
                ++n;
            }
        }
    }
    return n;
}

constexpr int kFull = 16;

struct Sprite {
    int width;
    int height;
    std::vector<uint8_t> index;
    std::vector<Alpha> alpha;

    Sprite(int w, int h)
        : width(w), height(h), index(static_cast<size_t>(w * h), 0),
          alpha(static_cast<size_t>(w * h), Alpha::Transparent) {}

    void set(int x, int y, uint8_t i, Alpha a) {
        const size_t at = static_cast<size_t>(y * width + x);
        index[at] = i;
        alpha[at] = a;
    }
};

RleEntry rleEntry(const std::string& name, const Sprite& s, uint16_t pal) {
    RleEntry e;
    e.name = s2b::testing::nameField(name);
    e.width = static_cast<uint16_t>(s.width);
    e.height = static_cast<uint16_t>(s.height);
    e.pal = pal;
    for (int y = 0; y < s.height; ++y) {
        const size_t row = static_cast<size_t>(y * s.width);
        e.rows.push_back(s2b::testing::encodeRow(s.index.data() + row, s.alpha.data() + row,
                                                 static_cast<size_t>(s.width)));
    }
    return e;
}

// A deterministic scramble of two numbers, for texture.
uint32_t hash(int a, int b) {
    uint32_t h = static_cast<uint32_t>(a) * 0x9E3779B1u ^ static_cast<uint32_t>(b) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    h ^= h >> 13;
    return h;
}

// Sprites ----------------------------------------------------------------------

// A shiny red ball lit from the upper left, floating over its shadow.
Sprite ball() {
    Sprite s(49, 57);
    const int64_t cx = 196, cy = 196, r = 184;             // (24.5, 24.5), radius 23
    const int64_t sx = 196, sy = 418, srx = 140, sry = 30; // shadow (24.5, 52.25)
    const int64_t lx = -410, ly = -512, lz = 786;          // light, length 1024
    auto inBall = [&](int64_t x, int64_t y) { return inEllipse(x, y, cx, cy, r, r); };
    auto inShadow = [&](int64_t x, int64_t y) { return inEllipse(x, y, sx, sy, srx, sry); };
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const int ballCover = coverage(x, y, inBall);
            if (ballCover > 0) {
                // The surface normal at the pixel centre, scaled to 1024.
                int64_t nx = (int64_t{8} * x + 4 - cx) * 1024 / r;
                int64_t ny = (int64_t{8} * y + 4 - cy) * 1024 / r;
                const int64_t len = isqrt(nx * nx + ny * ny);
                if (len > 1024) {
                    nx = nx * 1024 / len;
                    ny = ny * 1024 / len;
                }
                const int64_t nz = isqrt(1024 * 1024 - nx * nx - ny * ny);
                const int64_t dot = std::max<int64_t>(0, (nx * lx + ny * ly + nz * lz) / 1024);
                const int64_t gloss = dot > 900 ? (dot - 900) * 3 : 0;
                const int64_t light = 110 + dot * 740 / 1024 + gloss;
                const int level = static_cast<int>(std::min<int64_t>(light, 1023) * kShades / 1024);
                s.set(x, y, shade(kBallRed, level),
                      ballCover == kFull ? Alpha::Opaque : Alpha::Half);
            } else if (coverage(x, y, inShadow) > 0) {
                s.set(x, y, shade(kShadowBrown, 8), Alpha::Half);
            }
        }
    }
    return s;
}

// A faceted gold star with a drop shadow to the lower right.
Sprite star() {
    Sprite s(57, 55);
    const int64_t cx = 220, cy = 228;      // (27.5, 28.5)
    const int64_t outer = 208, inner = 80; // radii 26 and 10
    const int64_t shadowOffset = 24;       // 3 pixels right and down
    // Directions of the ten corners, tips first, clockwise from the top, in
    // ten-thousandths.
    static const int64_t dir[10][2] = {{0, -10000},    {5878, -8090}, {9511, -3090}, {9511, 3090},
                                       {5878, 8090},   {0, 10000},    {-5878, 8090}, {-9511, 3090},
                                       {-9511, -3090}, {-5878, -8090}};
    int64_t vx[10];
    int64_t vy[10];
    for (int k = 0; k < 10; ++k) {
        const int64_t rad = k % 2 == 0 ? outer : inner;
        vx[k] = cx + dir[k][0] * rad / 10000;
        vy[k] = cy + dir[k][1] * rad / 10000;
    }
    // The star is the ten triangles (centre, corner k, corner k+1); each is a
    // facet on one side of a ridge from the centre to a tip.
    auto facet = [&](int64_t x, int64_t y) {
        for (int k = 0; k < 10; ++k) {
            const int k1 = (k + 1) % 10;
            const int64_t ax = cx, ay = cy;
            const int64_t c0 = (vx[k] - ax) * (y - ay) - (vy[k] - ay) * (x - ax);
            const int64_t c1 = (vx[k1] - vx[k]) * (y - vy[k]) - (vy[k1] - vy[k]) * (x - vx[k]);
            const int64_t c2 = (ax - vx[k1]) * (y - vy[k1]) - (ay - vy[k1]) * (x - vx[k1]);
            if (c0 >= 0 && c1 >= 0 && c2 >= 0) {
                return k;
            }
        }
        return -1;
    };
    // Each facet leans away from its ridge: it is lit by how far that side
    // faces the light in the upper left.
    int level[10];
    for (int k = 0; k < 10; ++k) {
        const int tip = k % 2 == 0 ? k : (k + 1) % 10;
        const int side = k % 2 == 0 ? (k + 1) % 10 : k;
        int64_t px = -(vy[tip] - cy);
        int64_t py = vx[tip] - cx;
        if (px * (vx[side] - cx) + py * (vy[side] - cy) < 0) {
            px = -px;
            py = -py;
        }
        const int64_t len = isqrt(px * px + py * py);
        const int64_t dot = (px * -724 + py * -724) / len; // -1024 .. 1024
        level[k] = static_cast<int>(16 + dot * 13 / 1024);
    }
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            int cover = 0;
            int first = -1;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const int f = facet(int64_t{8} * x + 2 * i + 1, int64_t{8} * y + 2 * j + 1);
                    if (f >= 0) {
                        ++cover;
                        if (first < 0) {
                            first = f;
                        }
                    }
                }
            }
            const int centreFacet = facet(int64_t{8} * x + 4, int64_t{8} * y + 4);
            const int f = centreFacet >= 0 ? centreFacet : first;
            if (cover > 0) {
                s.set(x, y, shade(kStarGold, level[f]),
                      cover == kFull ? Alpha::Opaque : Alpha::Half);
            } else if (coverage(x, y, [&](int64_t px, int64_t py) {
                           return facet(px - shadowOffset, py - shadowOffset) >= 0;
                       }) > 0) {
                s.set(x, y, shade(kShadowBrown, 7), Alpha::Half);
            }
        }
    }
    return s;
}

// A friendly ice-blue ghost looking to the lower right, with its shadow.
Sprite ghost() {
    Sprite s(45, 53);
    auto inBody = [](int64_t x, int64_t y) {
        if (inEllipse(x, y, 180, 160, 144, 144)) { // head, (22.5, 20), radius 18
            return true;
        }
        if (x >= 36 && x < 324 && y >= 160 && y < 336) { // x 4.5 .. 40.5, y 20 .. 42
            return true;
        }
        // Four scallops along the hem, radius 4.5.
        if (y < 336) {
            return false;
        }
        for (int64_t hx = 72; hx <= 288; hx += 72) {
            if (inEllipse(x, y, hx, 336, 36, 36)) {
                return true;
            }
        }
        return false;
    };
    auto inShadow = [](int64_t x, int64_t y) { return inEllipse(x, y, 180, 402, 120, 18); };
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const int cover = coverage(x, y, inBody);
            const int64_t px = int64_t{8} * x + 4;
            const int64_t py = int64_t{8} * y + 4;
            if (cover > 0) {
                uint8_t colour = 0;
                if (inEllipse(px, py, 140, 170, 20, 24) || inEllipse(px, py, 252, 170, 20, 24)) {
                    colour = shade(kPupilNavy, 6);
                } else if (inEllipse(px, py, 124, 152, 40, 48) ||
                           inEllipse(px, py, 236, 152, 40, 48)) {
                    colour = shade(kEyeWhite, py < 136 ? 31 : 26);
                } else {
                    colour = shade(kGhostIce, static_cast<int>(28 - px * 8 / 360 - py * 10 / 424));
                }
                s.set(x, y, colour, cover == kFull ? Alpha::Opaque : Alpha::Half);
            } else if (coverage(x, y, inShadow) > 0) {
                s.set(x, y, shade(kShadowNavy, 8), Alpha::Half);
            }
        }
    }
    return s;
}

// Tiles ------------------------------------------------------------------------

// Running-bond brick wall, 32 x 32; it tiles without seams.
BitmapEntry brick() {
    BitmapEntry e;
    e.name = s2b::testing::nameField("BRICK.IMG");
    e.width = 32;
    e.height = 32;
    e.pal = kWarm;
    for (int y = 0; y < 32; ++y) {
        const int course = y / 8;
        const int yy = y % 8;
        for (int x = 0; x < 32; ++x) {
            const int u = (x + (course % 2) * 8) % 32;
            const int xx = u % 16;
            const int noise = static_cast<int>(hash(x, y) % 3) - 1;
            if (yy == 7 || xx == 15) {
                e.pixels.push_back(shade(kMortar, 20 + noise));
                continue;
            }
            int level = 14 + static_cast<int>(hash(course, u / 16) % 5) + noise;
            if (yy == 0 || xx == 0) {
                level += 6;
            } else if (yy == 6 || xx == 14) {
                level -= 6;
            }
            e.pixels.push_back(shade(kBrickRed, level));
        }
    }
    return e;
}

// A bevelled blue checkerboard of 8 x 8 squares, 32 x 32.
BitmapEntry checker() {
    BitmapEntry e;
    e.name = s2b::testing::nameField("CHECKER.IMG");
    e.width = 32;
    e.height = 32;
    e.pal = kCool;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const int xx = x % 8;
            const int yy = y % 8;
            int level = (x / 8 + y / 8) % 2 == 0 ? 24 : 9;
            if (xx == 0 || yy == 0) {
                level += 5;
            } else if (xx == 7 || yy == 7) {
                level -= 5;
            }
            e.pixels.push_back(shade(kTileBlue, level));
        }
    }
    return e;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT\n");
        return 2;
    }
    Archive a;
    a.palettes = {warmPalette(), coolPalette()};
    a.entries = {rleEntry("BALL.RLE", ball(), kWarm), rleEntry("STAR.RLE", star(), kWarm),
                 rleEntry("GHOST.RLE", ghost(), kCool), brick(), checker()};
    const Bytes bytes = s2b::testing::build(a);

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
