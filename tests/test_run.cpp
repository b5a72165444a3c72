// Whole runs against the in-memory file system: statuses, both conversions
// byte for byte, output selection, malformed archives and failing outputs.
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

// Runs the tool on the archive, stored as in.arc: the default output
// directory is "in".
struct Result {
    // Starts at -1, a value that no test expects, so a status that was never set cannot pass for a
    // result.
    int status = -1;
    MemoryFileSystem fs;
    // The pointer leads into this Result's own file map, so it lives only as long as the Result
    // does. A test that calls this on a temporary must finish with the bytes inside the same
    // expression. A path with no file gives null, which is how tests ask whether a file was
    // written or removed.
    const Bytes* file(const std::string& path) const {
        const auto it = fs.files.find(path);
        return it == fs.files.end() ? nullptr : &it->second;
    }
    // Leaves out just the archive, so files that a setup function put there beforehand are listed
    // too. Tests compare the whole vector with a fixed list, so such a list must stand in the
    // order in which the file map is walked.
    std::vector<std::string> outputs() const {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : fs.files) {
            if (name != "in.arc") {
                names.push_back(withSlashes(name));
            }
        }
        return names;
    }
};

// Runs the whole tool once on a fresh file system. The setup comes after the archive is stored and
// before the tool starts, so it can add old files and directories, limit the disk space or make
// single paths fail. An empty setup is skipped, because calling an empty std::function throws.
Result convert(const Bytes& archive, std::vector<std::string> options = {},
               const std::function<void(MemoryFileSystem&)>& setup = {}, int threads = 0) {
    Result r;
    r.fs.files["in.arc"] = archive;
    if (setup) {
        setup(r.fs);
    }
    std::vector<std::string> args{"sprite2bmp"};
    args.insert(args.end(), options.begin(), options.end());
    // The archive must come last: the tool takes its last argument as the archive, so an option
    // placed after it would be opened as a file.
    args.push_back("in.arc");
    r.status = exitStatus(run(args, r.fs, threads));
    return r;
}

// Builds an archive from just these three parts and leaves the other fields of Archive at their
// defaults. Tests that need another field, such as the trailer, fill an Archive themselves.
Bytes archiveOf(std::vector<Palette> palettes, std::vector<Entry> entries, uint8_t gap = 0) {
    Archive a;
    a.palettes = std::move(palettes);
    a.entries = std::move(entries);
    a.gap = gap;
    return build(a);
}

// A palette whose colour c has the fields (c % 32, c % 64, 31 - c % 32), and
// the BMP palette it must give, worked out from the widening rule.
Palette testPalette() {
    Palette p;
    for (int c = 0; c < 256; ++c) {
        // Red and blue have 5 bits and green has 6, hence the different remainders. Blue runs
        // against red, so swapped channels show up in the output. Colour 33 has the fields (1, 33,
        // 30).
        p.colours[c] = rgb565(c % 32, c % 64, 31 - c % 32);
    }
    return p;
}

Bytes testBmpPalette() {
    Bytes b;
    for (int c = 0; c < 256; ++c) {
        const int r = c % 32, g = c % 64, bl = 31 - c % 32;
        // Widening repeats the top bits at the bottom, so the largest field reaches 255: 31 gives
        // 248 + 7 and 63 gives 252 + 3. BMP palettes store blue, green, red and a zero byte.
        // Colour 33 with the fields (1, 33, 30) becomes F7 86 08 00.
        b.push_back(static_cast<uint8_t>(8 * bl + bl / 4));
        b.push_back(static_cast<uint8_t>(4 * g + g / 16));
        b.push_back(static_cast<uint8_t>(8 * r + r / 4));
        b.push_back(0);
    }
    return b;
}

// Mask pixels are 00 for transparent, 80 for half and FF for opaque. The palette shows 00 as
// black, FF as white and the 254 indexes between them as one grey, which makes 1 + 254 + 1 = 256
// entries or 1024 bytes.
Bytes defaultMaskPalette() {
    return concat(
        {fromHex("00 00 00 00"), repeat(fromHex("80 80 80 00"), 254), fromHex("FF FF FF 00")});
}

// The header of the worked 3 x 2 example.
const char* const kHeader3x2 = "42 4D 3E 04 00 00 00 00 00 00 36 04 00 00 28 00"
                               "00 00 03 00 00 00 02 00 00 00 01 00 08 00 00 00"
                               "00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00"
                               "00 00 00 00 00 00";

// The pixel rows of a BMP file (after header and palette).
Bytes rowsOf(const Bytes* file) {
    // The rows start at 14 + 40 + 1024 = 1078: file header, info header and 256 palette entries. A
    // missing or shorter file gives an empty result, the same as an image without rows, so where
    // the two must be told apart a test looks at the pointer or the file size as well.
    if (file == nullptr || file->size() < 1078) {
        return {};
    }
    return Bytes(file->begin() + 1078, file->end());
}

// Top row: FF 01 is one transparent cell and 02 10 11 two opaque pixels, which gives FF 10 11 with
// the mask 00 FF FF. Bottom row: FE 02 20 21 is two half pixels and 01 22 one opaque pixel, which
// gives 20 21 22 with the mask 80 80 FF. BMP rows go bottom first and are padded to 4 bytes, so
// the picture holds 20 21 22 00 FF 10 11 00.
RleEntry workedRle() {
    return rleOf("HERO.RLE", 3, {fromHex("FF 01 02 10 11"), fromHex("FE 02 20 21 01 22")});
}

// The same 3 x 2 size as the RLE example, so both share one expected header. Its pixels are stored
// as they are, top row first, and come out with the rows swapped.
BitmapEntry workedBitmap() {
    return bitmapOf("TILE.IMG", 3, 2, fromHex("10 11 12 20 21 22"));
}

TEST(Conversion, WorkedRleExample) {
    const Result r = convert(archiveOf({testPalette()}, {workedRle()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(*r.file("in/HERO.BMP"),
              concat({fromHex(kHeader3x2), testBmpPalette(), fromHex("20 21 22 00 FF 10 11 00")}));
    EXPECT_EQ(*r.file("in/HERO.MASK.BMP"), concat({fromHex(kHeader3x2), defaultMaskPalette(),
                                                   fromHex("80 80 FF 00 00 FF FF 00")}));
    // 1078 bytes of header and palette plus two rows of 4 bytes.
    EXPECT_EQ(r.file("in/HERO.BMP")->size(), 1086u);
    EXPECT_TRUE(r.fs.isDirectory("in"));
}

TEST(Conversion, WorkedBitmapExampleAndTheEntryAfterIt) {
    // The row gaps hold 0xEE and must not reach the output; the entry after
    // it starts at data start + 15.
    const Result r =
        convert(archiveOf({testPalette()}, {workedBitmap(), workedRle()}, 0xEE), {"-o:pics"});
    // A good run ends with 1 instead of 0 when it gets arguments besides the archive, here the
    // output directory. Other tests with options expect the same.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(*r.file("pics/TILE.BMP"),
              concat({fromHex(kHeader3x2), testBmpPalette(), fromHex("20 21 22 00 10 11 12 00")}));
    EXPECT_EQ(rowsOf(r.file("pics/HERO.BMP")), fromHex("20 21 22 00 FF 10 11 00"));
}

// One RLE entry per row: its rows, the options, the gap byte, and the pixel
// rows that picture and mask must hold (bottom row first).
struct RowCase {
    const char* what;
    uint16_t width;
    // Each element is one encoded row, that is run codes and pixels, not decoded cells. The image
    // height is taken from the number of elements.
    std::vector<Bytes> rows; // top first
    std::vector<std::string> options;
    Bytes picture;
    Bytes mask;
    // Stands last with a default, so that most cases can leave it out of their initialiser list.
    uint8_t gap = 0;
};

// GoogleTest finds this overload by its name and prints the case with it. Without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.what;
}

class RunCodes : public ::testing::TestWithParam<RowCase> {};

TEST_P(RunCodes, DecodeIntoPictureAndMask) {
    const RowCase& c = GetParam();
    RleEntry e;
    e.name = nameField("S.RLE");
    e.width = c.width;
    e.height = static_cast<uint16_t>(c.rows.size());
    e.rows = c.rows;
    const Result r = convert(archiveOf({testPalette()}, {e}, c.gap), c.options);
    // ASSERT ends the test here, so rows are not compared after a run that ended with the wrong
    // status. Without options a good run gives 0, with options 1.
    ASSERT_EQ(r.status, c.options.empty() ? 0 : 1);
    EXPECT_EQ(rowsOf(r.file("in/S.BMP")), c.picture);
    EXPECT_EQ(rowsOf(r.file("in/S.MASK.BMP")), c.mask);
}

// The cast wraps at 256, so longer or later sequences start again at 0: counting(3, 254) is FE FF
// 00.
Bytes counting(int n, int first = 0) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(first + i));
    }
    return b;
}

// Counts 0 to FD mean opaque pixels, while FE and FF announce a half or transparent run with its
// own count byte; hence the longest opaque run is 253 and the others 255. Rows are decoded bottom
// first into cells that are not cleared in between. In the carry-over case the bottom row gives 20
// 21 22, then 01 33 changes only the first cell, which leaves 33 21 22. Padding belongs to the
// cells as well: the surplus 04 of the bottom row is still there beside 05 06 07.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCodes,
    ::testing::Values(RowCase{"longest opaque run",
                              253,
                              {opaque(counting(253))},
                              {},
                              concat({counting(253), Bytes(3, 0)}),
                              concat({Bytes(253, 0xFF), Bytes(3, 0)})},
                      RowCase{"longest half run",
                              255,
                              {half(counting(255, 1))},
                              {},
                              concat({counting(255, 1), Bytes(1, 0)}),
                              concat({Bytes(255, 0x80), Bytes(1, 0)})},
                      RowCase{"longest transparent run",
                              255,
                              {transparent(255)},
                              {},
                              concat({Bytes(255, 0xFF), Bytes(1, 0)}),
                              Bytes(256, 0)},
                      RowCase{"empty runs use 1, 2 and 2 bytes",
                              1,
                              {fromHex("FF 00 FE 00 00 01 42")},
                              {},
                              fromHex("42 00 00 00"),
                              fromHex("FF 00 00 00")},
                      RowCase{"transparent index -1",
                              2,
                              {fromHex("FF 02")},
                              {"-i:-1"},
                              fromHex("FF FF 00 00"),
                              fromHex("00 00 00 00")},
                      RowCase{"transparent index 0",
                              2,
                              {fromHex("FF 01 01 09")},
                              {"-i:00"},
                              fromHex("00 09 00 00"),
                              fromHex("00 FF 00 00")},
                      RowCase{"short row carries the previous row over",
                              3,
                              {fromHex("01 33"), fromHex("FE 02 20 21 01 22")},
                              {},
                              fromHex("20 21 22 00 33 21 22 00"),
                              fromHex("80 80 FF 00 FF 80 FF 00")},
                      RowCase{"surplus pixel goes into the padding and stays",
                              3,
                              {fromHex("03 05 06 07"), fromHex("04 01 02 03 04")},
                              {},
                              fromHex("01 02 03 04 05 06 07 04"),
                              fromHex("FF FF FF FF FF FF FF FF")},
                      RowCase{"cells the first row misses start transparent",
                              3,
                              {fromHex("01 07")},
                              {},
                              fromHex("07 FF FF 00"),
                              fromHex("FF 00 00 00")},
                      // The last code of the bottom row is 0xFF: its count is the first
                      // byte after the pixel data (the gap byte, 2).
                      RowCase{"run reaching past its row",
                              3,
                              {fromHex("01 33 FF")},
                              {},
                              fromHex("33 FF FF 00"),
                              fromHex("FF 00 00 00"),
                              0x02},
                      RowCase{"width 0", 0, {fromHex("00"), fromHex("FF 00")}, {}, {}, {}},
                      RowCase{"height 0", 5, {}, {}, {}, {}}),
    [](const auto& c) { return caseName(c.param.what); });

TEST(Conversion, EqualAndDecreasingOffsetsRepeatTheRowBefore) {
    RleEntry e;
    e.name = nameField("S.RLE");
    e.width = 2;
    e.height = 3;
    e.data = fromHex("02 0A 0B");
    // Row 2 (decoded first) is 02 0A 0B; row 1 has length 0; row 0 starts
    // after row 1 (length -3).
    e.offsets = {3, 0, 0};
    // Each row ends where the next one starts, and the last ends at the data size. Offsets 3, 0, 0
    // with 3 bytes give the lengths -3, 0 and 3. A length of zero or less must count as a row
    // without codes, not as a broken archive, so both upper rows keep the cells 0A 0B.
    const Result r = convert(archiveOf({testPalette()}, {e}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(rowsOf(r.file("in/S.BMP")), repeat(fromHex("0A 0B 00 00"), 3));
    // Row 2 runs to size and puts its third pixel into the padding.
    e.data = fromHex("02 0A 0B 01 0C");
    // Now just the bottom row has codes, 5 bytes of them: two pixels, then 0C. A row of width 2
    // has 4 cells, so 0C fits into the first padding cell and is carried through the two empty
    // rows above.
    e.offsets = {0, 0, 0};
    const Result s = convert(archiveOf({testPalette()}, {e}));
    EXPECT_EQ(rowsOf(s.file("in/S.BMP")), repeat(fromHex("0A 0B 0C 00"), 3));
}

TEST(Conversion, EmptyImagesGiveHeaderAndPaletteOnly) {
    BitmapEntry flat = workedBitmap();
    flat.name = nameField("FLAT.IMG");
    flat.height = 0;
    // The pixels must go together with the dimension, so that the stored rows match an image with
    // none.
    flat.pixels.clear();
    BitmapEntry thin = workedBitmap();
    thin.name = nameField("THIN.IMG");
    thin.width = 0;
    thin.pixels.clear();
    const Result r = convert(archiveOf({testPalette()}, {flat, thin, workedRle()}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.file("in/FLAT.BMP")->size(), 1078u);
    EXPECT_EQ(r.file("in/THIN.BMP")->size(), 1078u);
    // The RLE entry stands behind both empty images, so its rows come out right only if the tool
    // steps over each of them by the correct number of bytes.
    EXPECT_EQ(rowsOf(r.file("in/HERO.BMP")), fromHex("20 21 22 00 FF 10 11 00"));
}

TEST(Conversion, BitmapPalFollowsSizeAndPicksThePalette) {
    // Two palettes; size puts pal into the tail's third byte, away from
    // where (w + 2) * h would; the next entry still follows the rows.
    Palette white;
    white.colours.fill(0xFFFF);
    BitmapEntry e = workedBitmap();
    // For a 3 x 2 bitmap (w + 2) * h is 10. With 12 the palette number lies elsewhere, so code
    // that worked out its place from the dimensions would read other bytes.
    e.size = 12;
    e.pal = 1;
    const Result r = convert(archiveOf({testPalette(), white}, {e, workedRle()}));
    ASSERT_EQ(r.status, 0);
    const Bytes* tile = r.file("in/TILE.BMP");
    // Bytes 54 to 1077 are the palette. Colour FFFF has the largest value in each field, so the
    // 256 entries widen to FF FF FF 00, which shows that palette 1 was taken and not palette 0.
    EXPECT_EQ(Bytes(tile->begin() + 54, tile->begin() + 1078), repeat(fromHex("FF FF FF 00"), 256));
    EXPECT_EQ(rowsOf(r.file("in/HERO.BMP")), fromHex("20 21 22 00 FF 10 11 00"));
}

TEST(Conversion, ManyEntriesOfBothKindsAndPalettes) {
    Archive a;
    a.palettes = {testPalette(), Palette{}};
    for (int i = 0; i < 40; ++i) {
        char name[16];
        if (i % 2 == 0) {
            std::snprintf(name, sizeof name, "R%02d.RLE", i);
            RleEntry e = workedRle();
            e.name = nameField(name);
            // RLE entries have even numbers, so i % 4 switches between the two palettes: R00 uses
            // 0, R02 uses 1, R04 uses 0 again.
            e.pal = static_cast<uint16_t>(i % 4 == 0 ? 0 : 1);
            a.entries.push_back(e);
        } else {
            std::snprintf(name, sizeof name, "B%02d.IMG", i);
            BitmapEntry e = workedBitmap();
            e.name = nameField(name);
            a.entries.push_back(e);
        }
    }
    const Result r = convert(build(a));
    ASSERT_EQ(r.status, 0);
    // 20 RLE entries give a picture and a mask each and 20 bitmaps give one picture each: 40 + 20
    // = 60.
    EXPECT_EQ(r.outputs().size(), 60u);
    EXPECT_EQ(rowsOf(r.file("in/B39.BMP")), fromHex("20 21 22 00 10 11 12 00"));
    const Bytes* r02 = r.file("in/R02.BMP");
    EXPECT_EQ(Bytes(r02->begin() + 54, r02->begin() + 1078), repeat(fromHex("00 00 00 00"), 256));
    EXPECT_EQ(*r.file("in/R00.BMP"),
              concat({fromHex(kHeader3x2), testBmpPalette(), fromHex("20 21 22 00 FF 10 11 00")}));
}

TEST(Conversion, EachSmallFileIsOneWrite) {
    const Result r = convert(archiveOf({testPalette()}, {workedRle(), workedBitmap()}));
    ASSERT_EQ(r.status, 0);
    // A picture and a mask from the RLE entry and one picture from the bitmap. Header, palette and
    // rows of a small file must therefore be gathered before they are written, since a separate
    // write for the header alone would raise the count.
    EXPECT_EQ(r.fs.writeCalls, 3);
}

TEST(Conversion, LargeImageIsWrittenInBlocks) {
    RleEntry e;
    e.name = nameField("BIG.RLE");
    e.width = 1000;
    e.height = 1000;
    const Bytes row = concat({transparent(200), opaque(counting(200)), half(counting(250)),
                              opaque(counting(100)), transparent(250)});
    // The runs add up to 200 + 200 + 250 + 100 + 250 = 1000 cells. That is a multiple of 4, so
    // these rows have no padding and the file size is simply 1078 + 1000 * 1000.
    e.rows.assign(1000, row);
    const Result r = convert(archiveOf({testPalette()}, {e}));
    ASSERT_EQ(r.status, 0);
    const Bytes* pic = r.file("in/BIG.BMP");
    ASSERT_EQ(pic->size(), 1078u + 1000u * 1000u);
    EXPECT_EQ(Bytes(pic->begin() + 1078 + 200, pic->begin() + 1078 + 400), counting(200));
    // The last byte of the file is the right end of the top row, which lies in a transparent run
    // and so holds the default index FF.
    EXPECT_EQ((*pic)[pic->size() - 1], 0xFF);
    // 1 MB per file in 256 KiB blocks.
    EXPECT_LE(r.fs.writeCalls, 10);
}

// A bitmap larger than a write block goes to the file in spans straight
// from the archive; the bytes are the same, and a disk that fills up during
// it still removes the file.
TEST(Conversion, LargeBitmapsByteForByte) {
    // Width 1001 needs 3 padding bytes in each row and 1024 none, so both ways of laying out the
    // rows are covered.
    for (const uint16_t width : {uint16_t{1001}, uint16_t{1024}}) {
        SCOPED_TRACE(width);
        BitmapEntry e;
        e.name = nameField("BIG.IMG");
        e.width = width;
        e.height = 600;
        // The seed is the width, and the standard fixes what mt19937 yields, so a failure comes
        // back with the same bytes on the next run.
        std::mt19937 rnd(width);
        for (size_t i = 0; i < size_t{width} * e.height; ++i) {
            e.pixels.push_back(static_cast<uint8_t>(rnd()));
        }
        Bytes want;
        // The outer remainder turns 4 into 0 when the width is already a multiple of 4. For 1001
        // it gives (4 - 1) % 4 = 3, for 1024 (4 - 0) % 4 = 0.
        const size_t spaces = (4 - width % 4) % 4;
        // Walks from the last row to the first because BMP stores the bottom row first. The
        // counter must be signed, or y >= 0 would never end the loop.
        for (int y = e.height - 1; y >= 0; --y) {
            const auto row = e.pixels.begin() + static_cast<long>(size_t{width} * y);
            want.insert(want.end(), row, row + width);
            want.insert(want.end(), spaces, 0);
        }
        const Bytes archive = archiveOf({testPalette()}, {e});
        const Result r = convert(archive);
        ASSERT_EQ(r.status, 0);
        const Bytes* file = r.file("in/BIG.BMP");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(Bytes(file->begin() + 54, file->begin() + 1078), testBmpPalette());
        // Compares inside EXPECT_TRUE, so a mismatch does not print some 600 KB of bytes as
        // EXPECT_EQ would try to.
        EXPECT_TRUE(rowsOf(file) == want);
        // 300000 bytes are more than one 256 KiB block but only about half of the file, so the
        // picture cannot be completed. The run must report the failed output with status 4 and
        // leave no partial file behind.
        const Result full =
            convert(archive, {}, [](MemoryFileSystem& fs) { fs.spaceLeft = 300000; });
        EXPECT_EQ(full.status, 4);
        EXPECT_EQ(full.file("in/BIG.BMP"), nullptr);
    }
}

// Rows of random runs over images that fill several write blocks, against a
// plain decoder: full rows, short rows that carry the row before over, empty
// rows, and rows that run into the padding, with rows ending on and across
// block boundaries.
struct WideCase {
    const char* what;
    uint16_t width;
    uint16_t height;
    std::vector<std::string> options;
};

void PrintTo(const WideCase& c, std::ostream* os) {
    *os << c.what;
}

class WideImages : public ::testing::TestWithParam<WideCase> {};

// Draws random runs once and keeps them in two forms: encoded for the archive and as plain values
// for a simple decoder in the test. The tool must produce the same cells from the first as the
// test does from the second. The seed is the width, so each case repeats exactly.
TEST_P(WideImages, MatchAPlainDecoder) {
    const WideCase& c = GetParam();
    // Rounds up to a multiple of 4: 4001 becomes 4004 and 65535 becomes 65536. Runs may fill these
    // cells, padding included, but not go beyond them.
    const size_t cells = (c.width + 3u) / 4u * 4u; // rows padded to 4 bytes
    std::mt19937 rnd(c.width);
    // Gives 0 to n - 1, so n must not be 0. The calls below keep to that: the widths are positive,
    // and the loop runs only while length - m is at least 1.
    auto below = [&rnd](size_t n) { return static_cast<size_t>(rnd() % n); };

    RleEntry e;
    e.name = nameField("WIDE.RLE");
    e.width = c.width;
    e.height = c.height;
    // Each row's runs as the plain decoder takes them: a mask value, and the
    // pixels (transparent ones as the default index).
    struct Run {
        uint8_t mask;
        Bytes pixels;
    };
    std::vector<std::vector<Run>> rows(c.height);
    for (std::vector<Run>& row : rows) {
        const size_t pick = below(10);
        // Of ten draws, 0 to 5 give a full row, 6 and 7 a row shorter than the width, 8 an empty
        // row and 9 a row that also fills the padding.
        const size_t length = pick < 6 ? c.width : pick < 8 ? below(c.width) : pick < 9 ? 0 : cells;
        Bytes codes;
        for (size_t m = 0; m < length;) {
            const uint8_t kind = Bytes{0x00, 0x80, 0xFF}[below(3)];
            Run run{kind, {}};
            // An opaque run stops at 253 because the next two count values are the codes for other
            // runs. The bound length - m keeps the run inside the chosen row length, so the
            // archive stays valid.
            const size_t n = 1 + below(std::min<size_t>(kind == 0xFF ? 253 : 255, length - m));
            for (size_t i = 0; i < n; ++i) {
                // Transparent runs store no pixels in the archive; FF stands here for the default
                // index that the tool puts into the picture.
                run.pixels.push_back(kind == 0 ? 0xFF : static_cast<uint8_t>(rnd()));
            }
            codes = concat({codes, kind == 0      ? transparent(static_cast<int>(n))
                                   : kind == 0x80 ? half(run.pixels)
                                                  : opaque(run.pixels)});
            row.push_back(run);
            m += n;
        }
        e.rows.push_back(codes);
    }
    // The plain decoder: one row of cells, changed run by run, bottom row
    // first.
    Bytes pic(cells, 0);
    Bytes msk(cells, 0);
    // Before the first row the visible cells are transparent, so the picture holds FF there, while
    // its padding and the whole mask hold 0. This shows when the bottom row is short or empty.
    std::fill_n(pic.begin(), c.width, 0xFF);
    Bytes wantPic;
    Bytes wantMsk;
    // Goes from the last row to the first, as the tool does. The cells live outside the loop and
    // must not be reset in it, since short and empty rows take their remaining cells from the row
    // decoded before.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        size_t m = 0;
        for (const Run& run : *row) {
            for (uint8_t pixel : run.pixels) {
                pic[m] = pixel;
                msk[m] = run.mask;
                ++m;
            }
        }
        wantPic.insert(wantPic.end(), pic.begin(), pic.end());
        wantMsk.insert(wantMsk.end(), msk.begin(), msk.end());
    }

    const Result r = convert(archiveOf({testPalette()}, {e}), c.options);
    ASSERT_EQ(r.status, c.options.empty() ? 0 : 1);
    const bool picture = c.options.empty() || c.options[0] != "-f:4";
    const bool mask = c.options.empty() || c.options[0] != "-f:2";
    // The files must exist or be absent exactly as selected before rows are compared, because a
    // missing file would otherwise just look like one with no rows.
    ASSERT_EQ(r.file("in/WIDE.BMP") != nullptr, picture);
    ASSERT_EQ(r.file("in/WIDE.MASK.BMP") != nullptr, mask);
    if (picture) {
        EXPECT_TRUE(rowsOf(r.file("in/WIDE.BMP")) == wantPic);
    }
    if (mask) {
        EXPECT_TRUE(rowsOf(r.file("in/WIDE.MASK.BMP")) == wantMsk);
    }
}

// 65535 is the largest width that the 16-bit field can hold, and 64 rows of 4096 bytes make
// exactly 256 KiB. The last two cases write just one of the two files, so picture and mask are
// each checked without the other.
INSTANTIATE_TEST_SUITE_P(Cases, WideImages,
                         ::testing::Values(WideCase{"4001 wide, 3 padding cells", 4001, 400, {}},
                                           WideCase{"widest rows", 65535, 24, {}},
                                           WideCase{"rows of 4 KiB", 4096, 300, {}},
                                           WideCase{"picture only", 4001, 300, {"-f:2"}},
                                           WideCase{"mask only", 4001, 300, {"-f:4"}}),
                         [](const auto& c) { return caseName(c.param.what); });

// Output selection ---------------------------------------------------------

TEST(OutputSelection, OnlySelectedFilesAreTouched) {
    const Bytes old = fromHex("6F 6C 64");
    const std::string pic = "in/HERO.BMP", mask = "in/HERO.MASK.BMP", tile = "in/TILE.BMP";
    const Result full = convert(archiveOf({testPalette()}, {workedRle(), workedBitmap()}));
    // The digit is a sum of bits: 1 for bitmap pictures, 2 for RLE pictures, 4 for masks. With 5,
    // the tile and the mask are written anew and the RLE picture keeps its old bytes.
    for (char digit : std::string("1234567")) {
        const int bits = digit - '0';
        const Result r = convert(archiveOf({testPalette()}, {workedRle(), workedBitmap()}),
                                 {std::string("-f:") + digit}, [&](MemoryFileSystem& fs) {
                                     fs.directories.insert("in");
                                     // Old content stands at all three paths, so a file that was
                                     // not selected must be neither overwritten nor removed.
                                     fs.files[pic] = fs.files[mask] = fs.files[tile] = old;
                                 });
        ASSERT_EQ(r.status, 1) << digit;
        EXPECT_EQ(*r.file(tile), (bits & 1) ? *full.file(tile) : old) << digit;
        EXPECT_EQ(*r.file(pic), (bits & 2) ? *full.file(pic) : old) << digit;
        EXPECT_EQ(*r.file(mask), (bits & 4) ? *full.file(mask) : old) << digit;
    }
}

TEST(OutputSelection, RowsAreCheckedWhateverIsSelected) {
    RleEntry bad = workedRle();
    // Width 3 is padded to 4 cells, so a fourth pixel would still be allowed and the fifth is the
    // first one too many. With -f:1 neither RLE file is written, yet the row must still be
    // checked.
    bad.rows[0] = fromHex("05 01 02 03 04 05"); // 5 pixels, 4 cells
    for (const char* digit : {"-f:1", "-f:2", "-f:4", "-f:7"}) {
        const Result r = convert(archiveOf({testPalette()}, {workedBitmap(), bad}), {digit});
        EXPECT_EQ(r.status, 3) << digit;
        EXPECT_EQ(r.file("in/HERO.BMP"), nullptr) << digit;
    }
}

TEST(OutputSelection, UnwrittenPicturesNeedNoPaletteAndNoRows) {
    // pal names no palette: fine while no picture of that kind is written.
    RleEntry rle = workedRle();
    rle.pal = 5;
    BitmapEntry bmp = workedBitmap();
    bmp.pal = 1;
    const Bytes archive = archiveOf({testPalette()}, {rle, bmp});
    EXPECT_EQ(convert(archive, {"-f:4"}).status, 1);
    EXPECT_EQ(rowsOf(convert(archive, {"-f:4"}).file("in/HERO.MASK.BMP")),
              fromHex("80 80 FF 00 00 FF FF 00"));
    // With one palette in the archive, -f:1 fails on the bitmap's palette number 1 and -f:2 on the
    // RLE entry's number 5. Masks use their own fixed palette, which is why -f:4 passed above.
    EXPECT_EQ(convert(archive, {"-f:1"}).status, 3);
    EXPECT_EQ(convert(archive, {"-f:2"}).status, 3);
    rle.pal = 0;
    // With bitmap pictures off, the last entry's rows may run past the end
    // as long as its head and pal are there.
    BitmapEntry last = workedBitmap();
    // Size 0 puts the palette number at the very start of the data, where the first two pixel
    // bytes 00 00 read as palette 0.
    last.size = 0;
    last.pixels = fromHex("00 00 12 20 21 22"); // pal 0 over the first pixels
    Bytes cut = archiveOf({testPalette()}, {rle, last});
    // The terms add up to 13 bytes taken off the end.
    cut.resize(cut.size() - 5 - 8 + 2 - 2); // keep head, pal, first row's start
    // 6 selects RLE pictures and masks, so the missing bitmap rows do not matter. 7 adds bitmap
    // pictures, and the same archive is then broken.
    EXPECT_EQ(convert(cut, {"-f:6"}).status, 1);
    EXPECT_EQ(convert(cut, {"-f:7"}).status, 3);
}

// Statuses -------------------------------------------------------------------

TEST(Status, ArgumentsAndOpening) {
    const Bytes archive = archiveOf({testPalette()}, {workedRle()});
    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    // One file system serves the whole test, so the order of the calls matters: the checks for
    // directories that must not appear come right after the failed runs. An empty argument list,
    // without even the program name, must also end with status 2.
    EXPECT_EQ(exitStatus(run({}, fs)), 2);
    EXPECT_EQ(exitStatus(run({"sprite2bmp"}, fs)), 2);
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "missing.arc"}, fs)), 2);
    EXPECT_FALSE(fs.isDirectory("missing"));
    fs.directories.insert("dir.arc");
    // A directory cannot serve as the archive. The output directory must not be made before the
    // archive has been opened, so x is still missing afterwards.
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "-o:x", "dir.arc"}, fs)), 2);
    EXPECT_FALSE(fs.isDirectory("x"));
    // The last argument is the archive, whatever it looks like.
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "in.arc", "-o:x"}, fs)), 2);
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "in.arc"}, fs)), 0);
    // An argument that is no option and an unknown option both leave the conversion running and
    // only change the status from 0 to 1.
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "ignored", "in.arc"}, fs)), 1);
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "-Q:x", "in.arc"}, fs)), 1);
}

TEST(Status, NoEntriesMakesAnEmptyDirectory) {
    Archive a;
    a.palettes = {testPalette()};
    a.trailer = fromHex("FF FF FF"); // not read
    const Result r = convert(build(a));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.fs.isDirectory("in"));
    EXPECT_TRUE(r.outputs().empty());
}

// A run that ends with status 2 or 3 takes back the output directory it
// made while nothing is in it; one that stood before, or holds a file, stays.
struct LeftDirectoryCase {
    const char* name;
    // A function instead of the bytes themselves, so the archive is built when the test runs and
    // not while the cases are registered during static initialisation.
    std::function<Bytes()> archive;
    bool existedBefore;
    int status;
    // Whether the directory is there at the end, no matter who made it.
    bool dirLeft;
};

void PrintTo(const LeftDirectoryCase& c, std::ostream* os) {
    *os << c.name;
}

class LeftDirectory : public ::testing::TestWithParam<LeftDirectoryCase> {};

TEST_P(LeftDirectory, OnlyWhatTheRunWrote) {
    const LeftDirectoryCase& c = GetParam();
    const Result r = convert(c.archive(), {}, [&](MemoryFileSystem& fs) {
        if (c.existedBefore) {
            fs.directories.insert("in");
        }
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.fs.isDirectory("in"), c.dirLeft);
}

// Just 30 bytes, far fewer than the 404 that come before the first palette, so the run breaks
// before it reaches an entry.
Bytes textFile() {
    const std::string text = "# sprite2bmp\n\nNot an archive.\n";
    return Bytes(text.begin(), text.end());
}

// The 8 missing bytes belong to the bitmap. The RLE entry before it is complete and its files are
// written, so the output directory is not empty when the run stops.
Bytes cutInSecondEntry() {
    Bytes a = archiveOf({testPalette()}, {workedRle(), workedBitmap()});
    a.resize(a.size() - 8);
    return a;
}

// The first two cases differ only in whether the directory stood there before. The last shows that
// an empty directory is taken back after a broken archive, not after a good run without entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeftDirectory,
    ::testing::Values(
        LeftDirectoryCase{"TextFileMadeDirectoryRemoved", textFile, false, 3, false},
        LeftDirectoryCase{"TextFileEarlierDirectoryStays", textFile, true, 3, true},
        LeftDirectoryCase{"FilesBeforeTheBreakKeepIt", cutInSecondEntry, false, 3, true},
        LeftDirectoryCase{"EmptyArchiveKeepsIt", [] { return archiveOf({testPalette()}, {}); },
                          false, 0, true}),
    [](const ::testing::TestParamInfo<LeftDirectoryCase>& p) { return std::string(p.param.name); });

// Malformed archives -----------------------------------------------------------

Bytes twoEntryArchive() {
    return archiveOf({testPalette(), testPalette()}, {workedRle(), workedBitmap()}, 0x5A);
}

// Cutting a valid archive anywhere either leaves a complete run or ends with
// status 3, and every file left is exactly what the full run writes.
TEST(Malformed, EveryPrefixOfAValidArchive) {
    const Bytes full = twoEntryArchive();
    const Result whole = convert(full);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.outputs().size(), 3u);
    // Starts at length 0, the empty file. Status 0 is allowed because a cut may take off only
    // bytes that the last entry does not need, but then the three files must be there.
    for (size_t len = 0; len < full.size(); ++len) {
        const Result r = convert(Bytes(full.begin(), full.begin() + static_cast<long>(len)));
        ASSERT_TRUE(r.status == 3 || r.status == 0) << len;
        for (const std::string& name : r.outputs()) {
            ASSERT_EQ(*r.file(name), *whole.file(name)) << len << ' ' << name;
        }
        // Picture and mask come from the same entry, so no cut may leave one without the other.
        const bool rleDone = r.file("in/HERO.BMP") != nullptr;
        ASSERT_EQ(rleDone, r.file("in/HERO.MASK.BMP") != nullptr) << len;
        if (r.status == 0) {
            ASSERT_EQ(r.outputs().size(), 3u) << len;
        }
    }
    // Named cut points: at byte 400, in the palette block, in the count, in
    // a name field, in a head, at pal, and in the bitmap's last row.
    const size_t firstEntry = 404 + 2 * 525 + 4;
    for (size_t len :
         {size_t{400}, size_t{404 + 600}, firstEntry - 3, firstEntry + 10, firstEntry + 32 + 21,
          firstEntry + 32 + 32 + 11 + 16 + 8 + 1, full.size() - 6}) {
        EXPECT_EQ(convert(Bytes(full.begin(), full.begin() + static_cast<long>(len))).status, 3)
            << len;
    }
}

TEST(Malformed, CutInsideTheThirdEntryLeavesTheFirstTwo) {
    BitmapEntry third = workedBitmap();
    third.name = nameField("LAST.IMG");
    Bytes archive = archiveOf({testPalette()}, {workedRle(), workedBitmap(), third});
    archive.resize(archive.size() - 8);
    const Bytes old = fromHex("01 02 03");
    // An old file stands at the path of the broken third entry. It must keep its bytes, so the
    // entry has to be checked before its output file is created.
    const Result r = convert(archive, {}, [&](MemoryFileSystem& fs) {
        fs.directories.insert("in");
        fs.files["in/LAST.BMP"] = old;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(rowsOf(r.file("in/HERO.BMP")), fromHex("20 21 22 00 FF 10 11 00"));
    EXPECT_EQ(rowsOf(r.file("in/TILE.BMP")), fromHex("20 21 22 00 10 11 12 00"));
    EXPECT_EQ(*r.file("in/LAST.BMP"), old);
}

// Records that break a limit; each must end the run with status 3 and leave
// nothing at the entry's paths.
struct BadRecord {
    const char* what;
    // Changes one thing in the otherwise valid worked entry, so status 3 can come from that change
    // alone.
    std::function<void(RleEntry&)> spoil;
};

void PrintTo(const BadRecord& c, std::ostream* os) {
    *os << c.what;
}

class MalformedRle : public ::testing::TestWithParam<BadRecord> {};

TEST_P(MalformedRle, StopsBeforeTouchingItsFiles) {
    RleEntry e = workedRle();
    GetParam().spoil(e);
    const Bytes old = fromHex("AA");
    // The sound bitmap comes first and must be complete at the end. The broken entry has an old
    // file at its picture path and none at its mask path, which shows both that nothing is
    // overwritten and that nothing new is made.
    const Result r =
        convert(archiveOf({testPalette()}, {workedBitmap(), e}), {}, [&](MemoryFileSystem& fs) {
            fs.directories.insert("in");
            fs.files["in/HERO.BMP"] = old;
        });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(*r.file("in/HERO.BMP"), old);
    EXPECT_EQ(r.file("in/HERO.MASK.BMP"), nullptr);
    EXPECT_NE(r.file("in/TILE.BMP"), nullptr);
}

// The worked image has 4 cells per row. FE 02 20 21 03 22 23 24 asks for 2 + 3 = 5 cells and FF 05
// for 5 transparent ones, so both go one past the end. Palette 1 is out of range because the
// archive has a single palette, number 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRle,
    ::testing::Values(
        BadRecord{"row overflows its cells by one pixel",
                  [](RleEntry& e) { e.rows[1] = fromHex("FE 02 20 21 03 22 23 24"); }},
        BadRecord{"transparent run overflows", [](RleEntry& e) { e.rows[0] = fromHex("FF 05"); }},
        BadRecord{"pal names no palette", [](RleEntry& e) { e.pal = 1; }},
        BadRecord{"offset slot past the image",
                  [](RleEntry& e) {
                      e.data = concat({e.rows[0], e.rows[1]});
                      e.offsets = {0xFFFFF0, 0xFFFFFF};
                  }},
        BadRecord{"size past the image", [](RleEntry& e) { e.size = 0xFFFFFF; }},
        BadRecord{"pixel bytes past the image",
                  [](RleEntry& e) {
                      // The last row ends in a run of 0xFD pixels that the
                      // rest of the file cannot hold.
                      e.rows[1] = fromHex("FD");
                  }}),
    [](const ::testing::TestParamInfo<BadRecord>& param) {
        std::string n = param.param.what;
        for (char& ch : n) {
            // GoogleTest accepts only letters, digits and underscores in these names. The cast is
            // needed because isalnum is undefined for negative char values.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST(Malformed, HugeDimensionsInATinyArchive) {
    BitmapEntry b = workedBitmap();
    Bytes archive = archiveOf({testPalette()}, {b});
    // The first entry starts after 404 bytes, one palette of 525 and the count of 4; its name
    // field takes 32 more. Width lies at 16 and height at 20 from there, for bitmap and RLE
    // entries alike, so the same offsets serve both halves of the test.
    const size_t head = 404 + 525 + 4 + 32;
    // Makes the image 65535 x 65535, over 4 billion pixels, while the file stays tiny. The run
    // must end as malformed.
    archive[head + 16] = archive[head + 17] = archive[head + 20] = archive[head + 21] = 0xFF;
    EXPECT_EQ(convert(archive).status, 3);
    RleEntry r = workedRle();
    archive = archiveOf({testPalette()}, {r});
    archive[head + 16] = archive[head + 17] = archive[head + 20] = archive[head + 21] = 0xFF;
    EXPECT_EQ(convert(archive).status, 3);
}

// Failing outputs ----------------------------------------------------------

TEST(OutputFailure, FailedFilesAreRemovedAndTheRunGoesOn) {
    const Bytes archive = archiveOf({testPalette()}, {workedRle(), workedBitmap()});
    const Result full = convert(archive);
    struct Row {
        const char* what;
        std::vector<std::string> options;
        std::function<void(MemoryFileSystem&)> setup;
        // Paths in the order in which outputs() gives them, since the two vectors are compared
        // whole.
        std::vector<std::string> written; // complete at the end
    };
    // One failed file must not stop the others: with a directory in the way of the picture, the
    // mask of the same entry is still written. A disk with 1000 bytes cannot hold even the 1078
    // bytes of header and palette, so nothing is left. The last two cases have no usable output
    // directory at all.
    const Row rows[] = {
        {"directory at the picture path",
         {},
         [](MemoryFileSystem& fs) {
             fs.directories.insert("in");
             fs.directories.insert("in/HERO.BMP");
         },
         {"in/HERO.MASK.BMP", "in/TILE.BMP"}},
        {"create fails",
         {},
         [](MemoryFileSystem& fs) { fs.failCreate.insert("in/TILE.BMP"); },
         {"in/HERO.BMP", "in/HERO.MASK.BMP"}},
        {"disk full inside the first file",
         {},
         [](MemoryFileSystem& fs) { fs.spaceLeft = 1000; },
         {}},
        {"close fails",
         {},
         [](MemoryFileSystem& fs) { fs.failClose.insert("in/HERO.MASK.BMP"); },
         {"in/HERO.BMP", "in/TILE.BMP"}},
        {"output directory's parent missing", {"-o:no/such/dir"}, {}, {}},
        {"output directory is a regular file",
         {},
         [](MemoryFileSystem& fs) { fs.files["in"] = {1}; },
         {}},
    };
    for (const Row& row : rows) {
        const Result r = convert(archive, row.options, row.setup);
        EXPECT_EQ(r.status, 4) << row.what;
        std::vector<std::string> left;
        for (const std::string& name : r.outputs()) {
            // In the last case the setup itself put a regular file at this path. It is no output
            // of the tool, yet outputs() lists it.
            if (name != "in") {
                left.push_back(name);
            }
        }
        EXPECT_EQ(left, row.written) << row.what;
        for (const std::string& name : row.written) {
            EXPECT_EQ(*r.file(name), *full.file(name)) << row.what << ' ' << name;
        }
    }
}

TEST(OutputFailure, MalformedArchiveStillWins) {
    RleEntry bad = workedRle();
    bad.pal = 3;
    // The bitmap's output fails first and the broken entry comes after it. Status 3 must still
    // replace the 4 that the failure alone would give.
    const Result r = convert(archiveOf({testPalette()}, {workedBitmap(), bad}), {},
                             [](MemoryFileSystem& fs) { fs.failCreate.insert("in/TILE.BMP"); });
    EXPECT_EQ(r.status, 3);
}

TEST(OutputFailure, NameWithASlashLandsInsideTheOutputDirectory) {
    RleEntry e = workedRle();
    e.name = nameField("sub/HERO.RLE");
    // The tool makes the output directory itself but not a directory below it, so both files of
    // the entry fail. Once in/sub exists, the same archive converts without error.
    const Result r = convert(archiveOf({testPalette()}, {e}));
    EXPECT_EQ(r.status, 4); // in/sub does not exist
    EXPECT_TRUE(r.outputs().empty());
    const Result s = convert(archiveOf({testPalette()}, {e}), {}, [](MemoryFileSystem& fs) {
        fs.directories.insert("in");
        fs.directories.insert("in/sub");
    });
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.file("in/sub/HERO.BMP"), nullptr);
}

// Threads ------------------------------------------------------------------

// Many entries of both kinds, small ones and ones larger than a write block,
// on two palettes; `spoil` breaks one of them.
Bytes manyEntries(const std::function<void(std::vector<Entry>&)>& spoil = {}) {
    std::vector<Entry> entries;
    for (int i = 0; i < 150; ++i) {
        char name[16];
        if (i % 3 == 0) {
            std::snprintf(name, sizeof name, "T%02d.IMG", i);
            BitmapEntry b = workedBitmap();
            b.name = nameField(name);
            b.width = static_cast<uint16_t>(1 + i);
            b.height = static_cast<uint16_t>(i == 9 ? 900 : 3);
            b.pal = static_cast<uint16_t>(i % 2);
            b.pixels.assign(size_t{b.width} * b.height, static_cast<uint8_t>(i));
            entries.emplace_back(b);
        } else {
            std::snprintf(name, sizeof name, "R%02d.RLE", i);
            RleEntry r;
            r.name = nameField(name);
            r.width = i == 10 ? 1000 : 7;
            r.height = i == 10 ? 700 : 5;
            r.pal = static_cast<uint16_t>(i % 2);
            for (int j = 0; j < r.height; ++j) {
                // Short rows now and then: the cells keep the row before.
                Bytes row = concat({transparent(2), half({1, 2})});
                // The first 4 cells are already covered by the transparent and half runs. Steps of
                // 250 stay below the limit of 253 for an opaque run: width 7 needs one run of 3,
                // width 1000 three of 250 and one of 246.
                for (int x = 4; x < r.width; x += 250) {
                    row = concat({row, opaque(counting(std::min(250, r.width - x), i + j + x))});
                }
                // A short row holds one opaque pixel, and its other cells come from the row below,
                // which is decoded first. In the 700-row image the bottom row, 699, is itself
                // short, so there the remaining cells are the transparent ones from the start.
                r.rows.push_back(j % 4 == 3 ? opaque({static_cast<uint8_t>(j)}) : row);
            }
            entries.emplace_back(r);
        }
    }
    if (spoil) {
        spoil(entries);
    }
    return archiveOf({testPalette(), testPalette()}, std::move(entries));
}

// Every file, the old files left and the status are those of one thread,
// for any number of threads, on sound and broken archives and with outputs
// that fail; a broken entry leaves its files and all later ones untouched.
TEST(Threads, SameFilesAndStatusAsOneThread) {
    const auto spoilRle = [](int at, Bytes row) {
        // Captures by value because the returned function is called after spoilRle has ended, when
        // references to its parameters would dangle.
        return [at, row](std::vector<Entry>& entries) {
            std::get<RleEntry>(entries[static_cast<size_t>(at)]).rows[1] = row;
        };
    };
    struct Case {
        const char* what;
        Bytes archive;
        std::vector<std::string> options;
        std::function<void(MemoryFileSystem&)> setup;
        // The default suits the broken archives, so the other cases have to name their status.
        int status = 3; // with one thread
    };
    const Bytes sound = manyEntries();
    const auto oldFiles = [](MemoryFileSystem& fs) {
        fs.directories.insert("in");
        // These paths lie on both sides of the breaks. When entry 20 is broken, R01, R11 and T12
        // are written anew while R38 must keep its old bytes; when entry 10 is broken, only R01 is
        // replaced.
        for (const char* name : {"in/R01.BMP", "in/R11.MASK.BMP", "in/T12.BMP", "in/R38.BMP"}) {
            fs.files[name] = fromHex("01 02");
        }
    };
    // FF 09 asks for 9 cells in rows of width 7, which have 8, and four runs of 255 make 1020
    // where the large entry has 1000. Since the broken entry is followed by sound ones, threads
    // that work ahead must not let later files or failures show.
    const Case cases[] = {
        {"sound", sound, {}, {}, 0},
        {"over old files", sound, {}, oldFiles, 0},
        {"masks only", sound, {"-f:4", "-i:00"}, {}, 1},
        {"a run overflows in entry 20", manyEntries(spoilRle(20, fromHex("FF 09"))), {}, oldFiles},
        {"the large RLE entry overflows",
         manyEntries(spoilRle(10, repeat(transparent(255), 4))),
         {},
         oldFiles},
        {"the large bitmap names no palette",
         manyEntries([](std::vector<Entry>& e) { std::get<BitmapEntry>(e[9]).pal = 7; }),
         {},
         oldFiles},
        {"the first entry overflows", manyEntries(spoilRle(1, fromHex("FF 09"))), {}, {}},
        {"cut in the middle", Bytes(sound.begin(), sound.begin() + sound.size() / 2), {}, oldFiles},
        {"cut inside the last entry", Bytes(sound.begin(), sound.end() - 8), {}, {}},
        {"entries that share their files",
         manyEntries([](std::vector<Entry>& e) {
             // Entry 140 now writes the same paths as entry 5, and bitmap 141 the same picture as
             // RLE entry 7. What remains must match the run with one thread, so writes to a shared
             // path may not overtake each other.
             std::get<RleEntry>(e[140]).name = nameField("R05.RLE");
             std::get<BitmapEntry>(e[141]).name = nameField("R07.IMG");
         }),
         {},
         {},
         0},
        {"outputs that fail",
         sound,
         {},
         [](MemoryFileSystem& fs) {
             fs.directories.insert("in");
             fs.directories.insert("in/R04.BMP");
             fs.failCreate.insert("in/T09.BMP");
             fs.failClose.insert("in/R10.MASK.BMP");
         },
         4},
    };
    for (const Case& c : cases) {
        // The run with one thread is the reference. Its status is checked against the table, and
        // the other runs are then compared with it file by file.
        const Result one = convert(c.archive, c.options, c.setup, 1);
        EXPECT_EQ(one.status, c.status) << c.what;
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
            const Result many = convert(c.archive, c.options, c.setup, threads);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.outputs(), one.outputs());
            for (const std::string& name : one.outputs()) {
                // Tests the pointer first, so a file that is missing from the threaded run fails
                // the check instead of being dereferenced.
                EXPECT_TRUE(many.file(name) != nullptr && *many.file(name) == *one.file(name))
                    << name;
            }
        }
    }
    const Result whole = convert(sound, {}, {}, 1);
    // Large entries are written side by side, so which files a filling disk
    // still takes depends on the threads; each file left is whole.
    const Result full = convert(
        sound, {}, [](MemoryFileSystem& fs) { fs.spaceLeft = 60000; }, 8);
    EXPECT_EQ(full.status, 4);
    for (const std::string& name : full.outputs()) {
        EXPECT_EQ(*full.file(name), *whole.file(name)) << name;
    }
}

} // namespace
} // namespace s2b
