#include "remap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace s2b {

namespace {

constexpr int kCellBits = 3;                    // 8 levels a cell side
constexpr int kCellsPerSide = 256 >> kCellBits; // 32
constexpr size_t kCellCount = size_t{kCellsPerSide} * kCellsPerSide * kCellsPerSide;
constexpr size_t kKeptColours = size_t{1} << 24;
// Images of fewer pixels search each colour anew: the table of found
// colours would cost more than it saves.
constexpr size_t kKeptFrom = 256 * 256;
constexpr int kLinearSteps = 65535; // linear light to sRGB, in steps of 1/65535
// What a pixel's colour with the error it was given may reach, in linear
// light: half beyond black and white, so that an error larger than the
// step it came from is carried on (a clamp to [0, 1] would drop it), yet a
// colour the palette cannot reach does not pile up error without end.
constexpr float kLeast = -0.5f;
constexpr float kMost = 1.5f;

float srgbToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linearToSrgb(float v) {
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

struct Tables {
    std::array<float, 256> linear{}; // sRGB level to linear light
    std::vector<uint8_t> level;      // linear light (by kLinearSteps) to sRGB level
    Tables() : level(kLinearSteps + 1) {
        for (int i = 0; i < 256; ++i) {
            linear[static_cast<size_t>(i)] = srgbToLinear(static_cast<float>(i) / 255.0f);
        }
        for (int i = 0; i <= kLinearSteps; ++i) {
            const float s = linearToSrgb(static_cast<float>(i) / kLinearSteps);
            level[static_cast<size_t>(i)] =
                static_cast<uint8_t>(std::lround(std::clamp(s, 0.0f, 1.0f) * 255.0f));
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// The cube root, the same on every machine and thread: a first guess from
// the exponent bits (within 4 %), then one step of Halley's method (within
// 1e-4 of the root: far below any difference of colour that shows).
float cubeRoot(float x) {
    if (x <= 0.0f) {
        return 0.0f;
    }
    uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    bits = bits / 3 + 709921077u;
    float y = 0;
    std::memcpy(&y, &bits, sizeof y);
    const float y3 = y * y * y;
    return y * (y3 + 2.0f * x) / (2.0f * y3 + x);
}

// Linear sRGB to LMS, and cube-rooted LMS to Oklab (Björn Ottosson's
// matrices).
struct Lms {
    float l = 0;
    float m = 0;
    float s = 0;
};

Lms toLms(float r, float g, float b) {
    return {0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b,
            0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b,
            0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b};
}

Oklab fromRootLms(float l, float m, float s) {
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

constexpr float kRootSlack = 1e-3f;

// An interval of one Oklab axis: w1 l + w2 m + w3 s over l, m, s in their
// intervals.
struct Span {
    float lo = 0;
    float hi = 0;
};

Span spanOf(float w1, float w2, float w3, const Lms& lo, const Lms& hi) {
    Span r;
    const float w[3] = {w1, w2, w3};
    const float los[3] = {lo.l, lo.m, lo.s};
    const float his[3] = {hi.l, hi.m, hi.s};
    for (int i = 0; i < 3; ++i) {
        r.lo += w[i] * (w[i] >= 0 ? los[i] : his[i]);
        r.hi += w[i] * (w[i] >= 0 ? his[i] : los[i]);
    }
    // The cube root above is exact to about 1e-4, not in every step
    // monotonic: the box grows by more than that.
    r.lo -= kRootSlack;
    r.hi += kRootSlack;
    return r;
}

// The least and the largest squared distance from p to a box.
void boxDistances(const Oklab& p, const Span box[3], float& least, float& largest) {
    const float v[3] = {p.L, p.a, p.b};
    least = 0;
    largest = 0;
    for (int i = 0; i < 3; ++i) {
        const float below = box[i].lo - v[i];
        const float above = v[i] - box[i].hi;
        const float out = std::max({below, above, 0.0f});
        least += out * out;
        const float far = std::max(std::abs(v[i] - box[i].lo), std::abs(v[i] - box[i].hi));
        largest += far * far;
    }
}

size_t cellOf(const Rgb8& c) {
    return (size_t{c.red} >> kCellBits) * kCellsPerSide * kCellsPerSide +
           (size_t{c.green} >> kCellBits) * kCellsPerSide + (size_t{c.blue} >> kCellBits);
}

} // namespace

namespace {

Oklab oklabOfLinear(float r, float g, float b) {
    const Lms lms = toLms(r, g, b);
    return fromRootLms(cubeRoot(lms.l), cubeRoot(lms.m), cubeRoot(lms.s));
}

} // namespace

Oklab toOklab(const Rgb8& c) {
    const Tables& t = tables();
    return oklabOfLinear(t.linear[c.red], t.linear[c.green], t.linear[c.blue]);
}

float oklabSquaredDistance(const Oklab& x, const Oklab& y) {
    const float dl = x.L - y.L;
    const float da = x.a - y.a;
    const float db = x.b - y.b;
    return dl * dl + da * da + db * db;
}

float oklabDistance(const Oklab& x, const Oklab& y) {
    return std::sqrt(oklabSquaredDistance(x, y));
}

uint8_t maskLevel(uint8_t alpha, const AlphaCut& cut) {
    if (alpha < cut.low) {
        return 0x00;
    }
    return alpha >= cut.high ? 0xFF : 0x80;
}

Rgb8 overBackground(const Rgb8& c, uint8_t alpha, const Rgb8& background) {
    const auto blend = [alpha](uint8_t f, uint8_t b) {
        return static_cast<uint8_t>((f * alpha + b * (255 - alpha) + 127) / 255);
    };
    return {blend(c.red, background.red), blend(c.green, background.green),
            blend(c.blue, background.blue)};
}

RemapPalette::RemapPalette(const std::array<Rgb8, 256>& colours,
                           const std::array<bool, 256>& usable)
    : colours_(colours) {
    std::vector<uint8_t> indices;
    for (size_t i = 0; i < 256; ++i) {
        lab_[i] = toOklab(colours[i]);
        if (usable[i]) {
            indices.push_back(static_cast<uint8_t>(i));
        }
    }
    usableCount_ = static_cast<int>(indices.size());
    cellStart_.assign(kCellCount + 1, 0);
    if (indices.empty()) {
        return;
    }
    const Tables& t = tables();
    const int last = (1 << kCellBits) - 1;
    std::vector<float> least(indices.size());
    for (size_t cell = 0; cell < kCellCount; ++cell) {
        const int r = static_cast<int>(cell / (kCellsPerSide * kCellsPerSide)) << kCellBits;
        const int g = static_cast<int>(cell / kCellsPerSide % kCellsPerSide) << kCellBits;
        const int b = static_cast<int>(cell % kCellsPerSide) << kCellBits;
        // LMS grows with each component, and so does its cube root: the
        // cell's corners bound them, and they bound L, a and b.
        const Lms lo = toLms(t.linear[static_cast<size_t>(r)], t.linear[static_cast<size_t>(g)],
                             t.linear[static_cast<size_t>(b)]);
        const Lms hi =
            toLms(t.linear[static_cast<size_t>(r + last)], t.linear[static_cast<size_t>(g + last)],
                  t.linear[static_cast<size_t>(b + last)]);
        const Lms rootLo{cubeRoot(lo.l), cubeRoot(lo.m), cubeRoot(lo.s)};
        const Lms rootHi{cubeRoot(hi.l), cubeRoot(hi.m), cubeRoot(hi.s)};
        const Span box[3] = {spanOf(0.2104542553f, 0.7936177850f, -0.0040720468f, rootLo, rootHi),
                             spanOf(1.9779984951f, -2.4285922050f, 0.4505937099f, rootLo, rootHi),
                             spanOf(0.0259040371f, 0.7827717662f, -0.8086757660f, rootLo, rootHi)};
        float best = std::numeric_limits<float>::max();
        for (size_t k = 0; k < indices.size(); ++k) {
            float largest = 0;
            boxDistances(lab_[indices[k]], box, least[k], largest);
            best = std::min(best, largest);
        }
        // A margin for rounding: a candidate too many costs a comparison, one
        // too few a wrong answer.
        const float bound = best * 1.001f + 1e-6f;
        for (size_t k = 0; k < indices.size(); ++k) {
            if (least[k] <= bound) {
                candidates_.push_back(indices[k]);
            }
        }
        cellStart_[cell + 1] = static_cast<uint32_t>(candidates_.size());
    }
}

uint8_t RemapPalette::search(const Rgb8& c, const Oklab& lab) const {
    const size_t cell = cellOf(c);
    uint8_t best = 0;
    float bestDistance = std::numeric_limits<float>::max();
    for (uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
        const uint8_t i = candidates_[k];
        const float d = oklabSquaredDistance(lab, lab_[i]);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

uint8_t RemapPalette::nearest(const Rgb8& c) const {
    return search(c, toOklab(c));
}

void RemapPalette::keepFound() const {
    std::call_once(keptOnce_, [this] { kept_.reset(new std::atomic<uint16_t>[kKeptColours]()); });
}

uint8_t RemapPalette::nearestKept(const Rgb8& c) const {
    const size_t cell = cellOf(c);
    if (cellStart_[cell + 1] - cellStart_[cell] == 1) {
        return candidates_[cellStart_[cell]]; // the one colour near this cell
    }
    std::atomic<uint16_t>& slot = kept_[packedColour(c)];
    const uint16_t known = slot.load(std::memory_order_relaxed);
    if (known != 0) {
        return static_cast<uint8_t>(known - 1);
    }
    const uint8_t i = nearest(c);
    slot.store(static_cast<uint16_t>(i + 1), std::memory_order_relaxed);
    return i;
}

namespace {

struct Linear {
    float r = 0;
    float g = 0;
    float b = 0;
};

Linear linearOf(const Tables& t, const Rgb8& c) {
    return {t.linear[c.red], t.linear[c.green], t.linear[c.blue]};
}

uint8_t levelOf(const Tables& t, float v) {
    const float clamped = std::clamp(v, 0.0f, 1.0f);
    return t.level[static_cast<size_t>(clamped * kLinearSteps + 0.5f)];
}

class Remapper {
  public:
    Remapper(const uint32_t* colours, size_t width, size_t height, const RemapPalette& palette,
             uint8_t* indices)
        : colours_(colours), width_(width), height_(height), palette_(palette), indices_(indices),
          kept_(width * height >= kKeptFrom) {
        if (kept_) {
            palette.keepFound();
        }
        for (size_t i = 0; i < shown_.size(); ++i) {
            shown_[i] = linearOf(t_, palette.colour(static_cast<uint8_t>(i)));
        }
    }

    RemapStats nearest() {
        for (size_t i = 0; i < width_ * height_; ++i) {
            if (colours_[i] != kKeepPixel) {
                const Rgb8 c = unpackedColour(colours_[i]);
                put(i, linearOf(t_, c), find(c));
            }
        }
        return stats_;
    }

    RemapStats dither() {
        // Errors of this row and the next, one pixel of margin each side.
        std::vector<Linear> here(width_ + 2);
        std::vector<Linear> below(width_ + 2);
        for (size_t y = 0; y < height_; ++y) {
            const bool forward = y % 2 == 0;
            std::fill(below.begin(), below.end(), Linear{});
            for (size_t n = 0; n < width_; ++n) {
                const size_t x = forward ? n : width_ - 1 - n;
                const size_t i = y * width_ + x;
                if (colours_[i] == kKeepPixel) {
                    continue;
                }
                const Rgb8 c = unpackedColour(colours_[i]);
                const Linear own = linearOf(t_, c);
                const Linear& e = here[x + 1];
                const Linear want{std::clamp(own.r + e.r, kLeast, kMost),
                                  std::clamp(own.g + e.g, kLeast, kMost),
                                  std::clamp(own.b + e.b, kLeast, kMost)};
                const uint8_t got =
                    find(Rgb8{levelOf(t_, want.r), levelOf(t_, want.g), levelOf(t_, want.b)});
                put(i, own, got);
                const Linear& shown = shown_[got];
                spread(x, y, forward, Linear{want.r - shown.r, want.g - shown.g, want.b - shown.b},
                       here, below);
            }
            std::swap(here, below);
        }
        return stats_;
    }

  private:
    uint8_t find(const Rgb8& c) const {
        return kept_ ? palette_.nearestKept(c) : palette_.nearest(c);
    }

    // own: the pixel's colour in linear light.
    void put(size_t i, const Linear& own, uint8_t got) {
        indices_[i] = got;
        const float d = oklabDistance(oklabOfLinear(own.r, own.g, own.b), palette_.lab(got));
        ++stats_.pixels;
        stats_.total += d;
        stats_.largest = std::max(stats_.largest, d);
    }

    bool remapped(size_t x, size_t y) const {
        return x < width_ && y < height_ && colours_[y * width_ + x] != kKeepPixel;
    }

    // Floyd-Steinberg's weights over the neighbours that are remapped.
    void spread(size_t x, size_t y, bool forward, const Linear& e, std::vector<Linear>& here,
                std::vector<Linear>& below) const {
        const size_t ahead = forward ? x + 1 : x - 1; // wraps to a huge value at x = 0
        const size_t behind = forward ? x - 1 : x + 1;
        struct Target {
            Linear* at;
            float weight;
        };
        Target targets[4];
        int n = 0;
        float total = 0;
        const auto add = [&](size_t tx, size_t ty, std::vector<Linear>& row, float weight) {
            if (remapped(tx, ty)) {
                targets[n++] = Target{&row[tx + 1], weight};
                total += weight;
            }
        };
        add(ahead, y, here, 7.0f);
        add(behind, y + 1, below, 3.0f);
        add(x, y + 1, below, 5.0f);
        add(ahead, y + 1, below, 1.0f);
        const float scale = n > 0 ? 1.0f / total : 0.0f;
        for (int k = 0; k < n; ++k) {
            const float w = targets[k].weight * scale;
            targets[k].at->r += e.r * w;
            targets[k].at->g += e.g * w;
            targets[k].at->b += e.b * w;
        }
    }

    const Tables& t_ = tables();
    const uint32_t* colours_;
    size_t width_;
    size_t height_;
    const RemapPalette& palette_;
    uint8_t* indices_;
    bool kept_;
    std::array<Linear, 256> shown_; // each palette colour in linear light
    RemapStats stats_;
};

} // namespace

RemapStats remapPixels(const uint32_t* colours, size_t width, size_t height,
                       const RemapPalette& palette, RemapMethod method, uint8_t* indices) {
    Remapper r(colours, width, height, palette, indices);
    return method == RemapMethod::Dither ? r.dither() : r.nearest();
}

double remapError(const std::vector<std::pair<uint32_t, uint64_t>>& histogram,
                  const RemapPalette& palette) {
    double total = 0;
    for (const auto& [rgb, count] : histogram) {
        const Rgb8 c = unpackedColour(rgb);
        bool held = false;
        for (int i = 0; i < 256 && !held; ++i) {
            held = palette.colour(static_cast<uint8_t>(i)) == c;
        }
        if (!held) {
            total += static_cast<double>(count) *
                     oklabDistance(toOklab(c), palette.lab(palette.nearest(c)));
        }
    }
    return total;
}

} // namespace s2b
