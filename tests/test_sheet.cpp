// spritearc sheet: the pages and their maps read back, every frame cut from
// its page against unpack's RGBA image of the entry, the page limits, and
// the entries a sheet leaves out.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "forked_run.hpp"
#include "memory_fs.hpp"
#include "png_read.hpp"
#include "sheet.hpp"
#include "sheet_maps.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;
using nlohmann::json;
using Output = SpritearcOutput;

// The remainders keep each channel within its 5, 6 or 5 bits: index 10 with salt 9 gives 19, 59
// and 7. Another salt shifts the colours, so a frame drawn with the wrong palette shows up.
Palette ramp(int salt) {
    Palette p;
    for (int i = 0; i < kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] =
            rgb565((i + salt) % 32, (i * 5 + salt) % 64, (i * 3 + salt) % 32);
    }
    return p;
}

// An RLE entry whose pixels run through every alpha.
RleEntry sprite(const std::string& name, uint16_t w, uint16_t h, uint16_t pal = 0) {
    std::vector<Bytes> rows;
    for (int j = 0; j < h; ++j) {
        std::vector<uint8_t> pixels;
        std::vector<Alpha> alpha;
        for (int i = 0; i < w; ++i) {
            // The cast wraps at 256, so any size of sprite gives valid palette indices: 258
            // becomes 2.
            pixels.push_back(static_cast<uint8_t>(31 * j + 7 * i + w));
            // Each row starts two steps further in the cycle of three: row 0 runs 0, 1, 2 and row
            // 1 runs 2, 0, 1. Transparent, half and opaque pixels so meet in both directions.
            alpha.push_back(static_cast<Alpha>((i + 2 * j) % 3));
        }
        rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    return rleOf(name, w, rows, pal);
}

// A bitmap whose indices count down by 3 from 200 and wrap below zero: pixel 67 would be -1 and
// becomes 255. A zero side gives an entry without pixels.
BitmapEntry tile(const std::string& name, uint16_t w, uint16_t h, uint16_t pal = 0) {
    Bytes pixels;
    for (int i = 0; i < w * h; ++i) {
        pixels.push_back(static_cast<uint8_t>(200 - 3 * i));
    }
    return bitmapOf(name, w, h, std::move(pixels), pal);
}

// Entries of many sizes on two palettes, names that clash without case, and
// two entries without pixels.
Archive mixedArchive() {
    Archive a;
    // Two different ramps, so that the palette number of an entry has a visible effect.
    a.palettes = {ramp(0), ramp(9)};
    // The tests rely on these positions: TILE is entry 2 on palette 1, NONE is 5 and EMPTY is 6.
    // EMPTY has two rows of width 0, NONE has a width but no rows.
    a.entries = {sprite("HERO.RLE", 7, 5),       sprite("hero.RLE", 3, 9, 1),
                 tile("TILE.IMG", 12, 6, 1),     sprite("TALL.RLE", 2, 30),
                 tile("WIDE.IMG", 30, 2),        tile("NONE.IMG", 5, 0),
                 rleOf("EMPTY.RLE", 0, {{}, {}})};
    // Small sprites 4 to 6 pixels wide on alternating palettes, which give the packing many pieces
    // to place.
    for (int i = 0; i < 12; ++i) {
        a.entries.push_back(sprite("S" + std::to_string(i) + ".RLE", 4 + i % 3, 4, i % 2));
    }
    return a;
}

using Pixel = std::array<uint8_t, 4>;

// Pixels are stored row by row from the top, so x, y is at y * width + x.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Pixel> pixels;
};

RgbaImage readRgba(const Bytes& file) {
    const PngImage png = decodePng(file.data(), file.size(), 1 << 16);
    EXPECT_TRUE(png.ok()) << png.error;
    RgbaImage im{png.width, png.height, {}};
    for (size_t i = 0; i < size_t{png.width} * png.height; ++i) {
        // The two layouts are brought to one form so that they can be compared: an indexed image
        // goes through its palette and counts as opaque, any other has four bytes for each pixel.
        if (png.indexed) {
            const PngColour& c = png.palette[png.pixels[i]];
            im.pixels.push_back({c.red, c.green, c.blue, 255});
        } else {
            const uint8_t* p = &png.pixels[4 * i];
            im.pixels.push_back({p[0], p[1], p[2], p[3]});
        }
    }
    return im;
}

// A file of the run; a missing one fails the test (std::out_of_range).
const Bytes& fileAt(const MemoryFileSystem& fs, const std::string& path) {
    return fs.files.at(path);
}

std::string hashOf(const Bytes& b) {
    ContentHash h;
    h.add(b.data(), b.size());
    return h.text();
}

json jsonAt(const MemoryFileSystem& fs, const std::string& path) {
    const Bytes& text = fileAt(fs, path);
    return json::parse(std::string(text.begin(), text.end()));
}

// The maps and pages of the sheet whose stem is given, in page order.
struct Page {
    json map;
    RgbaImage image;
};

std::vector<Page> readSheet(const MemoryFileSystem& fs, const std::string& stem) {
    std::vector<std::string> maps;
    if (fs.files.count(stem + ".json") != 0 && fs.files.count(stem + "-0.json") == 0) {
        maps.push_back(stem + ".json");
    }
    for (int k = 0; fs.files.count(stem + "-" + std::to_string(k) + ".json") != 0; ++k) {
        maps.push_back(stem + "-" + std::to_string(k) + ".json");
    }
    std::vector<Page> pages;
    for (const std::string& m : maps) {
        Page p;
        p.map = jsonAt(fs, m);
        const std::string dir = stem.substr(0, stem.find_last_of('/') + 1);
        p.image = readRgba(fileAt(fs, dir + p.map["meta"]["image"].get<std::string>()));
        EXPECT_EQ(p.map["meta"]["size"], json({{"w", p.image.width}, {"h", p.image.height}}));
        EXPECT_EQ(p.map["meta"]["format"], "RGBA8888");
        EXPECT_EQ(p.map["meta"]["image_hash"],
                  hashOf(fileAt(fs, dir + p.map["meta"]["image"].get<std::string>())));
        pages.push_back(std::move(p));
    }
    return pages;
}

// The frames of a map by name, in either style.
std::map<std::string, json> framesOf(const json& map) {
    std::map<std::string, json> out;
    if (map["frames"].is_array()) {
        for (const json& f : map["frames"]) {
            // In an array a repeated name would overwrite the earlier frame unnoticed, so it is
            // checked here.
            EXPECT_EQ(out.count(f["filename"]), 0u);
            out[f["filename"]] = f;
        }
    } else {
        for (const auto& [name, f] : map["frames"].items()) {
            out[name] = f;
        }
    }
    return out;
}

// Unpack's RGBA image of every entry with pixels, by file stem: an RLE
// entry's NAME.rgba.png, a bitmap entry's picture with alpha 255.
std::map<std::string, RgbaImage> unpackedImages(MemoryFileSystem& fs) {
    // The unpacked files stay in the caller's file system under u/, apart from the sheet's own
    // files.
    const Output o = spritearc({"unpack", "--rgba", "-o", "u", "in.arc"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    const json manifest = jsonAt(fs, "u/manifest.json");
    std::map<std::string, RgbaImage> out;
    for (const json& e : manifest["entries"]) {
        // Entries without pixels have no picture, so they are missing from the result, just as
        // they are from the pages.
        if (e["picture"].is_null()) {
            continue;
        }
        const std::string picture = e["picture"];
        const std::string file = e["rgba"].is_null() ? picture : e["rgba"].get<std::string>();
        // The four characters cut off are .png. The stem left over is the name the sheet gives the
        // frame, hero~2 for the second of two clashing names.
        out[picture.substr(0, picture.size() - 4)] = readRgba(fileAt(fs, "u/" + file));
    }
    return out;
}

// Signed 64-bit values, so that sums with the padding cannot wrap and compare properly with the
// unsigned page sizes.
struct Rect {
    int64_t x, y, w, h;
};

Rect rectOf(const json& r) {
    return {r["x"], r["y"], r["w"], r["h"]};
}

// The image drawn scale times larger, nearest neighbour.
RgbaImage scaled(const RgbaImage& im, uint32_t scale) {
    RgbaImage out{im.width * scale, im.height * scale, {}};
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            out.pixels.push_back(im.pixels[(y / scale) * im.width + x / scale]);
        }
    }
    return out;
}

// Where a frame's pixel (u, v) is on its page: turned a quarter clockwise
// when rotated, as engines read TexturePacker's maps.
struct OnPage {
    Rect frame;
    bool rotated;
    size_t at(const RgbaImage& page, int64_t u, int64_t v) const {
        const int64_t x = rotated ? frame.x + (frame.h - 1 - v) : frame.x + u;
        const int64_t y = rotated ? frame.y + u : frame.y + v;
        return static_cast<size_t>(y * page.width + x);
    }
    // The page pixels it covers.
    Rect cover() const { return rotated ? Rect{frame.x, frame.y, frame.h, frame.w} : frame; }
};

// A compositor of our own: the frame cut from its page, turned back, and
// put at spriteSourceSize inside a transparent image of sourceSize.
RgbaImage drawnBack(const RgbaImage& page, const json& f) {
    const OnPage on{rectOf(f["frame"]), f["rotated"]};
    const Rect at = rectOf(f["spriteSourceSize"]);
    RgbaImage out{f["sourceSize"]["w"], f["sourceSize"]["h"], {}};
    out.pixels.assign(size_t{out.width} * out.height, Pixel{0, 0, 0, 0});
    EXPECT_EQ(at.w, on.frame.w);
    EXPECT_EQ(at.h, on.frame.h);
    EXPECT_LE(at.x + at.w, out.width);
    EXPECT_LE(at.y + at.h, out.height);
    for (int64_t v = 0; v < on.frame.h; ++v) {
        for (int64_t u = 0; u < on.frame.w; ++u) {
            out.pixels[static_cast<size_t>((at.y + v) * out.width + at.x + u)] =
                page.pixels[on.at(page, u, v)];
        }
    }
    return out;
}

// How the sheet was made, as the checks need it.
struct Made {
    int64_t maxSize = 4096;
    int64_t padding = 1;
    uint32_t scale = 1;
    int64_t extrude = 0;
    bool trim = true;
};

// Every frame, drawn back, is unpack's image of its entry (scaled), on a
// page no larger than maxSize; the extrusion around it repeats its edge
// pixels; frames with their extrusion are apart by the padding; the pixels
// outside all of them are transparent. The frames' names go to names.
void expectFramesAreUnpacksImages(const std::vector<Page>& pages,
                                  const std::map<std::string, RgbaImage>& unpacked,
                                  const Made& made, std::vector<std::string>& names) {
    const int64_t e = made.extrude;
    for (size_t k = 0; k < pages.size(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        const RgbaImage& page = pages[k].image;
        EXPECT_LE(page.width, made.maxSize);
        EXPECT_LE(page.height, made.maxSize);
        std::vector<bool> covered(page.pixels.size(), false);
        std::vector<Rect> rects;
        for (const auto& [name, f] : framesOf(pages[k].map)) {
            SCOPED_TRACE(name);
            names.push_back(name);
            ASSERT_EQ(unpacked.count(name), 1u);
            const RgbaImage want = scaled(unpacked.at(name), made.scale);
            const OnPage on{rectOf(f["frame"]), f["rotated"]};
            const Rect c = on.cover();
            const Rect r{c.x - e, c.y - e, c.w + 2 * e, c.h + 2 * e};
            ASSERT_GE(r.x, 0);
            ASSERT_GE(r.y, 0);
            ASSERT_LE(r.x + r.w, page.width);
            ASSERT_LE(r.y + r.h, page.height);
            const bool whole = on.frame.w == want.width && on.frame.h == want.height;
            EXPECT_EQ(f["trimmed"], !whole);
            if (!made.trim) {
                EXPECT_TRUE(whole);
            }
            EXPECT_TRUE(f["index"].is_number_integer());
            EXPECT_TRUE(f["palette"].is_number_integer());
            const RgbaImage back = drawnBack(page, f);
            ASSERT_EQ(back.width, want.width);
            ASSERT_EQ(back.height, want.height);
            for (size_t i = 0; i < want.pixels.size(); ++i) {
                ASSERT_EQ(back.pixels[i], want.pixels[i])
                    << "pixel " << i % want.width << ", " << i / want.width;
            }
            for (const Rect& o : rects) {
                const bool apart =
                    r.x >= o.x + o.w + made.padding || o.x >= r.x + r.w + made.padding ||
                    r.y >= o.y + o.h + made.padding || o.y >= r.y + r.h + made.padding;
                EXPECT_TRUE(apart) << "overlaps or touches the frame at " << o.x << ", " << o.y;
            }
            rects.push_back(r);
            for (int64_t y = r.y; y < r.y + r.h; ++y) {
                for (int64_t x = r.x; x < r.x + r.w; ++x) {
                    const size_t at = static_cast<size_t>(y * page.width + x);
                    covered[at] = true;
                    // The nearest pixel of the frame itself.
                    const int64_t nx = std::clamp(x, c.x, c.x + c.w - 1);
                    const int64_t ny = std::clamp(y, c.y, c.y + c.h - 1);
                    ASSERT_EQ(page.pixels[at],
                              page.pixels[static_cast<size_t>(ny * page.width + nx)])
                        << "extruded pixel " << x << ", " << y;
                }
            }
        }
        for (size_t i = 0; i < covered.size(); ++i) {
            if (!covered[i]) {
                ASSERT_EQ(page.pixels[i], (Pixel{0, 0, 0, 0})) << "page pixel " << i;
            }
        }
    }
}

// The parameter is the value given to --json-style.
class SheetStyle : public ::testing::TestWithParam<const char*> {};

TEST_P(SheetStyle, FramesAreUnpacksRgbaImagesOnEveryPage) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(mixedArchive());
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    const Output o = spritearc({"sheet", "--json-style", GetParam(), "--max-size", "32",
                                "--padding", "2", "-o", "sheet.png", "in.arc"},
                               fs);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<Page> pages = readSheet(fs, "sheet");
    ASSERT_GT(pages.size(), 1u);
    std::vector<std::string> names;
    expectFramesAreUnpacksImages(pages, unpacked, {32, 2}, names);
    std::sort(names.begin(), names.end());
    std::vector<std::string> all;
    for (const auto& [name, image] : unpacked) {
        all.push_back(name);
    }
    EXPECT_EQ(names, all); // each entry with pixels once
    EXPECT_EQ(std::count(names.begin(), names.end(), "hero~2"), 1);

    // Every map names the others; the first lists the entries without
    // pixels.
    for (size_t k = 0; k < pages.size(); ++k) {
        EXPECT_EQ(pages[k].map["meta"]["related_multi_packs"].size(), pages.size() - 1);
        EXPECT_EQ(pages[k].map.contains("left_out"), k == 0);
    }
    const json& leftOut = pages[0].map["left_out"];
    ASSERT_EQ(leftOut.size(), 2u);
    EXPECT_EQ(leftOut[0]["filename"], "NONE");
    EXPECT_EQ(leftOut[0]["index"], 5);
    EXPECT_EQ(leftOut[0]["sourceSize"], json({{"w", 5}, {"h", 0}}));
    EXPECT_EQ(leftOut[1]["filename"], "EMPTY");
    EXPECT_EQ(leftOut[1]["reason"], "no pixels");

    // The same input gives the same files.
    MemoryFileSystem again;
    again.files["in.arc"] = fs.files["in.arc"];
    spritearc({"sheet", "--json-style", GetParam(), "--max-size", "32", "--padding", "2", "-o",
               "sheet.png", "in.arc"},
              again);
    for (const auto& [path, bytes] : again.files) {
        EXPECT_EQ(fileAt(fs, path), bytes) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Sheet, SheetStyle, ::testing::Values("hash", "array"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

// A page of more than 1 MiB is written in pieces (see png_pieces.hpp): its
// frames are unpack's images all the same, at every --compression.
TEST(Sheet, ALargePageHoldsItsFramesExactly) {
    Archive a;
    a.palettes = {ramp(3), ramp(11)};
    for (int i = 0; i < 30; ++i) {
        a.entries.push_back(sprite("S" + std::to_string(i) + ".RLE", static_cast<uint16_t>(97 + i),
                                   90, static_cast<uint16_t>(i % 2)));
    }
    for (int i = 0; i < 10; ++i) {
        a.entries.push_back(tile("T" + std::to_string(i) + ".IMG", 121, 100));
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    for (const char* how : {"fast", "default", "max"}) {
        SCOPED_TRACE(how);
        const Output o =
            spritearc({"sheet", "--compression", how, "-o", "sheet.png", "in.arc"}, fs);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<Page> pages = readSheet(fs, "sheet");
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_GT(uint64_t{pages[0].image.width} * pages[0].image.height * 4, uint64_t{1} << 20);
        std::vector<std::string> names;
        expectFramesAreUnpacksImages(pages, unpacked, {4096, 1}, names);
        EXPECT_EQ(names.size(), 40u);
    }
}

TEST(Sheet, OnePageByDefaultNamedAfterTheArchive) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(mixedArchive());
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    ASSERT_EQ(spritearc({"sheet", "--padding", "0", "in.arc"}, fs).status, 0);
    const std::vector<Page> pages = readSheet(fs, "in");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].map["meta"]["image"], "in.png");
    EXPECT_FALSE(pages[0].map["meta"].contains("related_multi_packs"));
    std::vector<std::string> names;
    expectFramesAreUnpacksImages(pages, unpacked, {4096, 0}, names);
    EXPECT_EQ(names.size(), unpacked.size());
    EXPECT_EQ(pages[0].map["frames"]["TILE"]["index"], 2);
    EXPECT_EQ(pages[0].map["frames"]["TILE"]["palette"], 1);
}

TEST(Sheet, AnEntryLargerThanAPageIsLeftOutByName) {
    Archive a;
    a.palettes = {ramp(0)};
    a.entries = {sprite("FITS.RLE", 16, 16), sprite("WIDE.RLE", 17, 2), tile("TALL.IMG", 1, 17),
                 tile("OK.IMG", 3, 3)};
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    const Output o = spritearc({"sheet", "--max-size", "16", "-o", "out/big/s", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: entry 1 \"WIDE.RLE\": its 17 x 2 pixels do not fit a 16 x 16 page "
                     "(--max-size); it is left out of the sheet\n"
                     "spritearc: entry 2 \"TALL.IMG\": its 1 x 17 pixels do not fit a 16 x 16 page "
                     "(--max-size); it is left out of the sheet\n");
    // A page as large as the limit takes the largest entry that fits; the
    // rest go on.
    // The directory is made; the maps name their pages beside them.
    EXPECT_TRUE(fs.isDirectory("out/big"));
    const std::vector<Page> pages = readSheet(fs, "out/big/s");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].image.width, 16u);
    EXPECT_EQ(pages[0].image.height, 16u);
    std::map<std::string, RgbaImage> fit = unpacked;
    fit.erase("WIDE");
    fit.erase("TALL");
    std::vector<std::string> names;
    expectFramesAreUnpacksImages(pages, fit, {16, 1}, names);
    EXPECT_EQ(names.size(), 2u);
    const json& leftOut = pages[0].map["left_out"];
    ASSERT_EQ(leftOut.size(), 2u);
    EXPECT_EQ(leftOut[0]["filename"], "WIDE");
    EXPECT_EQ(leftOut[0]["reason"], "larger than a page");
}

TEST(Sheet, NothingToDrawAndBrokenArchives) {
    // Only entries without pixels: nothing is written.
    Archive empty;
    empty.palettes = {ramp(0)};
    empty.entries = {tile("NONE.IMG", 0, 4)};
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(empty);
    Output o = spritearc({"sheet", "in.arc"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "spritearc: in.arc: no selected entry has pixels; no sheet is written\n");
    EXPECT_EQ(fs.files.size(), 1u);

    // A break: the entries before it are drawn, and check's line says why.
    Archive broken;
    broken.palettes = {ramp(0)};
    RleEntry bad = sprite("BAD.RLE", 4, 1);
    bad.rows[0] = transparent(5); // more than the row's 4 cells
    broken.entries = {sprite("GOOD.RLE", 4, 4), bad, sprite("AFTER.RLE", 4, 4)};
    MemoryFileSystem bfs;
    bfs.files["in.arc"] = build(broken);
    o = spritearc({"sheet", "in.arc"}, bfs);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "spritearc: " + spritearc({"check", "in.arc"}, bfs).out);
    const json map = jsonAt(bfs, "in.json");
    EXPECT_EQ(framesOf(map).size(), 1u);
    EXPECT_EQ(framesOf(map).count("GOOD"), 1u);

    // A page that cannot be written.
    MemoryFileSystem full;
    full.files["in.arc"] = build(mixedArchive());
    full.failCreate.insert("in.png");
    o = spritearc({"sheet", "in.arc"}, full);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: in.png: cannot be written\n");

    // A disk that fills up while a page is written, a small one or one
    // written in pieces as it is drawn: no page and no map is placed.
    Archive large;
    large.palettes = {ramp(1)};
    for (int i = 0; i < 8; ++i) {
        large.entries.push_back(tile("T" + std::to_string(i) + ".IMG", 300, 300));
    }
    for (const Archive& a : {mixedArchive(), large}) {
        MemoryFileSystem filled;
        filled.files["in.arc"] = build(a);
        filled.spaceLeft = 1000;
        o = spritearc({"sheet", "in.arc"}, filled);
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(o.err, "spritearc: in.png: cannot be written: " +
                             std::make_error_code(std::errc::no_space_on_device).message() + "\n");
        EXPECT_EQ(filled.files.count("in.png"), 0u);
        EXPECT_EQ(filled.files.count("in.json"), 0u);
    }
}

// Every JSON field that holds a path carries the name: UTF-8 as it is, and
// a name that is not UTF-8 one code point a byte with KEY_latin1 true, from
// which a script takes the bytes back (Python: text.encode("latin-1")).
TEST(JsonPaths, CarryTheNameOrItsBytesFlagged) {
    struct Case {
        const char* what;
        std::string stem;     // of the archive's name, as the file system has it
        std::string expected; // as JSON gives it
        bool latin1;
    } cases[] = {
        {"UTF-8", "\xC3\xA9t\xC3\xA9 sprites", "\u00e9t\u00e9 sprites", false},
        {"Latin-1 bytes", "lat\xE9", "lat\u00e9", true},
        {"a stray continuation byte",
         "a\x80"
         "b",
         "a\u0080b", true},
        {"an encoded surrogate", "s\xED\xA0\x80", "s\u00ed\u00a0\u0080", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFileSystem fs;
        const std::string archive = c.stem + ".arc";
        fs.files[archive] = build(mixedArchive());
        const auto expectPath = [&](const json& object, const std::string& key,
                                    const std::string& text) {
            EXPECT_EQ(object.at(key), text);
            EXPECT_EQ(object.contains(key + "_latin1"), c.latin1);
            if (c.latin1) {
                EXPECT_EQ(object.at(key + "_latin1"), true);
            }
        };
        const std::string name = c.expected + ".arc";
        expectPath(json::parse(spritearc({"check", "--json", archive}, fs).out)["archives"][0],
                   "archive", name);
        expectPath(json::parse(spritearc({"list", "--json", archive}, fs).out), "archive", name);
        ASSERT_EQ(spritearc({"unpack", "-o", "d", archive}, fs).status, 0);
        expectPath(jsonAt(fs, "d/manifest.json"), "archive", name);
        ASSERT_EQ(spritearc({"sheet", "--max-size", "32", archive}, fs).status, 0);
        const json map = jsonAt(fs, c.stem + "-0.json");
        expectPath(map["meta"], "image", c.expected + "-0.png");
        EXPECT_EQ(map["meta"]["related_multi_packs"][0], c.expected + "-1.json");
        EXPECT_EQ(fs.files.count(c.stem + "-0.png"), 1u);
    }
}

} // namespace
} // namespace s2b

namespace s2b {
namespace {

// An RLE entry of w x h whose pixels inside the box are opaque or half
// transparent (and of many colours), transparent outside it.
RleEntry boxed(const std::string& name, uint16_t w, uint16_t h, Rect box) {
    std::vector<Bytes> rows;
    for (int j = 0; j < h; ++j) {
        std::vector<uint8_t> pixels;
        std::vector<Alpha> alpha;
        for (int i = 0; i < w; ++i) {
            const bool in = i >= box.x && i < box.x + box.w && j >= box.y && j < box.y + box.h;
            pixels.push_back(static_cast<uint8_t>(11 * j + 5 * i + 1));
            alpha.push_back(!in                ? Alpha::Transparent
                            : (i + j) % 4 == 0 ? Alpha::Half
                                               : Alpha::Opaque);
        }
        rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    return rleOf(name, w, rows);
}

// An RLE entry whose rows end early, each taking the cells it does not
// reach from the row below it: its top rows are what its lower rows leave.
RleEntry carried(const std::string& name, uint16_t w, uint16_t h) {
    std::vector<Bytes> rows;
    for (int j = 0; j < h; ++j) {
        const size_t n = 1 + static_cast<size_t>(j * 7 % w);
        std::vector<uint8_t> pixels;
        for (size_t i = 0; i < n; ++i) {
            pixels.push_back(static_cast<uint8_t>(13 * j + 3 * static_cast<int>(i)));
        }
        const std::vector<Alpha> alpha(n, Alpha::Opaque);
        rows.push_back(encodeRow(pixels.data(), alpha.data(), n));
    }
    return rleOf(name, w, rows);
}

struct TrimCase {
    const char* name;
    uint16_t w, h;
    Rect box; // the pixels that are not transparent; w 0: none
};

class SheetTrim : public ::testing::TestWithParam<TrimCase> {};

// Trimmed, each frame is its box with spriteSourceSize its place and
// sourceSize the whole image, so drawn back it is the untrimmed image; a
// fully transparent entry is left out. Without trim the frames are whole.
TEST_P(SheetTrim, FramesCutToTheirPixelsDrawBackWhole) {
    const TrimCase& c = GetParam();
    Archive a;
    a.palettes = {ramp(3)};
    a.entries = {boxed("IT.RLE", c.w, c.h, c.box), tile("KEEP.IMG", 3, 2)};
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    for (const bool trim : {true, false}) {
        SCOPED_TRACE(trim ? "--trim" : "--no-trim");
        const Output o =
            spritearc({"sheet", trim ? "--trim" : "--no-trim", "-o", "s.png", "in.arc"}, fs);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<Page> pages = readSheet(fs, "s");
        ASSERT_EQ(pages.size(), 1u);
        std::vector<std::string> names;
        Made made;
        made.trim = trim;
        expectFramesAreUnpacksImages(pages, unpacked, made, names);
        const std::map<std::string, json> frames = framesOf(pages[0].map);
        EXPECT_EQ(frames.at("KEEP")["trimmed"], false);
        const json& leftOut = pages[0].map["left_out"];
        if (trim && c.box.w == 0) {
            EXPECT_EQ(frames.count("IT"), 0u);
            ASSERT_EQ(leftOut.size(), 1u);
            EXPECT_EQ(leftOut[0]["filename"], "IT");
            EXPECT_EQ(leftOut[0]["reason"], "fully transparent");
            EXPECT_EQ(leftOut[0]["sourceSize"], json({{"w", c.w}, {"h", c.h}}));
            continue;
        }
        EXPECT_TRUE(leftOut.empty());
        const json& it = frames.at("IT");
        const Rect want = trim ? c.box : Rect{0, 0, c.w, c.h};
        EXPECT_EQ(it["spriteSourceSize"],
                  json({{"x", want.x}, {"y", want.y}, {"w", want.w}, {"h", want.h}}));
        EXPECT_EQ(it["sourceSize"], json({{"w", c.w}, {"h", c.h}}));
        EXPECT_EQ(it["frame"]["w"], want.w);
    }
}

INSTANTIATE_TEST_SUITE_P(Sheet, SheetTrim,
                         ::testing::Values(TrimCase{"LeftBorder", 9, 5, {3, 0, 6, 5}},
                                           TrimCase{"RightBorder", 9, 5, {0, 0, 7, 5}},
                                           TrimCase{"TopBorder", 6, 8, {0, 2, 6, 6}},
                                           TrimCase{"BottomBorder", 6, 8, {0, 0, 6, 5}},
                                           TrimCase{"EverySide", 11, 10, {2, 3, 5, 4}},
                                           TrimCase{"OnePixel", 7, 9, {4, 6, 1, 1}},
                                           TrimCase{"OnePixelInACorner", 7, 9, {6, 8, 1, 1}},
                                           TrimCase{"NothingToCut", 5, 4, {0, 0, 5, 4}},
                                           TrimCase{"FullyTransparent", 6, 6, {0, 0, 0, 0}}),
                         [](const ::testing::TestParamInfo<TrimCase>& p) {
                             return std::string(p.param.name);
                         });

struct LookCase {
    const char* name;
    std::vector<std::string> options;
    Made made;
    bool powerOfTwo = false;
    bool square = false;
};

class SheetLook : public ::testing::TestWithParam<LookCase> {};

// Scaled, extruded, turned, on power-of-two or square pages: each frame cut
// and turned back is the scaled image, its extrusion its edge pixels.
TEST_P(SheetLook, FramesCutAndTurnedBackAreTheScaledImages) {
    const LookCase& c = GetParam();
    Archive a = mixedArchive();
    // Tall frames, which a turn lays in the rows of the wide ones.
    for (int i = 0; i < 6; ++i) {
        a.entries.push_back(boxed("T" + std::to_string(i) + ".RLE", 5, 19, {1, 2, 3, 16}));
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    std::vector<std::string> args = {"sheet", "-o", "s.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("in.arc");
    const Output o = spritearc(args, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Page> pages = readSheet(fs, "s");
    ASSERT_FALSE(pages.empty());
    std::vector<std::string> names;
    expectFramesAreUnpacksImages(pages, unpacked, c.made, names);
    EXPECT_EQ(names.size(), unpacked.size());
    int turned = 0;
    for (const Page& p : pages) {
        EXPECT_EQ(p.map["meta"]["scale"], std::to_string(c.made.scale));
        const uint32_t w = p.image.width;
        const uint32_t h = p.image.height;
        if (c.powerOfTwo) {
            EXPECT_EQ(w & (w - 1), 0u) << w;
            EXPECT_EQ(h & (h - 1), 0u) << h;
        }
        if (c.square) {
            EXPECT_EQ(w, h);
        }
        for (const auto& [name, f] : framesOf(p.map)) {
            turned += f["rotated"].get<bool>() ? 1 : 0;
        }
    }
    const bool rotate =
        std::find(c.options.begin(), c.options.end(), "--rotate") != c.options.end();
    EXPECT_EQ(turned > 0, rotate);
}

INSTANTIATE_TEST_SUITE_P(
    Sheet, SheetLook,
    ::testing::Values(
        LookCase{"Scale2", {"--scale", "2", "--max-size", "64"}, {64, 1, 2, 0}},
        LookCase{"Scale3Extrude2", {"--scale", "3", "--extrude", "2"}, {4096, 1, 3, 2}},
        LookCase{"Extrude1NoPadding",
                 {"--extrude", "1", "--padding", "0", "--max-size", "40"},
                 {40, 0, 1, 1}},
        LookCase{"Rotate", {"--rotate", "--padding", "0", "--max-size", "40"}, {40, 0, 1, 0}},
        LookCase{"RotateScaledExtruded",
                 {"--rotate", "--scale", "2", "--extrude", "1", "--max-size", "80"},
                 {80, 1, 2, 1}},
        LookCase{"PowerOfTwo", {"--pot", "--max-size", "50"}, {32, 1, 1, 0}, true},
        LookCase{"Square", {"--square", "--max-size", "40"}, {40, 1, 1, 0}, false, true},
        LookCase{"PowerOfTwoSquare",
                 {"--pot", "--square", "--no-trim"},
                 {4096, 1, 1, 0, false},
                 true,
                 true}),
    [](const ::testing::TestParamInfo<LookCase>& p) { return std::string(p.param.name); });

// A page is drawn a band of rows at a time, as its pieces are deflated:
// frames that reach across bands, trimmed or not, scaled, extruded or
// turned, come out as on a page drawn in one band, and are unpack's images;
// so do tall RLE frames whose rows take cells from the rows below, decoded
// for each band from a row kept in the one before.
TEST(Sheet, PagesDrawnInBandsAreThePagesDrawnWhole) {
    Archive a;
    a.palettes = {ramp(3), ramp(11)};
    for (int i = 0; i < 12; ++i) {
        a.entries.push_back(sprite("S" + std::to_string(i) + ".RLE", static_cast<uint16_t>(97 + i),
                                   static_cast<uint16_t>(90 + 20 * i),
                                   static_cast<uint16_t>(i % 2)));
        a.entries.push_back(boxed("B" + std::to_string(i) + ".RLE", 60, 200, {3, 5, 50, 180}));
        a.entries.push_back(tile("T" + std::to_string(i) + ".IMG", static_cast<uint16_t>(40 + i),
                                 static_cast<uint16_t>(150 + 30 * i)));
    }
    for (int i = 0; i < 3; ++i) {
        a.entries.push_back(carried("C" + std::to_string(i) + ".RLE",
                                    static_cast<uint16_t>(50 + 9 * i),
                                    static_cast<uint16_t>(700 + 111 * i)));
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const std::map<std::string, RgbaImage> unpacked = unpackedImages(fs);
    struct Look {
        const char* name;
        Made made;
        bool rotate;
    };
    for (const Look& look :
         {Look{"plain", {}, false}, Look{"untrimmed", {4096, 1, 1, 0, false}, false},
          Look{"scaled and extruded", {4096, 1, 3, 2}, false},
          Look{"turned", {4096, 0, 1, 0}, true}}) {
        SCOPED_TRACE(look.name);
        SheetOptions o;
        o.archive = "in.arc";
        o.level = kFastDeflateLevel;
        o.padding = static_cast<uint32_t>(look.made.padding);
        o.trim = look.made.trim;
        o.scale = look.made.scale;
        o.extrude = static_cast<uint32_t>(look.made.extrude);
        o.rotate = look.rotate;
        std::ostringstream err;
        o.output = "bands/s.png";
        o.piecesAtOnce = 1;
        ASSERT_EQ(sheetArchive(o, err, fs), Status::Complete) << err.str();
        o.output = "whole/s.png";
        o.piecesAtOnce = 1 << 16;
        ASSERT_EQ(sheetArchive(o, err, fs), Status::Complete) << err.str();
        const Bytes& page = fileAt(fs, "bands/s.png");
        EXPECT_GT(page.size(), size_t{1} << 16); // many pieces
        EXPECT_EQ(page, fileAt(fs, "whole/s.png"));
        EXPECT_EQ(fileAt(fs, "bands/s.json"), fileAt(fs, "whole/s.json"));
        std::vector<std::string> names;
        expectFramesAreUnpacksImages(readSheet(fs, "bands/s"), unpacked, look.made, names);
        EXPECT_EQ(names.size(), unpacked.size());
    }
}

// The multi-pack map holds every page's frames as the page maps do, and the
// CSV file one line for each frame with the same numbers.
TEST(Sheet, MultiPackMapAndCsvHoldTheFramesOfEveryPage) {
    Archive a = mixedArchive();
    a.entries.push_back(boxed("A,B.RLE", 6, 6, {1, 1, 4, 4})); // a name CSV quotes
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const Output o = spritearc(
        {"sheet", "--max-size", "32", "--format", "json,csv", "-o", "s.png", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Page> pages = readSheet(fs, "s");
    ASSERT_GT(pages.size(), 1u);
    const json multi = jsonAt(fs, "s.json");
    ASSERT_EQ(multi["textures"].size(), pages.size());
    std::vector<std::string> csvWant = {"name,image,x,y,w,h,rotated,trimmed,source_x,source_y,"
                                        "source_w,source_h,index,palette"};
    for (size_t k = 0; k < pages.size(); ++k) {
        const json& t = multi["textures"][k];
        const json& meta = pages[k].map["meta"];
        for (const char* key : {"image", "image_hash", "format", "size", "scale"}) {
            EXPECT_EQ(t[key], meta[key]) << key;
        }
        ASSERT_TRUE(t["frames"].is_array());
        std::map<std::string, json> frames;
        for (const json& f : t["frames"]) {
            json unnamed = f;
            unnamed.erase("filename");
            frames[f["filename"]] = unnamed;
        }
        EXPECT_EQ(frames, framesOf(pages[k].map));
        for (const json& f : t["frames"]) {
            const std::string name = f["filename"];
            // A comma in a name is quoted, as RFC 4180 writes it.
            const std::string quoted =
                name.find(',') == std::string::npos ? name : "\"" + name + "\"";
            auto n = [](const json& v) { return "," + std::to_string(v.get<int64_t>()); };
            csvWant.push_back(quoted + "," + meta["image"].get<std::string>() + n(f["frame"]["x"]) +
                              n(f["frame"]["y"]) + n(f["frame"]["w"]) + n(f["frame"]["h"]) + "," +
                              (f["rotated"].get<bool>() ? "1" : "0") + "," +
                              (f["trimmed"].get<bool>() ? "1" : "0") +
                              n(f["spriteSourceSize"]["x"]) + n(f["spriteSourceSize"]["y"]) +
                              n(f["sourceSize"]["w"]) + n(f["sourceSize"]["h"]) + n(f["index"]) +
                              n(f["palette"]));
        }
    }
    EXPECT_EQ(multi["left_out"], pages[0].map["left_out"]);
    const Bytes& csv = fileAt(fs, "s.csv");
    std::string want;
    for (const std::string& line : csvWant) {
        want += line + "\r\n";
    }
    EXPECT_EQ(std::string(csv.begin(), csv.end()), want);

    // Only the CSV file: no JSON map.
    MemoryFileSystem only;
    only.files["in.arc"] = fs.files["in.arc"];
    ASSERT_EQ(spritearc({"sheet", "--format", "csv", "-o", "s.png", "in.arc"}, only).status, 0);
    EXPECT_EQ(only.files.count("s.csv"), 1u);
    EXPECT_EQ(only.files.count("s.json"), 0u);
}

std::string textAt(const MemoryFileSystem& fs, const std::string& path) {
    const Bytes& b = fileAt(fs, path);
    return std::string(b.begin(), b.end());
}

// Animation groups, a name that a group's stem takes, bitmap entries and
// trimmed sprites: the frame list as Aseprite, Godot and Tiled get it.
Archive animatedArchive() {
    Archive a;
    a.palettes = {ramp(0), ramp(4)};
    a.entries = {boxed("WALK10.RLE", 8, 9, {1, 2, 5, 6}),
                 tile("GRASS.IMG", 8, 8),
                 boxed("WALK01.RLE", 8, 9, {0, 0, 8, 9}),
                 boxed("RUN_1.RLE", 6, 6, {2, 2, 2, 2}),
                 boxed("WALK.RLE", 5, 5, {1, 1, 3, 3}),
                 boxed("WALK02.RLE", 8, 9, {2, 1, 4, 8}),
                 tile("ROCK.IMG", 5, 7, 1),
                 boxed("RUN_2.RLE", 6, 6, {0, 0, 6, 6})};
    return a;
}

// The hash map's frames by name, to hold the other maps against.
std::map<std::string, json> mapFrames(const MemoryFileSystem& fs) {
    return framesOf(jsonAt(fs, "s.json"));
}

// Aseprite's JSON: the frames in group order named by their place, a tag
// for each group, and the same frames as the TexturePacker map.
TEST(SheetMaps, AsepriteFramesAreInGroupOrderWithATagForEachGroup) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(animatedArchive());
    ASSERT_EQ(spritearc({"sheet", "--format", "json,aseprite", "-o", "s.png", "in.arc"}, fs).status,
              0);
    const json ase = jsonAt(fs, "s.aseprite.json");
    const std::map<std::string, json> frames = mapFrames(fs);
    std::vector<std::string> order;
    for (size_t k = 0; k < ase["frames"].size(); ++k) {
        json f = ase["frames"][k];
        EXPECT_EQ(f["filename"], std::to_string(k));
        EXPECT_EQ(f["duration"], 100);
        order.push_back(f["name"]);
        for (const char* key : {"filename", "duration", "name"}) {
            f.erase(key);
        }
        EXPECT_EQ(f, frames.at(order.back())) << order.back();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"WALK01", "WALK02", "WALK10", "GRASS", "RUN_1",
                                               "RUN_2", "WALK", "ROCK"}));
    EXPECT_EQ(ase["meta"]["frameTags"],
              json::parse(R"([{"name": "WALK", "from": 0, "to": 2, "direction": "forward",
                               "color": "#000000ff"},
                              {"name": "RUN", "from": 4, "to": 5, "direction": "forward",
                               "color": "#000000ff"}])"));
    EXPECT_EQ(ase["meta"]["image"], "s.png");
}

// Godot's SpriteFrames read back by a reader of our own (no Godot 4 runs
// here), after Godot's text resource format: each animation's frames are
// AtlasTextures whose region is the frame on its page and whose margin
// puts a trimmed frame back inside its whole size.
TEST(SheetMaps, GodotSpriteFramesHoldEachFramesRegionAndMargin) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(animatedArchive());
    ASSERT_EQ(
        spritearc({"sheet", "--format", "json,godot", "--max-size", "16", "-o", "s.png", "in.arc"},
                  fs)
            .status,
        0);
    std::map<std::string, json> frames;
    std::vector<std::string> pageImages;
    for (int k = 0; fs.files.count("s-" + std::to_string(k) + ".json") != 0; ++k) {
        const json map = jsonAt(fs, "s-" + std::to_string(k) + ".json");
        pageImages.push_back(map["meta"]["image"]);
        for (auto& [name, f] : framesOf(map)) {
            f["page"] = k;
            frames[name] = f;
        }
    }
    ASSERT_GT(pageImages.size(), 1u);
    const std::string tres = textAt(fs, "s.tres");
    ASSERT_EQ(tres.rfind("[gd_resource type=\"SpriteFrames\" load_steps=", 0), 0u);

    // The pages, then one AtlasTexture for each frame.
    std::map<std::string, std::string> pageOf; // id -> image
    const std::regex ext(R"re(\[ext_resource type="Texture2D" path="([^"]*)" id="([^"]*)"\])re");
    for (std::sregex_iterator m(tres.begin(), tres.end(), ext), end; m != end; ++m) {
        pageOf[(*m)[2]] = (*m)[1];
    }
    EXPECT_EQ(pageOf.size(), pageImages.size());
    struct Atlas {
        std::string image;
        json region;
        json margin;
    };
    std::map<std::string, Atlas> atlases;
    const std::regex sub(
        R"re(\[sub_resource type="AtlasTexture" id="([^"]*)"\]\natlas = ExtResource\("([^"]*)"\)\nregion = Rect2\((\d+), (\d+), (\d+), (\d+)\)\n(margin = Rect2\((\d+), (\d+), (\d+), (\d+)\)\n)?)re");
    auto rect = [](const std::smatch& m, int at) {
        return json({{"x", std::stoi(m[at])},
                     {"y", std::stoi(m[at + 1])},
                     {"w", std::stoi(m[at + 2])},
                     {"h", std::stoi(m[at + 3])}});
    };
    for (std::sregex_iterator m(tres.begin(), tres.end(), sub), end; m != end; ++m) {
        atlases[(*m)[1]] = {pageOf.at((*m)[2]), rect(*m, 3),
                            (*m)[7].matched ? rect(*m, 8) : json()};
    }
    EXPECT_EQ(atlases.size(), frames.size());

    // The animations: each a name and its textures, in frame order.
    std::map<std::string, std::vector<std::string>> animations;
    const size_t start = tres.find("[resource]\nanimations = [");
    ASSERT_NE(start, std::string::npos);
    const std::regex animation(
        R"re(\{\n"frames": \[((?:.|\n)*?)\],\n"loop": true,\n"name": &"([^"]*)",\n"speed": 10.0\n\})re");
    const std::regex texture(R"re(SubResource\("([^"]*)"\))re");
    const std::string rest = tres.substr(start);
    for (std::sregex_iterator m(rest.begin(), rest.end(), animation), end; m != end; ++m) {
        const std::string list = (*m)[1];
        std::vector<std::string>& ids = animations[(*m)[2]];
        for (std::sregex_iterator t(list.begin(), list.end(), texture); t != end; ++t) {
            ids.push_back((*t)[1]);
        }
    }
    const std::map<std::string, std::vector<std::string>> want = {
        {"WALK", {"WALK01", "WALK02", "WALK10"}},
        {"RUN", {"RUN_1", "RUN_2"}},
        {"WALK~2", {"WALK"}},
        {"GRASS", {"GRASS"}},
        {"ROCK", {"ROCK"}}};
    ASSERT_EQ(animations.size(), want.size());
    for (const auto& [name, members] : want) {
        SCOPED_TRACE(name);
        ASSERT_EQ(animations.count(name), 1u);
        ASSERT_EQ(animations[name].size(), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const json& f = frames.at(members[i]);
            const Atlas& a = atlases.at(animations[name][i]);
            EXPECT_EQ(a.image, pageImages[f["page"].get<size_t>()]);
            EXPECT_EQ(a.region, f["frame"]);
            const json& at = f["spriteSourceSize"];
            const json& whole = f["sourceSize"];
            EXPECT_EQ(a.margin, f["trimmed"].get<bool>()
                                    ? json({{"x", at["x"]},
                                            {"y", at["y"]},
                                            {"w", whole["w"].get<int>() - at["w"].get<int>()},
                                            {"h", whole["h"].get<int>() - at["h"].get<int>()}})
                                    : json())
                << members[i];
        }
    }

    // Neither Godot nor Tiled takes a turned frame.
    const Output o = spritearc({"sheet", "--rotate", "--format", "godot", "in.arc"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "spritearc: --rotate: Godot's and Tiled's maps cannot hold turned frames\n"
                     "Try 'spritearc --help' for more information.\n");
}

// The Tiled tileset, read back by a reader of our own after Tiled's TSX
// format (Debian's Tiled predates sub-rectangle tiles): its tiles are the
// bitmap entries, each the sub-rectangle of its page that its frame is.
TEST(SheetMaps, TiledTilesetHoldsTheBitmapEntriesAsSubRectangles) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(animatedArchive());
    ASSERT_EQ(spritearc({"sheet", "--format", "json,tiled", "-o", "s.png", "in.arc"}, fs).status,
              0);
    const std::map<std::string, json> frames = mapFrames(fs);
    const std::string tsx = textAt(fs, "s.tsx");
    EXPECT_NE(tsx.find("<tileset version=\"1.10\" name=\"s\" tilewidth=\"8\" tileheight=\"8\" "
                       "tilecount=\"2\" columns=\"0\">"),
              std::string::npos);
    const std::regex tileRe(
        R"re(<tile id="(\d+)" x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)">\n  <properties>\n   <property name="name" value="([^"]*)"/>\n   <property name="index" type="int" value="(\d+)"/>\n   <property name="palette" type="int" value="(\d+)"/>\n  </properties>\n  <image source="([^"]*)" width="(\d+)" height="(\d+)"/>\n </tile>)re");
    std::vector<std::string> names;
    const json meta = jsonAt(fs, "s.json")["meta"];
    for (std::sregex_iterator m(tsx.begin(), tsx.end(), tileRe), end; m != end; ++m) {
        const std::string name = (*m)[6];
        SCOPED_TRACE(name);
        EXPECT_EQ(std::stoul((*m)[1]), names.size());
        names.push_back(name);
        const json& f = frames.at(name);
        EXPECT_EQ(json({{"x", std::stoi((*m)[2])},
                        {"y", std::stoi((*m)[3])},
                        {"w", std::stoi((*m)[4])},
                        {"h", std::stoi((*m)[5])}}),
                  f["frame"]);
        EXPECT_EQ(std::stoi((*m)[7]), f["index"]);
        EXPECT_EQ(std::stoi((*m)[8]), f["palette"]);
        EXPECT_EQ((*m)[9], meta["image"]);
        EXPECT_EQ(std::stoi((*m)[10]), meta["size"]["w"]);
        EXPECT_EQ(std::stoi((*m)[11]), meta["size"]["h"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GRASS", "ROCK"}));
}

#ifndef _WIN32
namespace fsys = std::filesystem;

std::map<std::string, Bytes> filesIn(const fsys::path& d) {
    std::map<std::string, Bytes> files;
    for (const fsys::directory_entry& f : fsys::directory_iterator(d)) {
        std::ifstream in(f.path(), std::ios::binary);
        files[f.path().filename().string()] =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

void putFiles(const fsys::path& d, const std::map<std::string, Bytes>& files) {
    fsys::remove_all(d);
    fsys::create_directories(d);
    for (const auto& [name, b] : files) {
        std::ofstream(d / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
}

int sheetOn(const fsys::path& arc, const fsys::path& out) {
    std::ostringstream quiet;
    return spritearcMain(
        {"spritearc", "sheet", "--max-size", "32", "-o", (out / "s.png").string(), arc.string()},
        quiet, quiet, realFileSystem());
}

// A sheet interrupted, over the sheet of another archive, at every point
// where one of its files takes its path (the signal raised right there, in
// a forked run): a map is never beside a page of another run that its
// hashes take for its own. A new map is placed only after its pages, so it
// is never beside an old page; an old map beside a new page names the old
// page's hash, which tells them apart.
TEST(SheetFiles, AnInterruptedSheetLeavesNoMapThatTakesAnotherRunsPage) {
    const fsys::path dir =
        fsys::path(::testing::TempDir()) / ("spritearc-sheet-" + std::to_string(getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    Archive a = mixedArchive();
    const fsys::path oldArc = dir / "in" / "old.arc";
    const fsys::path newArc = dir / "in" / "new.arc";
    const Bytes oldBytes = build(a);
    a.palettes = {ramp(5), ramp(17)}; // the same frames in other colours
    const Bytes newBytes = build(a);
    putFiles(dir / "in", {{"old.arc", oldBytes}, {"new.arc", newBytes}});
    ASSERT_EQ(sheetOn(oldArc, dir / "old"), 0);
    ASSERT_EQ(sheetOn(newArc, dir / "new"), 0);
    const std::map<std::string, Bytes> before = filesIn(dir / "old");
    const std::map<std::string, Bytes> after = filesIn(dir / "new");
    ASSERT_EQ(after.size(), 5u); // two pages, their maps and the multi-pack map
    int toldApart = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        for (int nth = 1; nth <= static_cast<int>(after.size()); ++nth) {
            const Interrupt in{sig, seams::FileEvent::Placed, nth, -1};
            SCOPED_TRACE(describe(in));
            const fsys::path out = dir / "out";
            putFiles(out, before);
            ASSERT_TRUE(endedAsAsked(runForked([&] { return sheetOn(newArc, out); }, in), in));
            const std::map<std::string, Bytes> now = filesIn(out);
            auto isNew = [&](const std::string& name) {
                EXPECT_TRUE(now.at(name) == after.at(name) || now.at(name) == before.at(name))
                    << name;
                return now.at(name) == after.at(name);
            };
            for (const auto& [name, bytes] : now) {
                if (name.size() < 5 || name.substr(name.size() - 5) != ".json") {
                    continue;
                }
                const json map = json::parse(std::string(bytes.begin(), bytes.end()));
                json described = map.contains("textures") ? map["textures"] : json::array();
                if (described.empty()) {
                    described.push_back(map["meta"]);
                }
                for (const json& page : described) {
                    const std::string image = page["image"];
                    SCOPED_TRACE(name + " naming " + image);
                    const bool sameRun = isNew(name) == isNew(image);
                    EXPECT_FALSE(isNew(name) && !isNew(image));
                    EXPECT_EQ(page["image_hash"] == hashOf(now.at(image)), sameRun);
                    toldApart += sameRun ? 0 : 1;
                }
            }
        }
    }
    EXPECT_GT(toldApart, 0); // the runs did end between a page and its map
    fsys::remove_all(dir);
}
#endif

} // namespace
} // namespace s2b
