// Remapping new art onto an archive's palettes: the nearest colour in
// Oklab against a search over every colour, error diffusion that stays
// among the remapped pixels, alpha onto the mask levels, and pack --remap,
// "palette": "auto" and pack --new through the command, read back by
// unpack and sprite2bmp.
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "memory_fs.hpp"
#include "pack.hpp"
#include "palette_files.hpp"
#include "png.hpp"
#include "remap.hpp"
#include "remap_quality.hpp"
#include "rgba.hpp"
#include "spritearc_run.hpp"
#include "unpacked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace s2b {
namespace {

using namespace s2b::testing;

// With no index reserved, the tests that use this depend on the colours and the lowest-index rule
// alone.
std::array<bool, 256> allUsable() {
    std::array<bool, 256> u;
    u.fill(true);
    return u;
}

// The lowest usable index at the least distance, by looking at every one.
uint8_t nearestByHand(const std::array<Rgb8, 256>& colours, const std::array<bool, 256>& usable,
                      const Rgb8& c) {
    const Oklab lab = toOklab(c);
    // -1 means nothing found yet, so the first usable index is taken whatever its distance. After
    // that the strict comparison keeps the lower index on a tie. With no usable index at all the
    // cast below would turn -1 into 255, so the caller must leave at least one usable.
    int best = -1;
    float bestDistance = 0;
    for (int i = 0; i < 256; ++i) {
        const float d = oklabDistance(lab, toOklab(colours[static_cast<size_t>(i)]));
        if (usable[static_cast<size_t>(i)] && (best < 0 || d < bestDistance)) {
            best = i;
            bestDistance = d;
        }
    }
    return static_cast<uint8_t>(best);
}

Rgb8 randomColour(std::mt19937& rng) {
    // The members are drawn inside braces, which C++ evaluates left to right, so red, green and
    // blue come from the generator in that order. How the distribution maps the generator's
    // numbers is up to the standard library, so the tests must hold for whatever colours come out.
    std::uniform_int_distribution<int> byte(0, 255);
    return Rgb8{static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)),
                static_cast<uint8_t>(byte(rng))};
}

// Palettes of every kind: random, few colours repeated, a grey ramp, and
// each with some indices reserved.
struct RandomPalette {
    std::array<Rgb8, 256> colours{};
    std::array<bool, 256> usable{};
};

// The generator is shared by reference, so kinds 0, 3 and 6 all take the first case yet get
// different colours, and the grey ramps differ in which indices are reserved.
RandomPalette randomPalette(std::mt19937& rng, int kind) {
    RandomPalette p;
    for (size_t i = 0; i < 256; ++i) {
        switch (kind % 3) {
        case 0:
            p.colours[i] = randomColour(rng);
            break;
        case 1: // eight colours over and over: ties everywhere
            // Later indices copy from the first eight, which are already filled because i rises:
            // index 19 copies index 3.
            p.colours[i] = i < 8 ? randomColour(rng) : p.colours[i % 8];
            break;
        default:
            p.colours[i] =
                Rgb8{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
        }
        // A draw of 0 out of 0 to 3 reserves the index, about one in four. Among repeated colours
        // this often reserves the lowest copy, and then the answer must move to the next usable
        // one: with 3 reserved, that is 11.
        p.usable[i] = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    }
    return p;
}

TEST(RemapNearest, EveryAnswerIsAColourAtLeastDistanceNeverReservedTheLowestOfEquals) {
    std::mt19937 rng(20240);
    for (int kind = 0; kind < 9; ++kind) {
        const RandomPalette p = randomPalette(rng, kind);
        const RemapPalette palette(p.colours, p.usable);
        // Called before the first lookup. The loop below asks for each colour through nearest and
        // then again through nearestKept, and the two must agree.
        palette.keepFound();
        for (int n = 0; n < 3000; ++n) {
            const Rgb8 c = randomColour(rng);
            const uint8_t got = palette.nearest(c);
            ASSERT_EQ(got, nearestByHand(p.colours, p.usable, c))
                << "palette kind " << kind << ", colour " << int(c.red) << " " << int(c.green)
                << " " << int(c.blue);
            ASSERT_EQ(palette.nearestKept(c), got);
        }
        // Dithered, every remapped pixel gets a usable index, the others
        // keep theirs.
        std::vector<uint32_t> colours(40 * 30);
        // The 7 marks a pixel that has not been written, so the check after dithering can tell
        // that the kept ones were left alone.
        std::vector<uint8_t> indices(colours.size(), 7);
        for (size_t i = 0; i < colours.size(); ++i) {
            // One pixel in five is kept, 240 of the 1200. As the width of 40 is a multiple of 5,
            // they form whole columns (0, 5, 10 and so on), so the dithering keeps meeting pixels
            // it may not write.
            colours[i] = i % 5 == 0 ? kKeepPixel : packedColour(randomColour(rng));
        }
        remapPixels(colours.data(), 40, 30, palette, RemapMethod::Dither, indices.data());
        for (size_t i = 0; i < colours.size(); ++i) {
            // A kept pixel must still hold the 7. The others are held only to being usable, since
            // with error spread into them their index need not be the nearest to their own colour.
            ASSERT_TRUE(colours[i] == kKeepPixel ? indices[i] == 7 : p.usable[indices[i]]) << i;
        }
    }
}

TEST(RemapNearest, MidGreyGoesToWhiteWherePlainRgbWouldPickBlack) {
    // (110, 110, 110) is 190 from black and 251 from white in RGB, but a
    // grey of lightness 0.54 to the eye: nearer white.
    std::array<Rgb8, 256> colours;
    colours.fill(Rgb8{0, 0, 0});
    colours[1] = Rgb8{255, 255, 255};
    const RemapPalette palette(colours, allUsable());
    EXPECT_EQ(palette.nearest(Rgb8{110, 110, 110}), 1);
    // For a grey the Oklab lightness is the cube root of its linear light. Grey 90 has about
    // 0.102, which gives 0.47, just below the halfway 0.5, so it goes to black. With 110 at 0.54
    // the two greys lie on either side of the switch.
    EXPECT_EQ(palette.nearest(Rgb8{90, 90, 90}), 0);
    // Black is at indices 0 and 2 to 255: the lowest wins.
    EXPECT_EQ(palette.nearest(Rgb8{20, 20, 20}), 0);
}

// The expected cuts are written as plain numbers beside the AlphaCut under test, so the
// default-constructed one is held to 64 and 192.
struct AlphaCase {
    const char* name;
    AlphaCut cut;
    int firstHalf; // the lowest alpha that is half-transparent
    int firstOpaque;
};

class AlphaLevels : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(AlphaLevels, ARampFallsOntoTheThreeLevelsAtTheCuts) {
    const AlphaCase& c = GetParam();
    for (int a = 0; a < 256; ++a) {
        // Opaque is asked first, so when both cuts are equal the middle level disappears: at 128
        // and 128, alpha 127 gives 0x00 and 128 gives 0xFF.
        const uint8_t want = a >= c.firstOpaque ? 0xFF : a >= c.firstHalf ? 0x80 : 0x00;
        EXPECT_EQ(maskLevel(static_cast<uint8_t>(a), c.cut), want) << "alpha " << a;
    }
}

// The widest cuts leave only alpha 0 transparent and only 255 opaque. The equal cuts check that no
// half-transparent level slips in between.
INSTANTIATE_TEST_SUITE_P(Cuts, AlphaLevels,
                         ::testing::Values(AlphaCase{"default", AlphaCut{}, 64, 192},
                                           AlphaCase{"widest_half", AlphaCut{1, 255}, 1, 255},
                                           AlphaCase{"no_half", AlphaCut{128, 128}, 128, 128}),
                         [](const auto& p) { return caseName(p.param.name); });

TEST(RemapDither, TheErrorStaysAmongTheRemappedPixels) {
    // Grey 110 between kept pixels on a checkerboard, onto black and white:
    // each remapped pixel's neighbours ahead and below are kept, so its
    // error goes whole to the two diagonal ones, and the share of white
    // comes out as grey 110's light (0.156). (Nearest alone gives white.)
    std::array<Rgb8, 256> colours;
    colours.fill(Rgb8{0, 0, 0});
    colours[1] = Rgb8{255, 255, 255};
    const RemapPalette palette(colours, allUsable());
    const size_t side = 64;
    std::vector<uint32_t> grey(side * side);
    for (size_t i = 0; i < grey.size(); ++i) {
        // Row plus column is even on half the board, so 2048 of the 4096 pixels are grey and no
        // two of them touch along an edge.
        grey[i] = (i / side + i % side) % 2 == 0 ? packedColour(Rgb8{110, 110, 110}) : kKeepPixel;
    }
    // The 9 shows whether a kept pixel was written. Index 9 is black here too, but the lowest
    // black is 0, so a remapped pixel gets 0 or 1 and not 9.
    std::vector<uint8_t> out(grey.size(), 9);
    remapPixels(grey.data(), side, side, palette, RemapMethod::Dither, out.data());
    size_t white = 0;
    for (size_t i = 0; i < grey.size(); ++i) {
        if (grey[i] == kKeepPixel) {
            ASSERT_EQ(out[i], 9) << "a kept pixel, " << i;
        } else {
            white += out[i] == 1;
        }
    }
    // The share is taken over the 2048 grey pixels. The tolerance of 0.03 is about 61 of them,
    // room for error lost at the borders and for the last pixels' rounding. Nearest alone would
    // give a share of 1.
    EXPECT_NEAR(static_cast<double>(white) / (grey.size() / 2), 0.156, 0.03);
}

// The mean colour of 8 x 8 blocks in linear light, against the input's: the
// mean Oklab distance between the input's block means and the remapped ones.
double blockError(const std::vector<uint32_t>& in, const std::vector<uint8_t>& out, size_t w,
                  size_t h, const std::array<Rgb8, 256>& palette) {
    // The helper compares two pictures of packed colours, so the indices are first turned back
    // into the colours they stand for.
    std::vector<uint32_t> mapped(out.size());
    std::transform(out.begin(), out.end(), mapped.begin(),
                   [&](uint8_t i) { return packedColour(palette[i]); });
    // Inside s2b the name testing finds s2b::testing before GoogleTest's namespace, which is why
    // the latter is written ::testing throughout. The qualifier also picks the shared helper over
    // this function of the same name.
    return testing::blockError(in, mapped, w, h) / 100;
}

TEST(RemapDither, BlocksKeepTheirMeanColourBetterThanNearest) {
    // 16 levels of grey and a 4 x 4 x 4 colour cube, on a smooth gradient and
    // on a picture of soft shapes and grain.
    std::array<Rgb8, 256> colours{};
    // Indices 0 to 63 count through the cube with red fastest: 27 gives 27 % 4 = 3, 27 / 4 % 4 = 2
    // and 27 / 16 = 1, so the colour (255, 170, 85). From 64 on, the 16 greys repeat 12 times, and
    // the lowest copy is the one a lookup should return.
    for (size_t i = 0; i < 256; ++i) {
        const uint8_t g = static_cast<uint8_t>(17 * (i % 16));
        colours[i] = i < 64 ? Rgb8{static_cast<uint8_t>(85 * (i % 4)),
                                   static_cast<uint8_t>(85 * (i / 4 % 4)),
                                   static_cast<uint8_t>(85 * (i / 16))}
                            : Rgb8{g, g, g};
    }
    const RemapPalette palette(colours, allUsable());
    const size_t w = 128;
    const size_t h = 64;
    std::vector<uint32_t> gradient(w * h);
    // Across the width red climbs from 0 to 254 while blue falls from 255 to 1, and down the
    // height green goes from 60 to 123, so no cast to a byte wraps.
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            gradient[y * w + x] =
                packedColour(Rgb8{static_cast<uint8_t>(2 * x), static_cast<uint8_t>(60 + y),
                                  static_cast<uint8_t>(255 - 2 * x)});
        }
    }
    std::vector<uint32_t> photo = photoLike(w, h, 7);
    for (const auto* picture : {&gradient, &photo}) {
        std::vector<uint8_t> nearest(w * h);
        std::vector<uint8_t> dither(w * h);
        remapPixels(picture->data(), w, h, palette, RemapMethod::Nearest, nearest.data());
        remapPixels(picture->data(), w, h, palette, RemapMethod::Dither, dither.data());
        const double n = blockError(*picture, nearest, w, h, colours);
        const double d = blockError(*picture, dither, w, h, colours);
        // Dithering must cut the block error by more than a quarter. Since only the ratio counts,
        // the scale of blockError does not matter here. Both results are printed on failure to
        // show how far off it was.
        EXPECT_LT(d, n * 0.75) << (picture == &gradient ? "gradient" : "photo") << ": nearest " << n
                               << ", dither " << d;
    }
}

// pack --remap through the command -------------------------------------------------

// 256 different colours, so that a colour gives one index.
Palette distinctPalette(int shift) {
    // Two indices in the same block of eight share their blue, c >> 3, but differ in red, and
    // indices in different blocks differ in blue. So no two colours are equal, whatever the green.
    // The shift changes red and green only, which gives a second palette with other colours.
    Palette p;
    for (int c = 0; c < kColoursPerPalette; ++c) {
        p.colours[static_cast<size_t>(c)] =
            rgb565((c + shift) & 31, ((c + shift) * 7) & 63, (c >> 3) & 31);
    }
    return p;
}

// A sprite of 24 x 8 pixels: rows of every index, a transparent and a
// half-transparent stretch.
Bytes spriteArchive() {
    // Row y holds indices 16y to 16y + 15, so the opaque part covers 0 to 127, each once. Four
    // transparent and four half-transparent pixels fill each row up to 24.
    Archive a;
    a.palettes = {distinctPalette(0)};
    std::vector<Bytes> rows;
    for (int y = 0; y < 8; ++y) {
        Bytes px;
        for (int x = 0; x < 16; ++x) {
            px.push_back(static_cast<uint8_t>(y * 16 + x));
        }
        rows.push_back(concat({opaque(px), transparent(4), half({200, 201, 202, 203})}));
    }
    a.entries = {rleOf("HERO.RLE", 24, rows)};
    return build(a);
}

// The RLE entry's picture with its mask as alpha, as unpack --rgba writes it.
Bytes rgbaOf(const PackImage& im, const PaletteRgb& p) {
    // The palette is stored by channel, 256 reds, then 256 greens, then 256 blues, hence the
    // offsets 256 and 512. Where the mask is 0 the colour is written as black, so the index
    // beneath does not show in the file.
    Bytes rgba;
    for (size_t i = 0; i < im.picture.size(); ++i) {
        const uint8_t k = im.picture[i];
        const bool seen = im.mask[i] != 0;
        rgba.insert(rgba.end(), {seen ? p[k] : uint8_t{0}, seen ? p[256 + k] : uint8_t{0},
                                 seen ? p[512 + k] : uint8_t{0}, im.mask[i]});
    }
    return rgba;
}

// Only the width and height come from the picture; rgba must hold four bytes for each of its
// pixels.
void putRgbaFile(MemoryFileSystem& fs, const std::string& path, const PackImage& im,
                 const Bytes& rgba) {
    fs.files[path] =
        encodeRgbaPng(static_cast<uint32_t>(im.width), static_cast<uint32_t>(im.height), rgba, 1)
            .bytes;
}

struct EditCase {
    const char* name;
    const char* method;
    int edited; // pixels given a colour the palette lacks
};

class PackRemapEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(PackRemapEdit, ChangesTheEditedPixelsAndNothingElse) {
    const EditCase& c = GetParam();
    const Bytes original = spriteArchive();
    Unpacked u = unpackInMemory(original);
    const PaletteRgb pal = manifestPalettes(u.manifest)[0];
    Bytes rgba = rgbaOf(u.images[0], pal);
    std::set<size_t> edited;
    for (int k = 0; k < c.edited; ++k) {
        // 13 shares no factor with 128, so the first 128 values of k give different places. The
        // next line turns a place among the 16 opaque columns into an offset in the 24-wide
        // picture: k = 3 gives 39, row 2 column 7, offset 55.
        const size_t i = static_cast<size_t>(k) * 13 % 128; // in the opaque stretch
        const size_t at = (i / 16) * 24 + i % 16;
        edited.insert(at);
        // Only red and blue change. Alpha is left as it was, so the whole mask can be compared
        // afterwards.
        rgba[4 * at + 0] ^= 0x05; // off every stored level
        rgba[4 * at + 2] ^= 0x03;
    }
    // A set would swallow a repeated place, and then the number of pixels in the expected message
    // below would not match.
    ASSERT_EQ(edited.size(), static_cast<size_t>(c.edited));
    putRgbaFile(u.fs, "d/HERO.rgba.png", u.images[0], rgba);
    const SpritearcOutput o = spritearc(
        {"pack", "--rgba", "--remap", c.method, "--base", "in.arc", "-o", "out.arc", "d"}, u.fs);
    ASSERT_EQ(o.status, 0) << o.err;
    // With nothing edited every colour is in the palette, so either method must give back the same
    // bytes and report nothing. The remaining checks are about edited pixels.
    if (c.edited == 0) {
        EXPECT_EQ(u.fs.files["out.arc"], original) << "the original's bytes";
        EXPECT_EQ(o.err, "");
        return;
    }
    EXPECT_NE(o.err.find("\"HERO.RLE\": " + std::to_string(c.edited) + " pixels remapped"),
              std::string::npos)
        << o.err;
    const Unpacked back = unpackInMemory(u.fs.files["out.arc"]);
    ASSERT_EQ(back.images[0].picture.size(), u.images[0].picture.size());
    EXPECT_EQ(back.images[0].mask, u.images[0].mask);
    for (size_t i = 0; i < u.images[0].picture.size(); ++i) {
        // The edited pixels' new indices are not pinned. The rest must keep theirs, even beside an
        // edited pixel under dithering, where spread error could otherwise push an exact colour to
        // another index.
        if (edited.count(i) == 0) {
            EXPECT_EQ(back.images[0].picture[i], u.images[0].picture[i]) << "pixel " << i;
        }
    }
    // sprite2bmp shows the same indices (its rows bottom first).
    const auto bmp = sprite2bmpFiles(u.fs.files["out.arc"]);
    ASSERT_EQ(bmp.count("in/HERO.BMP"), 1u);
    const Bytes& rows = bmp.at("in/HERO.BMP").pixels;
    // Picture row y is row 7 - y in the bitmap, so row 0 is compared with offsets 168 to 191. A
    // width of 24 is a multiple of 4, so the bitmap's rows need no padding bytes.
    for (size_t y = 0; y < 8; ++y) {
        EXPECT_TRUE(std::equal(rows.begin() + static_cast<long>((7 - y) * 24),
                               rows.begin() + static_cast<long>((8 - y) * 24),
                               back.images[0].picture.begin() + static_cast<long>(y * 24)))
            << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PackRemapEdit,
                         ::testing::Values(EditCase{"exact_nearest", "nearest", 0},
                                           EditCase{"exact_dither", "dither", 0},
                                           EditCase{"ten_pixels_nearest", "nearest", 10},
                                           EditCase{"ten_pixels_dither", "dither", 10}),
                         [](const auto& p) { return caseName(p.param.name); });

// Several sprites of random colours and alphas.
Unpacked randomArt(uint32_t seed) {
    // This archive only supplies the manifest, the sizes and two palettes used in turn, with every
    // pixel at index 7. The random PNGs written below are what gets packed from.
    Unpacked u = unpackInMemory(build([] {
        Archive a;
        a.palettes = {distinctPalette(0), distinctPalette(9)};
        for (int e = 0; e < 6; ++e) {
            a.entries.push_back(rleOf("S" + std::to_string(e) + ".RLE", 20,
                                      std::vector<Bytes>(12, opaque(repeat({7}, 20))),
                                      static_cast<uint16_t>(e % 2)));
        }
        return a;
    }()));
    std::mt19937 rng(seed);
    for (size_t e = 0; e < u.images.size(); ++e) {
        Bytes rgba(4 * 20 * 12);
        for (uint8_t& b : rgba) {
            // The low byte of the raw generator is used without a distribution, and the standard
            // fixes that sequence, so a seed gives the same art everywhere. Alpha is random as
            // well, so pixels fall on each of the mask levels.
            b = static_cast<uint8_t>(rng());
        }
        putRgbaFile(u.fs, "d/S" + std::to_string(e) + ".rgba.png", u.images[e], rgba);
    }
    return u;
}

TEST(PackRemap, SameBytesAtOneAndEightThreadsAndNoReservedIndex) {
    for (const char* method : {"nearest", "dither"}) {
        Unpacked u = randomArt(99);
        // Reserving 0 and 100 to 255 leaves indices 1 to 99, the range checked below. The two runs
        // differ only in the thread count and the output name.
        const std::vector<std::string> args = {"pack", "--rgba",    "--remap",
                                               method, "--reserve", "0,100-255"};
        std::vector<std::string> one = args;
        one.insert(one.end(), {"-j", "1", "-o", "one.arc", "d"});
        std::vector<std::string> eight = args;
        eight.insert(eight.end(), {"-j", "8", "-o", "eight.arc", "d"});
        ASSERT_EQ(spritearc(one, u.fs).status, 0) << method;
        ASSERT_EQ(spritearc(eight, u.fs).status, 0) << method;
        EXPECT_EQ(u.fs.files["one.arc"], u.fs.files["eight.arc"]) << method;
        const Unpacked back = unpackInMemory(u.fs.files["one.arc"]);
        for (const PackImage& im : back.images) {
            for (size_t i = 0; i < im.picture.size(); ++i) {
                // Fully transparent pixels are passed over, since their index is not seen.
                // Half-transparent ones are held to the range like opaque ones.
                if (im.mask[i] != 0) {
                    ASSERT_TRUE(im.picture[i] >= 1 && im.picture[i] < 100)
                        << method << ": index " << int(im.picture[i]);
                }
            }
        }
    }
}

TEST(PackRemap, RgbaAlphaFallsOntoTheMaskLevels) {
    // One row of alphas 0 to 255, in the sprite's colour.
    Archive a;
    a.palettes = {distinctPalette(0)};
    // 253 pixels and 3 more, all of index 5, make a row of 256, one for each alpha value.
    a.entries = {rleOf("RAMP.RLE", 256, {concat({opaque(repeat({5}, 253)), opaque({5, 5, 5})})})};
    Unpacked u = unpackInMemory(build(a));
    Bytes rgba = rgbaOf(u.images[0], manifestPalettes(u.manifest)[0]);
    // Only alpha is overwritten. Each pixel keeps index 5's own colour, which no other index of
    // this palette has, so a visible pixel must come back as 5.
    for (size_t x = 0; x < 256; ++x) {
        rgba[4 * x + 3] = static_cast<uint8_t>(x);
    }
    putRgbaFile(u.fs, "d/RAMP.rgba.png", u.images[0], rgba);
    // A null cut leaves the option out and tests the command's default. With "10,250", alpha 9 is
    // transparent, 10 to 249 half-transparent and 250 opaque.
    for (const auto& [cut, firstHalf, firstOpaque] :
         {std::tuple<const char*, int, int>{nullptr, 64, 192}, {"10,250", 10, 250}}) {
        std::vector<std::string> args = {"pack", "--rgba", "--remap", "nearest", "--force"};
        if (cut != nullptr) {
            args.insert(args.end(), {"--alpha-cut", cut});
        }
        args.insert(args.end(), {"-o", "out.arc", "d"});
        const SpritearcOutput o = spritearc(args, u.fs);
        ASSERT_EQ(o.status, 0) << o.err;
        const Unpacked back = unpackInMemory(u.fs.files["out.arc"]);
        for (int x = 0; x < 256; ++x) {
            const int want = x >= firstOpaque ? 255 : x >= firstHalf ? 128 : 0;
            EXPECT_EQ(back.images[0].mask[static_cast<size_t>(x)], want) << "alpha " << x;
            if (want != 0) {
                EXPECT_EQ(back.images[0].picture[static_cast<size_t>(x)], 5) << "alpha " << x;
            }
        }
    }
    // Without --remap, as before: refused.
    const SpritearcOutput o = spritearc({"pack", "--rgba", "-o", "plain.arc", "d"}, u.fs);
    // Alpha 0 at x = 0 is a mask level already, so the first pixel to be refused is x = 1 with
    // alpha 1.
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("pixel (1, 0) has alpha 1"), std::string::npos) << o.err;
}

TEST(PackRemap, ABitmapPictureNotOpaqueNeedsABackground) {
    Archive a;
    a.palettes = {distinctPalette(0)};
    a.entries = {bitmapOf("TILE.IMG", 2, 1, {0, 0})};
    Unpacked u = unpackInMemory(build(a));
    // Black at alpha 128 over white: (128, 128, 128) after the blend.
    u.fs.files["d/TILE.png"] = encodeRgbaPng(2, 1, {0, 0, 0, 128, 0, 0, 0, 255}, 1).bytes;
    const SpritearcOutput refused =
        spritearc({"pack", "--remap", "nearest", "-o", "out.arc", "d"}, u.fs);
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("\"TILE.IMG\": "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("pixel (0, 0) has alpha 128"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--background"), std::string::npos) << refused.err;
    // A refusal must leave no archive behind.
    EXPECT_EQ(u.fs.files.count("out.arc"), 0u);

    const SpritearcOutput o = spritearc(
        {"pack", "--remap", "nearest", "--background", "#ffffff", "-o", "out.arc", "d"}, u.fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Unpacked back = unpackInMemory(u.fs.files["out.arc"]);
    // The expected index is looked up among the colours read back from the packed archive, because
    // 16-bit storage may have changed them from what was asked for.
    std::array<Rgb8, 256> colours;
    const PaletteRgb p = manifestPalettes(back.manifest)[0];
    for (size_t i = 0; i < 256; ++i) {
        colours[i] = Rgb8{p[i], p[256 + i], p[512 + i]};
    }
    EXPECT_EQ(back.images[0].picture[0],
              RemapPalette(colours, allUsable()).nearest(Rgb8{128, 128, 128}));
    EXPECT_EQ(back.images[0].picture[1], 0) << "black is index 0";
}

TEST(PackRemap, ReservingEveryIndexIsRefusedNamingThePalette) {
    Unpacked u = randomArt(3);
    const SpritearcOutput o =
        spritearc({"pack", "--rgba", "--remap", "dither", "--reserve", "0-255", "d"}, u.fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("palette 0: --reserve leaves it no index"), std::string::npos) << o.err;
    // Without -o the archive is named after the directory, so d.arc is the file that must not
    // appear.
    EXPECT_EQ(u.fs.files.count("d.arc"), 0u);
}

// "palette": "auto" ---------------------------------------------------------------------

// Palette 0 reds, palette 1 blues, palette 2 greys.
Archive threePalettes() {
    // Each ramp rises at its own rate per channel: at c = 200 the three palettes hold (25, 12, 6),
    // (6, 12, 25) and (25, 50, 25) in 5, 6 and 5 bits. In the first two a colour repeats eight
    // times, in the greys four.
    Archive a;
    a.palettes.resize(3);
    for (int c = 0; c < kColoursPerPalette; ++c) {
        const size_t i = static_cast<size_t>(c);
        a.palettes[0].colours[i] = rgb565(c / 8, c / 16, c / 32);
        a.palettes[1].colours[i] = rgb565(c / 32, c / 16, c / 8);
        a.palettes[2].colours[i] = rgb565(c / 8, c / 4, c / 8);
    }
    a.entries = {bitmapOf("OLD.IMG", 1, 1, {0})};
    return a;
}

TEST(PackAutoPalette, PicksThePaletteAHumanWould) {
    Unpacked u = unpackInMemory(build(threePalettes()));
    std::string text(u.fs.files["d/manifest.json"].begin(), u.fs.files["d/manifest.json"].end());
    // Finds the closing brace of the last entry in the manifest's last list. The six characters
    // skipped before inserting are the newline, four spaces and that brace, so the new entries
    // follow the old one as its second and third.
    const size_t at = text.rfind("\n    }\n  ]");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 6, ",\n    {\"kind\": \"rle\", \"name\": \"SEA.RLE\", \"palette\": \"auto\", "
                        "\"rgba\": \"SEA.png\"},\n    {\"kind\": \"rle\", \"name\": \"FIRE.RLE\", "
                        "\"palette\": \"auto\", \"rgba\": \"FIRE.png\"}");
    u.fs.files["d/manifest.json"] = Bytes(text.begin(), text.end());
    Bytes sea;
    Bytes fire;
    // The blue runs from 140 to 245 and the red from 150 to 240, so all values fit a byte and each
    // picture leans clearly towards one palette.
    for (int x = 0; x < 16; ++x) {
        sea.insert(sea.end(),
                   {20, static_cast<uint8_t>(60 + 4 * x), static_cast<uint8_t>(140 + 7 * x), 255});
        fire.insert(fire.end(),
                    {static_cast<uint8_t>(150 + 6 * x), static_cast<uint8_t>(40 + 3 * x), 10, 255});
    }
    u.fs.files["d/SEA.png"] = encodeRgbaPng(16, 1, sea, 1).bytes;
    u.fs.files["d/FIRE.png"] = encodeRgbaPng(16, 1, fire, 1).bytes;
    const SpritearcOutput o = spritearc({"pack", "--rgba", "--remap", "nearest", "d"}, u.fs);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("\"SEA.RLE\": palette 1 (auto"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\"FIRE.RLE\": palette 0 (auto"), std::string::npos) << o.err;
    const Unpacked back = unpackInMemory(u.fs.files["d.arc"]);
    ASSERT_EQ(back.manifest.entries.size(), 3u);
    // Entry 0 is still OLD.IMG. The choice must be stored in the archive, not merely reported.
    EXPECT_EQ(back.manifest.entries[1].palette, 1);
    EXPECT_EQ(back.manifest.entries[2].palette, 0);

    // Without --remap, the lowest palette that holds every colour; none
    // holds these, which says what to give.
    const SpritearcOutput exact = spritearc({"pack", "--rgba", "-o", "exact.arc", "d"}, u.fs);
    EXPECT_EQ(exact.status, 3);
    EXPECT_NE(exact.err.find("no palette holds every colour"), std::string::npos) << exact.err;
}

// pack --new ----------------------------------------------------------------------------

TEST(PackNew, AFolderOfPngsBecomesAnArchiveThatSprite2bmpAndUnpackRead) {
    MemoryFileSystem fs;
    fs.directories.insert("art");
    // The palette as GIMP would have it: a grey ramp of 8-bit levels, most
    // of which the archive stores only as their nearest.
    PaletteColours colours{};
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        colours[i] = PngColour{v, v, v};
    }
    fs.files["grey.gpl"] = paletteFile(PaletteFormat::Gpl, colours, "grey");
    Bytes hero;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const uint8_t v = static_cast<uint8_t>(50 * x + 3);
            // Column 0 is transparent. In the others the rows have alpha 100, 164 and 228, which
            // the default cuts of 64 and 192 turn into half, half and opaque.
            hero.insert(hero.end(), {v, v, v, static_cast<uint8_t>(x == 0 ? 0 : 64 * y + 100)});
        }
    }
    fs.files["art/hero.png"] = encodeRgbaPng(5, 3, hero, 1).bytes;
    fs.files["art/Tile 2.png"] = encodeRgbaPng(1, 1, {9, 9, 9, 255}, 1).bytes;
    fs.files["art/notes.txt"] = {'x'};
    // No --remap is given, yet the checks below expect the nearest index for colours the palette
    // lacks, so --new must map them by itself. The text file in the folder must not become an
    // entry.
    const SpritearcOutput o = spritearc({"pack", "--new", "--palette", "grey.gpl", "art"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Bytes& arc = fs.files["art.arc"];

    const Unpacked back = unpackInMemory(arc);
    ASSERT_EQ(back.manifest.entries.size(), 2u);
    // The order follows the file names as they are on disk. Sorting by the upper-case entry names
    // would put HERO first.
    EXPECT_EQ(back.manifest.entries[0].name, "TILE_2.RLE") << "'T' sorts before 'h'";
    EXPECT_EQ(back.manifest.entries[1].name, "HERO.RLE");
    const PackImage& im = back.images[1];
    ASSERT_EQ(im.width, 5);
    ASSERT_EQ(im.height, 3);
    const PaletteRgb p = manifestPalettes(back.manifest)[0];
    std::array<Rgb8, 256> stored;
    for (size_t i = 0; i < 256; ++i) {
        stored[i] = Rgb8{p[i], p[256 + i], p[512 + i]};
    }
    const RemapPalette palette(stored, allUsable());
    for (size_t i = 0; i < im.picture.size(); ++i) {
        const Rgb8 c{hero[4 * i], hero[4 * i + 1], hero[4 * i + 2]};
        const uint8_t level = maskLevel(hero[4 * i + 3], AlphaCut{});
        EXPECT_EQ(im.mask[i], level) << i;
        if (level != 0) {
            // Exact colours take their lowest index, others the nearest.
            const auto exact = std::find(stored.begin(), stored.end(), c);
            EXPECT_EQ(im.picture[i],
                      exact != stored.end() ? exact - stored.begin() : palette.nearest(c))
                << i;
        }
    }
    // sprite2bmp writes the pictures and masks.
    const auto bmp = sprite2bmpFiles(arc);
    for (const char* file : {"in/HERO.BMP", "in/HERO.MASK.BMP", "in/TILE_2.BMP"}) {
        EXPECT_EQ(bmp.count(file), 1u) << file;
    }
    // The unpacked archive packs back to the same bytes.
    MemoryFileSystem again = back.fs;
    ASSERT_EQ(spritearc({"pack", "-o", "again.arc", "d"}, again).status, 0);
    EXPECT_EQ(again.files["again.arc"], arc);
}

TEST(PackNew, RefusesNamesThatMeetAndADirectoryWithAManifest) {
    MemoryFileSystem fs;
    fs.directories.insert("art");
    // 768 bytes are 256 colours of three bytes, all black.
    fs.files["p.act"] = Bytes(768, 0);
    fs.files["art/a b.png"] = encodeRgbaPng(1, 1, {0, 0, 0, 255}, 1).bytes;
    fs.files["art/A_B.png"] = encodeRgbaPng(1, 1, {0, 0, 0, 255}, 1).bytes;
    SpritearcOutput o = spritearc({"pack", "--new", "--palette", "p.act", "art"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("would both be the entry A_B.RLE"), std::string::npos) << o.err;
    // With the clashing name gone, only the manifest added next can cause the second refusal.
    fs.files.erase("art/a b.png");
    fs.files["art/manifest.json"] = {'{', '}'};
    o = spritearc({"pack", "--new", "--palette", "p.act", "art"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("without --new"), std::string::npos) << o.err;
    EXPECT_EQ(fs.files.count("art.arc"), 0u);
}

// The directory's files as the platform lists them, on disk.
TEST(PackNew, ReadsTheFolderOnDisk) {
    namespace fsys = std::filesystem;
    const fsys::path dir =
        fsys::path(::testing::TempDir()) /
        ("spritearc-new-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The name can be the same from one run to the next, so anything left by an earlier run is
    // cleared first; a missing directory is no error. The directory ending in .png is there to be
    // passed over.
    fsys::remove_all(dir);
    fsys::create_directories(dir / "art" / "sub.png");
    const auto spill = [](const fsys::path& p, const Bytes& b) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before pack reads them.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    PaletteColours colours{};
    // Every other colour is black, so black maps to index 0, the lowest, and white to 1.
    colours[1] = PngColour{255, 255, 255};
    spill(dir / "bw.pal", paletteFile(PaletteFormat::Pal, colours, "bw"));
    spill(dir / "art" / "b.PNG",
          encodeRgbaPng(2, 1, {200, 200, 200, 255, 30, 30, 30, 255}, 1).bytes);
    spill(dir / "art" / "a.png", encodeRgbaPng(1, 1, {0, 0, 0, 0}, 1).bytes);
    FileSystem& fs = realFileSystem();
    const SpritearcOutput o = spritearc(
        {"pack", "-q", "--new", "--palette", (dir / "bw.pal").string(), (dir / "art").string()},
        fs);
    ASSERT_EQ(o.status, 0) << o.err;
    // Greys 200 and 30 are not in the palette, but -q must keep the command silent about it.
    EXPECT_EQ(o.err, "");
    std::ifstream in(dir / "art.arc", std::ios::binary);
    const Bytes arc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Closed before the clean-up at the end, because some platforms will not delete a file that is
    // still open.
    in.close();
    const Unpacked back = unpackInMemory(arc);
    ASSERT_EQ(back.manifest.entries.size(), 2u) << "a.png and b.PNG, not the directory sub.png";
    EXPECT_EQ(back.manifest.entries[0].name, "A.RLE");
    EXPECT_EQ(back.images[0].mask, Bytes({0}));
    // Grey 200 is nearer white, index 1, and grey 30 nearer black, index 0. That this entry exists
    // also shows the upper-case .PNG ending was accepted.
    EXPECT_EQ(back.images[1].picture, Bytes({1, 0}));
    fsys::remove_all(dir);
}

} // namespace
} // namespace s2b
