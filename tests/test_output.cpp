// Output names and the BMP writer's header and palettes.
#include "archive_builder.hpp"
#include "bmp.hpp"
#include "case_name.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace s2b {
namespace {

using testing::caseName;
using testing::nameField;
using testing::withSlashes;

TEST(Naming, EntryPathAndNamePos) {
    const EntryPath p = entryPath("out", nameField("HERO.RLE"));
    // The 33 is the separator and the whole 32-byte field. The path keeps the field's NUL padding,
    // which is why its last character is a NUL.
    EXPECT_EQ(p.name.size(), 3u + 33u);
    EXPECT_EQ(withSlashes(p.name.substr(0, 12)), "out/HERO.RLE");
    EXPECT_EQ(p.name.back(), '\0');
    // name_pos is the character after the field's first '.'. "out/HERO." fills positions 0 to 8,
    // so the 'R' is at 9; with "../gfx" below it is 6 + 1 + 5 = 12.
    EXPECT_EQ(p.name_pos, 9u);
    EXPECT_EQ(p.name[p.name_pos], 'R');
    // A '.' in the directory is never searched for.
    const EntryPath q = entryPath("../gfx", nameField("HERO.RLE"));
    EXPECT_EQ(q.name_pos, 12u);
    EXPECT_EQ(q.name[q.name_pos], 'R');
}

TEST(EntryKind, LetterAfterTheFirstDot) {
    // A capital R right after the first '.' of the 32 bytes makes an RLE entry. A NUL before the
    // dot does not end the search. The last two rows test the field's end: a dot in byte 31 has no
    // letter after it, while an R in byte 31 still counts.
    const std::pair<std::string, EntryKind> rows[] = {
        {"ABC.RLE", EntryKind::Rle},
        {"ABC.Rxx", EntryKind::Rle},
        {"A.RB.X", EntryKind::Rle},
        {"hero.Rle", EntryKind::Rle},
        {"ABC.rle", EntryKind::Bitmap},
        {"A.B.RLE", EntryKind::Bitmap},
        {"TILE.IMG", EntryKind::Bitmap},
        {"NODOT", EntryKind::Bitmap},
        {std::string("AB\0O.RLE", 8), EntryKind::Rle},
        {std::string(31, 'x') + ".", EntryKind::Bitmap},
        {std::string(30, 'x') + ".R", EntryKind::Rle},
    };
    for (const auto& [text, kind] : rows) {
        // The directory's own dots play no part.
        EXPECT_EQ(entryKind(entryPath("../out.dir", nameField(text))), kind) << text;
    }
}

struct NamingCase {
    std::string dir;
    std::string field; // padded with NUL bytes to 32
    std::vector<std::string> options;
    std::string picture;
    std::string mask; // empty for a bitmap entry
};

// GoogleTest calls this to show a failing parameter. c_str() cuts the field at its first NUL, so
// the rows with bytes after a NUL print shortened.
void PrintTo(const NamingCase& c, std::ostream* os) {
    *os << c.dir << " + " << c.field.c_str();
}

class NamingTable : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NamingTable, Paths) {
    const NamingCase& c = GetParam();
    Settings s = readOptions(c.options, c.dir);
    const NameField f = nameField(c.field);
    if (entryKind(entryPath(c.dir, f)) == EntryKind::Rle) {
        const RlePaths p = rleOutputPaths(s.opt_output_dir, f, namingRules(s));
        EXPECT_EQ(withSlashes(p.name2), c.picture);
        EXPECT_EQ(withSlashes(p.name3), c.mask);
    } else {
        // A row that expects a mask but whose field is taken for a bitmap entry fails here;
        // without this check its mask column would be ignored.
        EXPECT_TRUE(c.mask.empty());
        EXPECT_EQ(withSlashes(bitmapOutputPath(s.opt_output_dir, f, namingRules(s))), c.picture);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamingTable,
    ::testing::Values(
        NamingCase{"out", "HERO.RLE", {}, "out/HERO.BMP", "out/HERO.MASK.BMP"},
        NamingCase{"../gfx", "HERO.RLE", {}, "../gfx/HERO.BMP", "../gfx/HERO.MASK.BMP"},
        NamingCase{"out", "TILE.IMG", {}, "out/TILE.BMP", ""},
        NamingCase{"out", "HERO.RLE", {"-r:TGA", "-m:_m"}, "out/HERO.TGA", "out/HERO_m.TGA"},
        NamingCase{"out", "TILE.IMG", {"-b:PCX"}, "out/TILE.PCX", ""},
        NamingCase{"out", "A.B.RLE", {}, "out/A.BMP", ""},
        NamingCase{"out", "hero.Rle", {}, "out/hero.BMP", "out/hero.MASK.BMP"},
        // Bytes after the NUL never reach a path; the kind still comes from
        // the first '.' of the whole field.
        NamingCase{
            "out", std::string("HERO.RLE\0x.y", 12), {}, "out/HERO.BMP", "out/HERO.MASK.BMP"},
        NamingCase{"out", std::string("AB\0O.RLE", 8), {}, "out/AB.BMP", "out/AB.MASK.BMP"},
        NamingCase{"out", ".RLE", {}, "out/.BMP", "out/.MASK.BMP"},
        // The base name stops at the first '.', so no name climbs out of
        // the output directory.
        NamingCase{"out", "../../etc/x.RLE", {}, "out/.BMP", ""},
        NamingCase{"out", "/etc/passwd", {}, "out//etc/passwd.BMP", ""},
        // Nothing trimmed or collapsed, case kept, the directory's dots kept.
        NamingCase{"out/", "HERO.RLE", {}, "out//HERO.BMP", "out//HERO.MASK.BMP"},
        NamingCase{"out.dir", "Hero.RLE", {"-r:bmp"}, "out.dir/Hero.bmp", "out.dir/Hero.MASK.bmp"},
        NamingCase{"out", "HERO.RLE", {"-m: x"}, "out/HERO.BMP", "out/HERO x.BMP"}),
    [](const auto& c) {
        // GoogleTest needs a different name for each row. "out" with HERO.RLE occurs with no
        // options, with -r:TGA -m:_m and with "-m: x", so the options have to be part of the name.
        std::string what = c.param.dir + " " + c.param.field;
        for (const std::string& o : c.param.options) {
            what += " " + o;
        }
        return caseName(what);
    });

TEST(Naming, FullFieldWithoutNul) {
    // 20 + 4 + 8 characters fill the 32 bytes and leave no NUL, so the dot ends the base name. The
    // second field has neither dot nor NUL, and the base name must stop at the field's end.
    const std::string dots = std::string(20, 'A') + ".RLE" + std::string(8, 'B');
    EXPECT_EQ(baseName(nameField(dots)), std::string(20, 'A'));
    const std::string plain(32, 'Z');
    EXPECT_EQ(baseName(nameField(plain)), plain);
    EXPECT_EQ(withSlashes(bitmapOutputPath("o", nameField(plain), NamingRules{})),
              "o/" + plain + ".BMP");
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        // The buffer of 4 holds two hex digits and the terminating NUL.
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += (i ? " " : "") + std::string(buf);
    }
    return s;
}

BmpHeader headerFor(uint16_t width, uint16_t height) {
    BmpHeader h = buildBmpHeader();
    // The four bytes are little-endian with the height first: 3 wide and 2 high gives {2, 0, 3,
    // 0}.
    const std::array<uint8_t, 4> wh = {
        static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
        static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8)};
    fillBmpHeader(h, wh, width, height, rowSpaces(width));
    return h;
}

TEST(BmpHeader, WorkedExampleThreeByTwo) {
    const BmpHeader h = headerFor(3, 2);
    // A row is 3 pixels and 1 padding byte, so the image takes 4 * 2 = 8 bytes (at offset 34).
    // Pixels start after 54 header and 1024 palette bytes, 1078 = 0x436, and the file size is 1086
    // = 0x43E.
    EXPECT_EQ(hex(h.data(), 16), "42 4D 3E 04 00 00 00 00 00 00 36 04 00 00 28 00");
    EXPECT_EQ(hex(h.data() + 16, 16), "00 00 03 00 00 00 02 00 00 00 01 00 08 00 00 00");
    EXPECT_EQ(hex(h.data() + 32, 16), "00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(h.data() + 48, 6), "00 00 00 00 00 00");
}

TEST(BmpHeader, SizeFieldsOfLargeAndEmptyImages) {
    struct Row {
        uint16_t width, height;
        std::string imageSize, fileSize;
    };
    // The largest image is 65536 * 65535 = 0xFFFF0000 bytes; with the 0x436 bytes before the
    // pixels the file size still fits 32 bits. 257 pixels pad to 260 = 0x104, which makes a file
    // of 0x53A bytes.
    const Row rows[] = {
        {65535, 65535, "00 00 FF FF", "36 04 FF FF"}, {4096, 4096, "00 00 00 01", "36 04 00 01"},
        {0, 7, "00 00 00 00", "36 04 00 00"},         {7, 0, "00 00 00 00", "36 04 00 00"},
        {257, 1, "04 01 00 00", "3A 05 00 00"},
    };
    for (const Row& r : rows) {
        const BmpHeader h = headerFor(r.width, r.height);
        EXPECT_EQ(hex(h.data() + 34, 4), r.imageSize) << r.width << 'x' << r.height;
        EXPECT_EQ(hex(h.data() + 2, 4), r.fileSize) << r.width << 'x' << r.height;
    }
    // A later, smaller image leaves nothing of the earlier one.
    BmpHeader h = headerFor(65535, 65535);
    fillBmpHeader(h, {2, 0, 3, 0}, 3, 2, 1);
    EXPECT_EQ(h, headerFor(3, 2));
    EXPECT_EQ(hex(headerFor(257, 1).data() + 18, 2), "01 01");
}

TEST(BmpHeader, RowSpaces) {
    // The padding brings a row to a multiple of 4: 5 + 3 = 8, 257 + 3 = 260, 65535 + 1 = 65536.
    const std::pair<int, int> rows[] = {{0, 0}, {1, 3}, {4, 0},   {5, 3},
                                        {6, 2}, {7, 1}, {257, 3}, {65535, 1}};
    for (const auto& [width, spaces] : rows) {
        EXPECT_EQ(rowSpaces(width), spaces) << width;
    }
}

TEST(BmpPalette, MaskPaletteDefaultsAndOptions) {
    // Entry 0 is the colour of transparent pixels, 1 to 254 that of half ones and 255 that of
    // opaque ones. Each entry is stored as blue, green, red, zero.
    const BmpPalette def = maskPalette(maskColours(readOptions({}, "o")));
    EXPECT_EQ(hex(def.data(), 4), "00 00 00 00");
    for (size_t n = 1; n < 255; ++n) {
        ASSERT_EQ(hex(def.data() + 4 * n, 4), "80 80 80 00") << n;
    }
    EXPECT_EQ(hex(def.data() + 1020, 4), "FF FF FF 00");
    EXPECT_EQ(def, maskPalette(MaskColours{})); // spritearc's colours are these

    const BmpPalette p =
        maskPalette(maskColours(readOptions({"-t:1A2B3C", "-h:123456", "-c:00FF00AABB"}, "o")));
    // Colours are given red first and stored blue first, so 1A2B3C becomes 3C 2B 1A. Of the ten
    // digits given to -c the first six count.
    EXPECT_EQ(hex(p.data(), 4), "3C 2B 1A 00");
    EXPECT_EQ(hex(p.data() + 4 * 128, 4), "56 34 12 00");
    EXPECT_EQ(hex(p.data() + 1020, 4), "00 FF 00 00");
    // A short colour reads only what it has; a negative number its low byte.
    const BmpPalette q = maskPalette(maskColours(readOptions({"-t:12345", "-c:-1-1-1"}, "o")));
    // "12345" is read as 12, 34 and 5, so blue is 05. Each "-1" below is one component, whose low
    // byte is FF.
    EXPECT_EQ(hex(q.data(), 4), "05 34 12 00");
    EXPECT_EQ(hex(q.data() + 1020, 4), "FF FF FF 00");
}

TEST(BmpPalette, ColourPaletteIsBlueGreenRedZero) {
    // PaletteRgb holds 256 reds, then 256 greens, then 256 blues. The three ramps differ, so
    // swapped planes show: entry 1 is red 1, green 0, blue 254, stored as FE 00 01 00.
    PaletteRgb rgb{};
    for (int c = 0; c < 256; ++c) {
        rgb[c] = static_cast<uint8_t>(c);             // red
        rgb[256 + c] = static_cast<uint8_t>(c ^ 1);   // green
        rgb[512 + c] = static_cast<uint8_t>(255 - c); // blue
    }
    const BmpPalette p = colourPalette(rgb);
    EXPECT_EQ(hex(p.data(), 8), "FF 01 00 00 FE 00 01 00");
    EXPECT_EQ(hex(p.data() + 1020, 4), "00 FE FF 00");
}

} // namespace
} // namespace s2b
