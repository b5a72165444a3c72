// spritearc sheet: the pages and their maps read back, every frame cut from
// its page against unpack's RGBA image of the entry, the page limits, and
// the entries a sheet leaves out.
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "png_read.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;
using nlohmann::json;
using Output = SpritearcOutput;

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
            pixels.push_back(static_cast<uint8_t>(31 * j + 7 * i + w));
            alpha.push_back(static_cast<Alpha>((i + 2 * j) % 3));
        }
        rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    return rleOf(name, w, rows, pal);
}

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
    a.palettes = {ramp(0), ramp(9)};
    a.entries = {sprite("HERO.RLE", 7, 5),       sprite("hero.RLE", 3, 9, 1),
                 tile("TILE.IMG", 12, 6, 1),     sprite("TALL.RLE", 2, 30),
                 tile("WIDE.IMG", 30, 2),        tile("NONE.IMG", 5, 0),
                 rleOf("EMPTY.RLE", 0, {{}, {}})};
    for (int i = 0; i < 12; ++i) {
        a.entries.push_back(sprite("S" + std::to_string(i) + ".RLE", 4 + i % 3, 4, i % 2));
    }
    return a;
}

using Pixel = std::array<uint8_t, 4>;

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
    if (fs.files.count(stem + ".json") != 0) {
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
        EXPECT_EQ(p.map["meta"]["scale"], "1");
        pages.push_back(std::move(p));
    }
    return pages;
}

// The frames of a map by name, in either style.
std::map<std::string, json> framesOf(const json& map) {
    std::map<std::string, json> out;
    if (map["frames"].is_array()) {
        for (const json& f : map["frames"]) {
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
    const Output o = spritearc({"unpack", "--rgba", "-o", "u", "in.arc"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    const json manifest = jsonAt(fs, "u/manifest.json");
    std::map<std::string, RgbaImage> out;
    for (const json& e : manifest["entries"]) {
        if (e["picture"].is_null()) {
            continue;
        }
        const std::string picture = e["picture"];
        const std::string file = e["rgba"].is_null() ? picture : e["rgba"].get<std::string>();
        out[picture.substr(0, picture.size() - 4)] = readRgba(fileAt(fs, "u/" + file));
    }
    return out;
}

struct Rect {
    int64_t x, y, w, h;
};

Rect rectOf(const json& r) {
    return {r["x"], r["y"], r["w"], r["h"]};
}

// Every frame against unpack's image, on a page no larger than maxSize,
// apart from the others by the padding; the pixels outside all frames are
// transparent. The frames' names go to names.
void expectFramesAreUnpacksImages(const std::vector<Page>& pages,
                                  const std::map<std::string, RgbaImage>& unpacked, int64_t maxSize,
                                  int64_t padding, std::vector<std::string>& names) {
    for (size_t k = 0; k < pages.size(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        const RgbaImage& page = pages[k].image;
        EXPECT_LE(page.width, maxSize);
        EXPECT_LE(page.height, maxSize);
        std::vector<bool> covered(page.pixels.size(), false);
        std::vector<Rect> rects;
        for (const auto& [name, f] : framesOf(pages[k].map)) {
            SCOPED_TRACE(name);
            names.push_back(name);
            const Rect r = rectOf(f["frame"]);
            ASSERT_EQ(unpacked.count(name), 1u);
            const RgbaImage& want = unpacked.at(name);
            EXPECT_EQ(r.w, want.width);
            EXPECT_EQ(r.h, want.height);
            EXPECT_EQ(f["rotated"], false);
            EXPECT_EQ(f["trimmed"], false);
            EXPECT_EQ(f["spriteSourceSize"], json({{"x", 0}, {"y", 0}, {"w", r.w}, {"h", r.h}}));
            EXPECT_EQ(f["sourceSize"], json({{"w", r.w}, {"h", r.h}}));
            EXPECT_TRUE(f["index"].is_number_integer());
            EXPECT_TRUE(f["palette"].is_number_integer());
            ASSERT_LE(r.x + r.w, page.width);
            ASSERT_LE(r.y + r.h, page.height);
            for (const Rect& o : rects) {
                const bool apart = r.x >= o.x + o.w + padding || o.x >= r.x + r.w + padding ||
                                   r.y >= o.y + o.h + padding || o.y >= r.y + r.h + padding;
                EXPECT_TRUE(apart) << "overlaps or touches the frame at " << o.x << ", " << o.y;
            }
            rects.push_back(r);
            for (int64_t y = 0; y < r.h; ++y) {
                for (int64_t x = 0; x < r.w; ++x) {
                    const size_t at = static_cast<size_t>((r.y + y) * page.width + r.x + x);
                    covered[at] = true;
                    ASSERT_EQ(page.pixels[at], want.pixels[static_cast<size_t>(y * r.w + x)])
                        << "pixel " << x << ", " << y;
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
    expectFramesAreUnpacksImages(pages, unpacked, 32, 2, names);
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
    expectFramesAreUnpacksImages(pages, unpacked, 4096, 0, names);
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
    expectFramesAreUnpacksImages(pages, fit, 16, 1, names);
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
