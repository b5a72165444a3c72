// spritearc preview, thumbnail and gallery, in memory: every WebP frame
// decoded back with libwebp's demux API against unpack's RGBA image laid
// out by the anchor, the groups' files, the thumbnail's size and pixels,
// the entries a thumbnail reads, and the gallery's page and images.
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "memory_fs.hpp"
#include "png_read.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;
using nlohmann::json;
using Output = SpritearcOutput;

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha, so rgba
// holds width * height * 4 bytes. The tests compare images through operator== inside EXPECT_TRUE,
// so a failure says that two images differ but not where.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const Image& o) const {
        return width == o.width && height == o.height && rgba == o.rgba;
    }
};

// The three moduli keep each channel within the 5, 6 and 5 bits of RGB565. Any 64 indices in a row
// give different colours, after which they repeat: 1 and 65 both give (1, 5, 10).
Palette ramp() {
    Palette p;
    for (int i = 0; i < kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] = rgb565(i % 32, (i * 5) % 64, (i * 3 + 7) % 32);
    }
    return p;
}

// An RLE entry whose pixels run through every alpha, its colours salted.
RleEntry sprite(const std::string& name, uint16_t w, uint16_t h, int salt = 0) {
    // Each row is encoded by itself and rleOf puts the rows together, so the row vectors start
    // empty on each pass.
    std::vector<Bytes> rows;
    for (int j = 0; j < h; ++j) {
        std::vector<uint8_t> pixels;
        std::vector<Alpha> alpha;
        for (int i = 0; i < w; ++i) {
            pixels.push_back(static_cast<uint8_t>(31 * j + 7 * i + salt));
            // Three neighbours in a row take the three alphas in turn, and the next row starts two
            // further on. With salt 2, the pixel at column 1 of row 2 has colour 62 + 7 + 2 = 71
            // and alpha (1 + 4 + 2) % 3 = 1.
            alpha.push_back(static_cast<Alpha>((i + 2 * j + salt) % 3));
        }
        rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    return rleOf(name, w, rows);
}

// The values fall by 3 a pixel and wrap in a byte: pixel 0 is 200, pixel 66 is 2, pixel 67 is 255.
// A width or height of 0 gives an entry without pixels, which several tests need.
BitmapEntry tile(const std::string& name, uint16_t w, uint16_t h) {
    Bytes pixels;
    for (int i = 0; i < w * h; ++i) {
        pixels.push_back(static_cast<uint8_t>(200 - 3 * i));
    }
    return bitmapOf(name, w, h, std::move(pixels));
}

// A walk of three frames of different sizes (odd sizes, so that centring
// rounds), a bitmap tile, an entry without pixels and a lone name.
Archive walkArchive() {
    // The tests below have this archive's order and sizes written into them. The largest width is
    // 9 (WALK_2) and the largest height 7 (WALK_10), which gives the 9 x 7 canvas; the walk stands
    // at indices 4, 1, 0 in number order; EMPTY is index 3; and an entry pushed on afterwards is
    // index 6.
    Archive a;
    a.palettes = {ramp()};
    a.entries = {sprite("WALK_10.RLE", 5, 7, 2), sprite("WALK_2.RLE", 9, 4, 1),
                 tile("TILE.IMG", 6, 3),         tile("EMPTY.IMG", 4, 0),
                 sprite("WALK_01.RLE", 3, 3),    sprite("HERO.RLE", 4, 6, 5)};
    return a;
}

// The archive always lies at "in.arc", the name the commands below are given and from which their
// default output paths come.
MemoryFileSystem withArchive(const Archive& a) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    return fs;
}

// Brings both kinds of PNG to the same RGBA form, so that an indexed picture and an RGBA one can
// be compared alike. An indexed pixel is looked up in the palette and given alpha 255.
Image readPng(const Bytes& file) {
    const PngImage png = decodePng(file.data(), file.size(), 1 << 16);
    // A failed decode is reported here but does not stop the test; the caller still gets an image
    // to compare.
    EXPECT_TRUE(png.ok()) << png.error;
    Image im{png.width, png.height, {}};
    for (size_t i = 0; i < size_t{png.width} * png.height; ++i) {
        if (png.indexed) {
            const PngColour& c = png.palette[png.pixels[i]];
            im.rgba.insert(im.rgba.end(), {c.red, c.green, c.blue, 255});
        } else {
            im.rgba.insert(im.rgba.end(), &png.pixels[4 * i], &png.pixels[4 * i + 4]);
        }
    }
    return im;
}

// Unpack's RGBA image of each entry with pixels, by entry index: an RLE
// entry's NAME.rgba.png, a bitmap entry's picture, opaque.
std::map<int, Image> unpackedImages(MemoryFileSystem& fs) {
    // This writes unpack's files under "u/" in the caller's own file system, so a test that lists
    // the files afterwards has to leave them out.
    const Output o = spritearc({"unpack", "--rgba", "-o", "u", "in.arc"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    const Bytes& text = fs.files.at("u/manifest.json");
    const json manifest = json::parse(std::string(text.begin(), text.end()));
    std::map<int, Image> out;
    int index = 0;
    for (const json& e : manifest["entries"]) {
        // An entry without a picture gets no image but still counts in index, so the keys stay
        // archive indices. For walkArchive they are 0, 1, 2, 4 and 5.
        if (!e["picture"].is_null()) {
            const std::string file = e["rgba"].is_null() ? e["picture"] : e["rgba"];
            out[index] = readPng(fs.files.at("u/" + file));
        }
        ++index;
    }
    return out;
}

struct Animation {
    uint32_t width = 0;
    uint32_t height = 0;
    // Starts at a value no test expects, so that a file that could not be decoded is not taken for
    // one that loops forever, which is 0.
    uint32_t loops = 99;
    std::vector<Image> frames;
    std::vector<int> ends; // each frame's end, in ms
};

// The file decoded frame by frame with libwebp's demux API.
Animation decodeWebp(const Bytes& file) {
    Animation a;
    // WebPData points into file and copies nothing, so the bytes must stay unchanged until the
    // decoder is deleted.
    WebPData data{file.data(), file.size()};
    WebPAnimDecoderOptions options;
    EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
    EXPECT_NE(dec, nullptr) << "not a WebP animation";
    // EXPECT_NE does not leave the function, so this return keeps the calls below from a null
    // decoder. The caller then sees an animation without frames.
    if (dec == nullptr) {
        return a;
    }
    WebPAnimInfo info;
    EXPECT_TRUE(WebPAnimDecoderGetInfo(dec, &info));
    a.width = info.canvas_width;
    a.height = info.canvas_height;
    a.loops = info.loop_count;
    // Each call gives the whole canvas with the frame already drawn on it, not just the frame's
    // own rectangle, so each image has the canvas size. The timestamp is the time at which the
    // frame ends, counted from the start of the animation.
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        uint8_t* buf = nullptr;
        int timestamp = 0;
        EXPECT_TRUE(WebPAnimDecoderGetNext(dec, &buf, &timestamp));
        // The buffer belongs to the decoder and is valid only until the next call to it, so the
        // pixels are copied out.
        a.frames.push_back({a.width, a.height, Bytes(buf, buf + size_t{a.width} * a.height * 4)});
        a.ends.push_back(timestamp);
    }
    WebPAnimDecoderDelete(dec);
    return a;
}

// The frames as the test expects them: each image at its anchor on a
// canvas of the largest sizes, over the background, scaled.
struct PreviewCase {
    const char* name;
    // These go in right after the command word. The fields below say again, as plain values, what
    // the options ask for, and the two must be changed together.
    std::vector<std::string> options;
    char anchor; // c centre, b bottom, t top-left
    uint32_t scale;
    // Without a value the frame keeps its alpha; with one, each pixel comes out opaque.
    std::optional<std::array<uint8_t, 3>> background;
};

// Works out a frame from unpack's image alone, as a check that shares no step with the preview's
// own drawing. The width and height are those of the canvas before scaling and must be no smaller
// than the image's, or the unsigned subtractions wrap.
Image expectedFrame(const Image& im, uint32_t width, uint32_t height, const PreviewCase& c) {
    // Bottom centres across as well; it differs from centre in y alone. Halves round down: HERO, 4
    // x 6 on the 9 x 7 canvas, has x = 5 / 2 = 2, and y = 1 / 2 = 0 when centred but 1 at the
    // bottom.
    const uint32_t x = c.anchor == 't' ? 0 : (width - im.width) / 2;
    const uint32_t y = c.anchor == 't'   ? 0
                       : c.anchor == 'b' ? height - im.height
                                         : (height - im.height) / 2;
    Image out{width * c.scale, height * c.scale, {}};
    out.rgba.resize(size_t{out.width} * out.height * 4);
    for (uint32_t j = 0; j < out.height; ++j) {
        for (uint32_t i = 0; i < out.width; ++i) {
            // Goes from the output pixel back to its source: at scale 3, column 7 comes from
            // canvas column 2. The sums are signed, so a pixel left of or above the image comes
            // out negative and stays clear instead of wrapping to a large number.
            const int64_t sx = int64_t{i / c.scale} - x;
            const int64_t sy = int64_t{j / c.scale} - y;
            uint8_t px[4] = {0, 0, 0, 0};
            if (sx >= 0 && sy >= 0 && sx < im.width && sy < im.height) {
                std::copy_n(&im.rgba[(size_t(sy) * im.width + size_t(sx)) * 4], 4, px);
            }
            if (c.background) {
                // Blended on the colour, rounded to nearest.
                for (size_t k = 0; k < 3; ++k) {
                    // Adding 127 before dividing by 255 does the rounding. A black pixel of alpha
                    // 128 on a background channel of 240 gives (240 * 127 + 127) / 255 = 120,
                    // where the exact value is 119.5. Alpha 0 gives the background itself and
                    // alpha 255 the pixel itself.
                    px[k] = static_cast<uint8_t>(
                        (px[k] * px[3] + (*c.background)[k] * (255 - px[3]) + 127) / 255);
                }
                px[3] = 255;
            }
            std::copy_n(px, 4, &out.rgba[(size_t{j} * out.width + i) * 4]);
        }
    }
    return out;
}

class PreviewFrames : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewFrames, EachFrameIsUnpacksRgbaImageAtItsAnchor) {
    const PreviewCase& c = GetParam();
    MemoryFileSystem fs = withArchive(walkArchive());
    const std::map<int, Image> unpacked = unpackedImages(fs);
    std::vector<std::string> args = {"preview", "-o", "p/out.webp", "--fps", "4", "in.arc"};
    // Inserted after "preview" and before "-o", so the archive's path stays the last argument.
    args.insert(args.begin() + 1, c.options.begin(), c.options.end());
    const Output o = spritearc(args, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Animation a = decodeWebp(fs.files.at("p/out.webp"));
    EXPECT_EQ(a.width, 9 * c.scale);
    EXPECT_EQ(a.height, 7 * c.scale);
    EXPECT_EQ(a.loops, 0u);                      // forever
    ASSERT_EQ(a.frames.size(), unpacked.size()); // archive order, EMPTY left out
    size_t k = 0;
    // The map runs in index order, so k counts the entries that have pixels: HERO, index 5, is
    // frame 4.
    for (const auto& [index, im] : unpacked) {
        SCOPED_TRACE("entry " + std::to_string(index));
        EXPECT_TRUE(a.frames[k] == expectedFrame(im, 9, 7, c));
        // Four frames a second make 250 ms each, and the ends add up: the fifth frame ends at
        // 1250.
        EXPECT_EQ(a.ends[k], 250 * static_cast<int>(k + 1));
        ++k;
    }
}

// The name becomes part of the test's name. The background colour stands twice in the last case,
// as the option's text and as the bytes expectedFrame blends with.
INSTANTIATE_TEST_SUITE_P(
    Anchors, PreviewFrames,
    ::testing::Values(
        PreviewCase{"centre", {}, 'c', 1, std::nullopt},
        PreviewCase{"bottom_scaled", {"--anchor", "bottom", "--scale", "3"}, 'b', 3, std::nullopt},
        PreviewCase{"top_left", {"--anchor", "top-left"}, 't', 1, std::nullopt},
        PreviewCase{"on_a_colour",
                    {"--background", "#2080F0", "--scale", "2"},
                    'c',
                    2,
                    std::array<uint8_t, 3>{0x20, 0x80, 0xF0}}),
    [](const auto& param) { return testing::caseName(param.param.name); });

// Index 0 is WALK_10, whose pixels go through all three alphas. Fully clear, half and opaque must
// come back as exactly 0, 128 and 255, with no other value in between.
TEST(Preview, HalfTransparentPixelsStayHalfTransparent) {
    MemoryFileSystem fs = withArchive(walkArchive());
    ASSERT_EQ(spritearc({"preview", "--index", "0", "-o", "one.webp", "in.arc"}, fs).status, 0);
    const Animation a = decodeWebp(fs.files.at("one.webp"));
    ASSERT_EQ(a.frames.size(), 1u);
    std::vector<int> alphas;
    // Starts at byte 3 and steps by 4, so it reads the alpha bytes alone. Sorting first lets
    // unique, which drops only neighbouring equals, leave each value once.
    for (size_t p = 3; p < a.frames[0].rgba.size(); p += 4) {
        alphas.push_back(a.frames[0].rgba[p]);
    }
    std::sort(alphas.begin(), alphas.end());
    alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
    EXPECT_EQ(alphas, (std::vector<int>{0, 128, 255}));
}

// The two con entries make a second group beside WALK. HERO and TILE have no number in their names
// and get no file.
TEST(Preview, GroupsWriteOneFileEachInNumberOrder) {
    Archive arc = walkArchive();
    arc.entries.push_back(sprite("con1.RLE", 2, 2));
    arc.entries.push_back(sprite("con2.RLE", 2, 3, 1));
    MemoryFileSystem fs = withArchive(arc);
    const std::map<int, Image> unpacked = unpackedImages(fs);
    const Output o = spritearc({"preview", "--groups", "-o", "anim", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> written;
    for (const auto& [path, bytes] : fs.files) {
        // With a start position of 0, rfind tests whether the path begins with "anim/", which
        // leaves out the archive and unpack's files under "u/". The expected list has WALK before
        // con_, as capitals sort before small letters.
        if (withSlashes(path).rfind("anim/", 0) == 0) {
            written.push_back(withSlashes(path));
        }
    }
    // The stem is a safe file name: "con" names a device on Windows.
    EXPECT_EQ(written, (std::vector<std::string>{"anim/WALK.webp", "anim/con_.webp"}));
    const Animation walk = decodeWebp(fs.files.at("anim/WALK.webp"));
    const PreviewCase centre{"", {}, 'c', 1, std::nullopt};
    // The frames follow the number in the name, not the archive order or the text: 01, 2, 10,
    // where sorting as text would put 10 before 2. The canvas is again 9 x 7, as the walk itself
    // holds both the widest and the tallest entry.
    ASSERT_EQ(walk.frames.size(), 3u);
    EXPECT_TRUE(walk.frames[0] == expectedFrame(unpacked.at(4), 9, 7, centre)); // WALK_01
    EXPECT_TRUE(walk.frames[1] == expectedFrame(unpacked.at(1), 9, 7, centre)); // WALK_2
    EXPECT_TRUE(walk.frames[2] == expectedFrame(unpacked.at(0), 9, 7, centre)); // WALK_10
    EXPECT_EQ(walk.ends, (std::vector<int>{100, 200, 300}));                    // 10 a second
}

// The archive's path without its extension gives the file in.webp, or with --groups the folder
// in/, which holds a file for each group.
TEST(Preview, DefaultPathsAreTheArchivesOwn) {
    MemoryFileSystem fs = withArchive(walkArchive());
    ASSERT_EQ(spritearc({"preview", "in.arc"}, fs).status, 0);
    EXPECT_EQ(fs.files.count("in.webp"), 1u);
    ASSERT_EQ(spritearc({"preview", "--groups", "in.arc"}, fs).status, 0);
    EXPECT_EQ(fs.files.count("in/WALK.webp"), 1u);
}

struct FailureCase {
    const char* name;
    // The arguments without the archive, which the test puts at the end. The message below needs
    // to be only a part of what is printed.
    std::vector<std::string> args;
    int status;
    const char* message;
};

class PreviewFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PreviewFailures, SayWhyAndWriteNothingOfTheirOwn) {
    Archive arc = walkArchive();
    // At scale 1 this entry's 8200 pixels fit; at scale 2 they make 16400, over the 16383 a side
    // that WebP allows. The larger_than_webp case depends on that.
    arc.entries.push_back(tile("WIDE.IMG", 8200, 1));
    MemoryFileSystem fs = withArchive(arc);
    std::vector<std::string> args = GetParam().args;
    args.push_back("in.arc");
    const Output o = spritearc(args, fs);
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
    EXPECT_EQ(fs.files.count("out.webp"), 0u);
}

// A selection can fail in three ways. NONE* matches no name and ends with 1; EMPTY* matches an
// entry that has nothing to draw, and ends with 2; H* matches HERO, which can be drawn but is no
// animation, so --groups ends with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewFailures,
    ::testing::Values(FailureCase{"nothing_selected",
                                  {"preview", "-o", "out.webp", "--select", "NONE*"},
                                  1,
                                  "no entry matches the selection"},
                      FailureCase{"selected_without_pixels",
                                  {"preview", "-o", "out.webp", "--select", "EMPTY*"},
                                  2,
                                  "no selected entry has pixels"},
                      FailureCase{"no_group",
                                  {"preview", "--groups", "-o", "out.webp", "--select", "H*"},
                                  2,
                                  "no animation among the selected entries"},
                      FailureCase{"larger_than_webp",
                                  {"preview", "-o", "out.webp", "--scale", "2"},
                                  4,
                                  "more than a WebP file holds"},
                      FailureCase{"bad_colour",
                                  {"preview", "-o", "out.webp", "--background", "red"},
                                  2,
                                  "a colour as #RRGGBB"},
                      FailureCase{
                          "fps_zero", {"preview", "-o", "out.webp", "--fps", "0"}, 2, "--fps"}),
    [](const auto& param) { return testing::caseName(param.param.name); });

TEST(Preview, BrokenArchiveShowsTheEntriesBeforeTheBreak) {
    Archive arc = walkArchive();
    arc.entries.push_back(rleOf("BAD.RLE", 2, {fromHex("05 01 02 03 04 05")}));
    MemoryFileSystem fs = withArchive(arc);
    const Output o = spritearc({"preview", "-o", "out.webp", "in.arc"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("entry 6 \"BAD.RLE\""), std::string::npos) << o.err;
    EXPECT_EQ(decodeWebp(fs.files.at("out.webp")).frames.size(), 5u);
}

// Thumbnails -----------------------------------------------------------------

TEST(Thumbnail, OneEntryIsThatEntryEnlargedByAWholeFactor) {
    Archive arc;
    arc.palettes = {ramp()};
    arc.entries = {tile("EMPTY.IMG", 0, 0), sprite("HERO.RLE", 7, 5)};
    MemoryFileSystem fs = withArchive(arc);
    const Image hero = unpackedImages(fs).at(1);
    ASSERT_EQ(spritearc({"thumbnail", "-s", "64", "in.arc", "t.png"}, fs).status, 0);
    const Image t = readPng(fs.files.at("t.png"));
    // The factor is the largest whole one that fits both ways: 64 / 7 = 9 and 64 / 5 = 12, so 9,
    // giving 63 x 45. The canvas is the image's own size, so the anchor makes no difference. The
    // empty entry before HERO is passed over.
    EXPECT_TRUE(t == expectedFrame(hero, 7, 5, PreviewCase{"", {}, 't', 9, std::nullopt}));
}

struct ThumbnailCase {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> sizes; // entries' width x height
    uint32_t size;
    // For one entry these are its scaled size; for more, the whole grid's, which can be a little
    // under the size asked for.
    uint32_t width, height; // the thumbnail's
};

class ThumbnailSizes : public ::testing::TestWithParam<ThumbnailCase> {};

TEST_P(ThumbnailSizes, FitTheSizeAsAGridOfCells) {
    Archive arc;
    arc.palettes = {ramp()};
    int k = 0;
    for (const auto& [w, h] : GetParam().sizes) {
        arc.entries.push_back(tile("T" + std::to_string(k++) + ".IMG", w, h));
    }
    MemoryFileSystem fs = withArchive(arc);
    const Output o =
        spritearc({"thumbnail", "-s", std::to_string(GetParam().size), "in.arc", "t.png"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Image t = readPng(fs.files.at("t.png"));
    EXPECT_EQ(t.width, GetParam().width);
    EXPECT_EQ(t.height, GetParam().height);
    // The opaque tiles, one a cell in entry order: a cell's middle pixel is
    // drawn where there is an entry, clear where there is none.
    const size_t shown = std::min<size_t>(GetParam().sizes.size(), 16);
    if (shown > 1) {
        // The grid is as square as it can be: five entries give ceil(2.24) = 3 columns, cells of
        // 64 / 3 = 21 pixels and two rows, so 63 x 42. A lone entry has no cells and skips this
        // check.
        const uint32_t columns = static_cast<uint32_t>(std::ceil(std::sqrt(double(shown))));
        const uint32_t cell = GetParam().size / columns;
        for (uint32_t c = 0; c < columns * (t.height / cell); ++c) {
            // The operators run left to right, so this is (c % columns) * cell plus half a cell.
            // Cell 4 of the five-entry grid has its middle at 1 * 21 + 10 = 31 both ways. Cell 5
            // has no entry and must be clear.
            const size_t x = c % columns * cell + cell / 2;
            const size_t y = c / columns * cell + cell / 2;
            EXPECT_EQ(t.rgba[(y * t.width + x) * 4 + 3], c < shown ? 255 : 0) << "cell " << c;
        }
    }
}

// A single entry is shrunk to fit its longer side: 300 x 100 at 64 gives 64 x 21, and 10 x 999 at
// 128 gives 1 x 128, both rounded down. Sixteen of the forty fill 4 columns of 64 pixels, so 256 x
// 256.
INSTANTIATE_TEST_SUITE_P(
    Grids, ThumbnailSizes,
    ::testing::Values(
        ThumbnailCase{"one_large_shrunk", {{300, 100}}, 64, 64, 21},
        ThumbnailCase{"one_tall_shrunk", {{10, 999}}, 128, 1, 128},
        ThumbnailCase{
            "five_in_three_columns", {{4, 4}, {9, 2}, {3, 8}, {5, 5}, {1, 1}}, 64, 63, 42},
        ThumbnailCase{"sixteen_of_forty", std::vector<std::pair<uint16_t, uint16_t>>(40, {40, 30}),
                      256, 256, 256}),
    [](const auto& param) { return testing::caseName(param.param.name); });

// The sixteen good entries fill the grid, so the broken seventeenth is never reached and the
// status is 0. With one good entry fewer it would be among those shown.
TEST(Thumbnail, ReadsNoEntryAfterTheLastItShows) {
    Archive arc;
    arc.palettes = {ramp()};
    for (int k = 0; k < 16; ++k) {
        arc.entries.push_back(sprite("S" + std::to_string(k) + ".RLE", 6, 6, k));
    }
    arc.entries.push_back(rleOf("BAD.RLE", 2, {fromHex("05 01 02 03 04 05")}));
    MemoryFileSystem fs = withArchive(arc);
    EXPECT_EQ(spritearc({"thumbnail", "in.arc", "t.png"}, fs).status, 0);
    EXPECT_EQ(fs.files.count("t.png"), 1u);
}

TEST(Thumbnail, ABrokenOrEmptyArchiveGivesNoFile) {
    Archive broken;
    broken.palettes = {ramp()};
    broken.entries = {sprite("A.RLE", 3, 3), rleOf("BAD.RLE", 2, {fromHex("05 01 02 03 04 05")})};
    Archive empty;
    empty.palettes = {ramp()};
    empty.entries = {tile("NONE.IMG", 3, 0)};
    Bytes cut = build(broken);
    cut.resize(500);
    // Each archive with the status it must end with: 3 for a broken entry or a cut file, 2 for one
    // that reads well but has nothing to show.
    const std::vector<std::pair<Bytes, int>> cases = {
        {build(broken), 3}, {build(empty), 2}, {cut, 3}};
    for (const auto& [bytes, status] : cases) {
        // A new file system for each case, so a t.png from one cannot be counted in the next.
        MemoryFileSystem fs;
        fs.files["in.arc"] = bytes;
        const Output o = spritearc({"thumbnail", "-s", "128", "in.arc", "t.png"}, fs);
        EXPECT_EQ(o.status, status) << o.err;
        EXPECT_EQ(fs.files.count("t.png"), 0u);
    }
    MemoryFileSystem none;
    EXPECT_EQ(spritearc({"thumbnail", "gone.arc", "t.png"}, none).status, 2);
    EXPECT_EQ(none.files.count("t.png"), 0u);
}

// The gallery ------------------------------------------------------------------

json pageData(const std::string& page) {
    const std::string open = "<script id=\"gallery-data\" type=\"application/json\">";
    const size_t from = page.find(open);
    EXPECT_NE(from, std::string::npos);
    const size_t start = from + open.size();
    // The data ends at the first closing tag after its start, just as a browser ends the script
    // there. An entry name holding that tag must therefore be escaped in the page, or the text is
    // cut short and the parse throws.
    return json::parse(page.substr(start, page.find("</script>", start) - start));
}

TEST(Gallery, APageOverTheUnpackedImagesOfEachArchive) {
    Archive second;
    second.palettes = {ramp()};
    // The first name would end the data's script element if written as it stands; the test reads
    // it back whole further down. TILE.IMG is in both archives, to show that each archive's images
    // go to a folder of its own.
    second.entries = {sprite("</script><b>.RLE", 3, 2), tile("TILE.IMG", 2, 2)};
    MemoryFileSystem fs = withArchive(walkArchive());
    fs.files["two.arc"] = build(second);
    const Output o = spritearc({"gallery", "-o", "g", "in.arc", "two.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Bytes& bytes = fs.files.at("g/index.html");
    const std::string page(bytes.begin(), bytes.end());
    // Offline: nothing from elsewhere, the style and script in the page.
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(page.find("/*@"), std::string::npos);
    const json data = pageData(page);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["archive"], "in.arc");
    EXPECT_EQ(data[0]["dir"], "in");
    EXPECT_EQ(data[0]["entries"].size(), 6u);
    // An entry is a plain array read by position: the name first, width and height at 3 and 4, and
    // last the stem its image files share, or null. A field put in between would shift those after
    // it.
    EXPECT_EQ(data[0]["entries"][1], json({"WALK_2.RLE", 1, "rle", 9, 4, 0, "WALK_2"}));
    EXPECT_EQ(data[0]["entries"][3][6], nullptr); // no pixels, no files
    // A group lists indices into the archive's entries in the order of play, by the number in the
    // name: WALK_01 is 4, WALK_2 is 1, WALK_10 is 0.
    EXPECT_EQ(data[0]["groups"], json::parse(R"([["WALK", [4, 1, 0]]])"));
    EXPECT_EQ(data[1]["entries"][0][0], "</script><b>.RLE");
    EXPECT_EQ(data[0]["error"], nullptr);
    for (const char* file : {"g/in/WALK_2.rgba.png", "g/in/WALK_2.mask.png", "g/in/WALK_2.png",
                             "g/in/TILE.png", "g/two/TILE.png"}) {
        EXPECT_EQ(fs.files.count(file), 1u) << file;
    }
}

TEST(Gallery, ReplacesItsOwnImagesButNoUnpackOfTheUsers) {
    MemoryFileSystem fs = withArchive(walkArchive());
    ASSERT_EQ(spritearc({"gallery", "-o", "g", "in.arc"}, fs).status, 0);
    // Spoils an image the first run wrote, so that the second run can be seen to write it again.
    fs.files.at("g/in/HERO.png") = {1, 2, 3};
    const Output again = spritearc({"gallery", "-o", "g", "in.arc"}, fs);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(fs.files.at("g/in/HERO.png"), (Bytes{1, 2, 3}));

    // Puts an unpack exactly where the gallery for "mine" would put its images. The command must
    // refuse before it changes anything: the painted file keeps its bytes and no page is written.
    ASSERT_EQ(spritearc({"unpack", "-o", "mine/in", "in.arc"}, fs).status, 0);
    fs.files.at("mine/in/HERO.png") = {1, 2, 3}; // painted on
    const Output o = spritearc({"gallery", "-o", "mine", "in.arc"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("not a gallery's"), std::string::npos) << o.err;
    EXPECT_EQ(fs.files.at("mine/in/HERO.png"), (Bytes{1, 2, 3}));
    EXPECT_EQ(fs.files.count("mine/index.html"), 0u);

    // The same holds for the page: an index.html the gallery did not write makes it stop with 2
    // and stays as it was.
    fs.files["site/index.html"] = {'h', 'i'};
    EXPECT_EQ(spritearc({"gallery", "-o", "site", "in.arc"}, fs).status, 2);
    EXPECT_EQ(fs.files.at("site/index.html"), (Bytes{'h', 'i'}));
}

TEST(Gallery, ABrokenArchiveIsASectionThatSaysWhy) {
    Archive arc = walkArchive();
    arc.entries.push_back(rleOf("BAD.RLE", 2, {fromHex("05 01 02 03 04 05")}));
    MemoryFileSystem fs = withArchive(arc);
    // One archive breaks at its seventh entry and the other does not exist, yet the page is
    // written with a section for both. The first keeps the six entries before the break, the
    // second has none, and each carries its error.
    const Output o = spritearc({"gallery", "-o", "g", "in.arc", "gone.arc"}, fs);
    EXPECT_EQ(o.status, 3);
    const Bytes& bytes = fs.files.at("g/index.html");
    const json data = pageData(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(data[0]["entries"].size(), 6u);
    EXPECT_NE(data[0]["error"].get<std::string>().find("entry 6"), std::string::npos);
    EXPECT_EQ(data[1]["entries"].size(), 0u);
    EXPECT_FALSE(data[1]["error"].is_null());
}

} // namespace
} // namespace s2b
