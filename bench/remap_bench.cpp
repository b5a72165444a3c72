// The remap benchmark (pack --remap).
//
// 1. Speed: a 4096 x 4096 truecolour picture (soft shapes with grain, about
//    a million colours) mapped onto a 256-colour palette on one core:
//    the palette's search cells made, then nearest and dither, best of N.
// 2. Quality: on a smooth gradient and on the photo-like picture (512 x
//    512), the mean colour of each 8 x 8 block after the remap against the
//    input's (Oklab distance of the block means, in linear light, 100 from
//    black to white): nearest, dither, and ImageMagick's `convert IN
//    -dither FloydSteinberg -remap PALETTE.png OUT` on the same picture
//    (where `convert` is on the PATH).
//
// Usage: spritearc_remap_bench TMPDIR [--runs=N]
#include "png.hpp"
#include "png_read.hpp"
#include "remap.hpp"
#include "remap_quality.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace s2b;
using s2b::testing::blockError;
using s2b::testing::photoLike;

namespace {

// Reads the steady clock, which a change of the system time does not move, so a span measured
// across such a change still holds.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A game's palette, as the archive stores it: a 6 x 7 x 6 colour cube and
// 4 greys, in RGB565 levels.
std::array<Rgb8, 256> gamePalette() {
    // The cube fills 6 x 7 x 6 = 252 slots, 0 to 251, with blue running fastest, and the greys
    // take 252 to 255. A change to the number of levels moves that border, and the grey loop's 252
    // has to move with it.
    std::array<Rgb8, 256> p{};
    size_t i = 0;
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 7; ++g) {
            for (int b = 0; b < 6; ++b) {
                // Red and blue step by 51 (0, 51, ... 255); green has seven levels, so g * 255 / 6
                // gives 0, 42, 85, 127, 170, 212, 255. Both scales reach 255 exactly, and
                // nearestStorable then moves the colour to one the archive can hold.
                p[i++] = nearestStorable(Rgb8{static_cast<uint8_t>(r * 51),
                                              static_cast<uint8_t>(g * 255 / 6),
                                              static_cast<uint8_t>(b * 51)});
            }
        }
    }
    for (; i < 256; ++i) {
        // i - 252 is unsigned, so the loop must not start below 252. The four greys are 40, 80,
        // 120 and 160 before rounding; black and white are already corners of the cube.
        const uint8_t v = static_cast<uint8_t>(40 + 40 * (i - 252));
        p[i] = nearestStorable(Rgb8{v, v, v});
    }
    return p;
}

// Red grows with x, green grows with y, and blue falls from 200 to 50 along x. Both sides must be
// at least 2, since the divisors are w - 1 and h - 1. With w = 512, x = 256 gives red 256 * 255 /
// 511 = 127 and blue 200 - 75 = 125.
std::vector<uint32_t> gradient(size_t w, size_t h) {
    std::vector<uint32_t> px(w * h);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            px[y * w + x] = packedColour(Rgb8{static_cast<uint8_t>(x * 255 / (w - 1)),
                                              static_cast<uint8_t>(y * 255 / (h - 1)),
                                              static_cast<uint8_t>(200 - x * 150 / (w - 1))});
        }
    }
    return px;
}

// Remaps to indices, then looks them up again, so that the result can be compared with the input
// colour for colour. The colours must be the array the palette was made from, or an index would
// stand for another colour.
std::vector<uint32_t> remapped(const std::vector<uint32_t>& in, size_t w, size_t h,
                               const RemapPalette& palette, const std::array<Rgb8, 256>& colours,
                               RemapMethod method) {
    std::vector<uint8_t> indices(in.size());
    remapPixels(in.data(), w, h, palette, method, indices.data());
    std::vector<uint32_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out[i] = packedColour(colours[indices[i]]);
    }
    return out;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A file that did not open also gives false here, because writing to it leaves the stream in a
    // failed state.
    return static_cast<bool>(f);
}

std::vector<uint8_t> rgbaOf(const std::vector<uint32_t>& px) {
    std::vector<uint8_t> rgba;
    rgba.reserve(4 * px.size());
    for (const uint32_t c : px) {
        const Rgb8 k = unpackedColour(c);
        // Alpha is fixed at 255, so the pictures given to ImageMagick are fully opaque and only
        // their colours count.
        rgba.insert(rgba.end(), {k.red, k.green, k.blue, 255});
    }
    return rgba;
}

// ImageMagick's Floyd-Steinberg remap of the picture; empty where it does
// not run.
std::vector<uint32_t> imageMagick(const std::vector<uint32_t>& in, size_t w, size_t h,
                                  const std::array<Rgb8, 256>& colours, const std::string& dir) {
    const std::string inPath = dir + "/remap_bench_in.png";
    const std::string palPath = dir + "/remap_bench_palette.png";
    const std::string outPath = dir + "/remap_bench_out.png";
    std::vector<uint32_t> pal(colours.size());
    std::transform(colours.begin(), colours.end(), pal.begin(), packedColour);
    if (!writeFile(inPath,
                   encodeRgbaPng(static_cast<uint32_t>(w), static_cast<uint32_t>(h), rgbaOf(in), 1)
                       .bytes) ||
        !writeFile(palPath, encodeRgbaPng(256, 1, rgbaOf(pal), 1).bytes)) {
        return {};
    }
    // A remapped picture has at most 256 colours, which ImageMagick could store as an indexed PNG.
    // The PNG32: prefix forces four channels, as the reading loop below needs.
    const std::string command = "convert '" + inPath + "' -dither FloydSteinberg -remap '" +
                                palPath + "' -depth 8 'PNG32:" + outPath + "' 2>/dev/null";
    std::vector<uint32_t> out;
    if (std::system(command.c_str()) == 0) {
        std::ifstream f(outPath, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f),
                                         std::istreambuf_iterator<char>()};
        const PngImage im = decodePng(bytes.data(), bytes.size(), 1 << 16);
        // The loop steps four bytes a pixel over w * h pixels, so an indexed picture or one of
        // another size is left out and the result stays empty.
        if (im.ok() && !im.indexed && im.width == w && im.height == h) {
            for (size_t i = 0; i < w * h; ++i) {
                out.push_back(packedColour(
                    Rgb8{im.pixels[4 * i], im.pixels[4 * i + 1], im.pixels[4 * i + 2]}));
            }
        }
    }
    std::remove(inPath.c_str());
    std::remove(palPath.c_str());
    std::remove(outPath.c_str());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: spritearc_remap_bench TMPDIR [--runs=N]\n");
        return 2;
    }
    const std::string dir = argv[1];
    int runs = 3;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            // atoi gives 0 for text that is no number, and max turns that into one run. With no
            // run at all, the times printed would be their starting value of 1e9.
            runs = std::max(1, std::atoi(a.c_str() + 7));
        }
    }
    const std::array<Rgb8, 256> colours = gamePalette();
    std::array<bool, 256> usable;
    usable.fill(true);

    std::printf("remap: speed on one core, 4096 x 4096 photo-like picture, best of %d\n", runs);
    const size_t side = 4096;
    const std::vector<uint32_t> big = photoLike(side, side, 1);
    // Allocated and filled before the clock starts, so the timed spans do not include it. Both
    // methods write over the same buffer.
    std::vector<uint8_t> indices(big.size());
    double make = 1e9;
    double nearest = 1e9;
    double dither = 1e9;
    for (int r = 0; r < runs; ++r) {
        auto t = std::chrono::steady_clock::now();
        // Made anew in each run, so that nearest does not profit from colours found in an earlier
        // run.
        const RemapPalette palette(colours, usable);
        make = std::min(make, seconds(t));
        t = std::chrono::steady_clock::now();
        remapPixels(big.data(), side, side, palette, RemapMethod::Nearest, indices.data());
        nearest = std::min(nearest, seconds(t));
        const RemapPalette fresh(colours, usable); // its table of found colours empty again
        // The clock restarts after the fresh palette is made, which keeps its making out of the
        // dither time.
        t = std::chrono::steady_clock::now();
        remapPixels(big.data(), side, side, fresh, RemapMethod::Dither, indices.data());
        dither = std::min(dither, seconds(t));
    }
    std::printf("  palette's search cells   %.3f s\n", make);
    std::printf("  nearest                  %.3f s\n", nearest);
    std::printf("  dither                   %.3f s\n", dither);

    std::printf("remap: quality, mean Oklab distance of 8 x 8 block means (100 = black to "
                "white)\n");
    std::printf("  %-12s %9s %9s %12s\n", "picture", "nearest", "dither", "ImageMagick");
    // Nothing is timed from here on, so one palette can serve both pictures and both methods.
    const RemapPalette palette(colours, usable);
    // w and h must match the size given to the generator, as the pixels are a flat array. The
    // sides are multiples of 8, so whole blocks cover the picture: 64 x 32 of them for the
    // gradient.
    const struct {
        const char* name;
        std::vector<uint32_t> px;
        size_t w;
        size_t h;
    } pictures[] = {{"gradient", gradient(512, 256), 512, 256},
                    {"photo-like", photoLike(512, 512, 2), 512, 512}};
    for (const auto& p : pictures) {
        const double n = blockError(
            p.px, remapped(p.px, p.w, p.h, palette, colours, RemapMethod::Nearest), p.w, p.h);
        const double d = blockError(
            p.px, remapped(p.px, p.w, p.h, palette, colours, RemapMethod::Dither), p.w, p.h);
        const std::vector<uint32_t> im = imageMagick(p.px, p.w, p.h, colours, dir);
        // A successful conversion returns w * h colours, so an empty result can only mean that
        // there is nothing to compare, and a dash takes the place of the number.
        if (im.empty()) {
            std::printf("  %-12s %9.3f %9.3f %12s\n", p.name, n, d, "-");
        } else {
            std::printf("  %-12s %9.3f %9.3f %12.3f\n", p.name, n, d,
                        blockError(p.px, im, p.w, p.h));
        }
    }
    return 0;
}
