// Palettes: the colours an archive can store, the palette files read back
// against the decoded palette (and the swatch against sprite2bmp's BMP),
// the files as editors save them and as they break, unpack --palettes, and
// pack taking an edited palette file back or refusing it.
#include "archive_builder.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "palette_files.hpp"
#include "png.hpp"
#include "png_read.hpp"
#include "spritearc_run.hpp"
#include "stored_colours.hpp"
#include "unpacked.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

// Palette 0 holds every level of each field, and duplicates; palette 1 256
// different colours.
Archive twoPalettes() {
    // Palette 1 and the entry that names it must keep their places: later tests index palettes and
    // entries by number and look up the result as HERO.BMP.
    Archive a;
    Palette p0;
    Palette p1;
    for (int c = 0; c < kColoursPerPalette; ++c) {
        // Red takes the low five bits of c and blue the high five, so no two of the 256 colours
        // agree yet. Green steps by 5, which is odd, so modulo 64 it passes through all 64 levels.
        p0.colours[static_cast<size_t>(c)] = rgb565(c & 31, (c * 5) & 63, c >> 3);
        // Multiplying by 257 puts c in both bytes: 5 gives 0x0505 and 255 gives 0xFFFF, so the
        // cast loses nothing and the values all differ.
        p1.colours[static_cast<size_t>(c)] = static_cast<uint16_t>(c * 257);
    }
    // The one pair of equal colours. A reader that found an index by looking up its colour could
    // not tell 3 from 200, so the tests on this palette need indices kept by position.
    p0.colours[200] = p0.colours[3];
    a.palettes = {p0, p1};
    BitmapEntry tile;
    tile.name = nameField("TILE.IMG");
    tile.width = 2;
    tile.height = 2;
    // Uses both indices of the equal pair, 3 and 200, as well as the two ends of the palette.
    tile.pixels = {3, 200, 0, 255};
    a.entries = {
        rleOf("HERO.RLE", 3, {opaque({1, 2, 3}), concat({transparent(1), opaque({5, 6})})}, 1),
        tile};
    a.gap = 0xA5;
    return a;
}

// The reference the palette files are compared with: the palettes as the archive head reader
// decodes them, in archive order.
std::vector<PaletteRgb> decoded(const Bytes& a) {
    return readArchiveHead(ArchiveView{a.data(), static_cast<int64_t>(a.size())}).rgb;
}

// Gives the paths below dir with dir and one separator cut off. The separator is part of the
// comparison, so "out" does not match a file in "output".
std::vector<std::string> filesUnder(const MemoryFileSystem& fs, const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : fs.files) {
        // Either separator is accepted, because a key may come from a test, written with a slash,
        // or from the command, joined with the platform's own.
        if (path.compare(0, dir.size() + 1, dir + "/") == 0 ||
            path.compare(0, dir.size() + 1, dir + kDirSeparator) == 0) {
            out.push_back(path.substr(dir.size() + 1));
        }
    }
    return out;
}

PaletteRead readBack(PaletteFormat f, const Bytes& bytes) {
    return readPaletteFile(f, bytes.data(), bytes.size());
}

// GoogleTest appends this to the test's name, so it has to be unique among the formats and made of
// letters, digits or underscores.
std::string formatName(const ::testing::TestParamInfo<PaletteFormat>& info) {
    return paletteFormatName(info.param);
}

TEST(StoredColours, EveryStoredValueComesBackAndOtherColoursGetTheNearest) {
    // The counter is wider than the stored value on purpose: a 16-bit one would wrap from 0xFFFF
    // to 0 and the loop would not end.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        const std::optional<uint16_t> back =
            storedValue(decodeStoredColour(static_cast<uint16_t>(v)));
        // Asserting rather than expecting stops at the first bad value instead of printing up to
        // 65536 failures, and guards the dereference on the next line.
        ASSERT_TRUE(back) << v;
        ASSERT_EQ(*back, v);
    }
    // Green 100 lies between the levels 97 (field 24) and 101 (25); red and
    // blue 100 between 99 (12) and 107 (13).
    const Rgb8 grey{100, 100, 100};
    // Exact lookup and nearest lookup are separate: a colour between levels has no stored value,
    // though a nearest one exists. That difference is what lets pack refuse a colour and still
    // suggest another.
    EXPECT_FALSE(storedValue(grey));
    EXPECT_EQ(nearestStorable(grey), (Rgb8{99, 101, 99}));
    // Blue 4 is midway between the levels 0 and 8 and goes down to 0. Green 1 is simply nearer to
    // 0 than to 4.
    EXPECT_EQ(nearestStorable({255, 1, 4}), (Rgb8{255, 0, 0})) << "the lower of two as near";
}

// The command's files, each format alone and all of them, read back as the
// palettes sprite2bmp decodes.
class PaletteFileReadBack : public ::testing::TestWithParam<PaletteFormat> {};

// Runs the whole command, then reads its files with the library's reader, so writer and reader are
// checked against the decoded palette and not just against each other.
TEST_P(PaletteFileReadBack, GivesTheDecodedPalette) {
    const PaletteFormat f = GetParam();
    const std::string ext = paletteFormatName(f);
    const Bytes a = build(twoPalettes());
    const std::vector<PaletteRgb> rgb = decoded(a);
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "--format " + ext : "every format");
        MemoryFileSystem fs;
        fs.files["in.arc"] = a;
        std::vector<std::string> args = {"palettes", "-o", "out", "in.arc"};
        if (alone) {
            // Goes in right after the command word, giving "palettes --format gpl -o out in.arc";
            // the archive stays the last argument.
            args.insert(args.begin() + 1, {"--format", ext});
        }
        const SpritearcOutput o = spritearc(args, fs);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        // Two palettes in one format make 2 files, in all four formats 8. The count would show a
        // stray file that the reads below don't look for.
        EXPECT_EQ(filesUnder(fs, "out").size(), alone ? 2u : 8u);
        for (size_t n = 0; n < rgb.size(); ++n) {
            // The literal "PAL00" suits one-digit palette numbers only, enough for the two
            // palettes here.
            const PaletteRead r =
                readBack(f, fs.files.at("out/PAL00" + std::to_string(n) + "." + ext));
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.colours, paletteColours(rgb[n])) << "palette " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PaletteFileReadBack, ::testing::ValuesIn(kPaletteFormats),
                         formatName);

// Compares the headings byte for byte, as reading the files back would not show a heading that
// only this program accepts.
TEST(PaletteFiles, AreWhatEditorsLoad) {
    const PaletteColours colours = paletteColours(decoded(build(twoPalettes()))[0]);
    const Bytes gpl = paletteFile(PaletteFormat::Gpl, colours, "PAL000");
    const std::string text(gpl.begin(), gpl.end());
    // Ends with the first colour row to fix the column padding and the label; colour 0 of palette
    // 0 is black, hence the three zeros.
    const std::string gplHead =
        "GIMP Palette\nName: PAL000\nColumns: 16\n#\n  0   0   0\tIndex 0\n";
    EXPECT_EQ(text.substr(0, gplHead.size()), gplHead);
    EXPECT_NE(text.find("\tIndex 255\n"), std::string::npos);
    const Bytes pal = paletteFile(PaletteFormat::Pal, colours, "PAL000");
    // This format's lines end in CR LF, unlike those of the GPL file above, and its third line is
    // the colour count.
    const std::string palHead = "JASC-PAL\r\n0100\r\n256\r\n0 0 0\r\n";
    EXPECT_EQ(std::string(pal.begin(), pal.end()).substr(0, palHead.size()), palHead);
    // 256 colours of three bytes each, with no heading and no trailing count.
    EXPECT_EQ(paletteFile(PaletteFormat::Act, colours, "PAL000").size(), 768u);
}

// The swatch's palette is that of sprite2bmp's picture of an entry of the
// palette; cell c is all index c.
TEST(PaletteSwatch, HoldsTheBmpsPaletteAndEachCellItsIndex) {
    const Bytes a = build(twoPalettes());
    MemoryFileSystem fs;
    fs.files["in.arc"] = a;
    // Without -o the files go to a directory named after the archive, so in.arc gives in/.
    ASSERT_EQ(spritearc({"palettes", "--format", "png", "in.arc"}, fs).status, 0);
    const Bytes& swatch = fs.files.at("in/PAL001.png");
    const PngImage png = decodePng(swatch.data(), swatch.size(), 0xFFFF);
    ASSERT_TRUE(png.ok()) << png.error;
    // Must be an indexed image: the loops below compare palette entries and raw indices, which an
    // RGBA image would not have.
    ASSERT_TRUE(png.indexed);
    ASSERT_EQ(png.width, 128u);
    ASSERT_EQ(png.height, 128u);
    const BmpContent hero = sprite2bmpFiles(a).at("in/HERO.BMP"); // palette 1
    ASSERT_EQ(png.palette.size(), 256u);
    for (size_t c = 0; c < 256; ++c) {
        // A BMP's colour table follows its 14-byte file header and 40-byte info header, so it
        // starts at byte 54. Its entries are four bytes in the order blue, green, red, unused,
        // which is why red is compared with bgr[2].
        const uint8_t* bgr = &hero.header[54 + 4 * c];
        EXPECT_EQ(png.palette[c].red, bgr[2]) << c;
        EXPECT_EQ(png.palette[c].green, bgr[1]) << c;
        EXPECT_EQ(png.palette[c].blue, bgr[0]) << c;
    }
    for (uint32_t y = 0; y < 128; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            // Cells are 8 pixels wide and high, 16 to a row. Pixel (13, 9) is in column 1, row 1,
            // so its index is 1 * 16 + 1 = 17.
            ASSERT_EQ(png.pixels[y * 128 + x], y / 8 * 16 + x / 8) << x << ", " << y;
        }
    }
}

// Files as other programs save them, and broken ones.
struct FileCase {
    // Used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    PaletteFormat format;
    // Called inside the test with the decoded palette, so the list of cases can be made at
    // registration without building an archive.
    std::function<Bytes(const PaletteColours&)> bytes;
    const char* error; // a part of it; empty: reads as the colours
};

std::string textOf(PaletteFormat f, const PaletteColours& colours) {
    const Bytes b = paletteFile(f, colours, "PAL000");
    return std::string(b.begin(), b.end());
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The text with its line k (from 1) replaced.
std::string withLine(const std::string& text, size_t k, const std::string& line) {
    size_t at = 0;
    for (size_t i = 1; i < k; ++i) {
        at = text.find('\n', at) + 1;
    }
    const size_t end = text.find_first_of("\r\n", at);
    return text.substr(0, at) + line + text.substr(end);
}

// The swatch as an RGBA image, with pixel (x, y) changed by `change`.
Bytes rgbaSwatch(const PaletteColours& colours, uint32_t side,
                 const std::function<void(uint32_t, uint32_t, uint8_t*)>& change) {
    // Widening side first makes the whole product size_t arithmetic.
    Bytes rgba(size_t{side} * side * 4);
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            // The remainders keep the cell within 16 by 16 for any side. A side of 64 shows just
            // the first 8 columns of the first 8 rows.
            const Rgb8& c = colours[(y / 8 % 16) * 16 + x / 8 % 16];
            uint8_t* p = &rgba[(size_t{y} * side + x) * 4];
            p[0] = c.red, p[1] = c.green, p[2] = c.blue, p[3] = 255;
            // Called after the pixel has its colour and full alpha, so a change can override any
            // of the four bytes and one that does nothing leaves a plain swatch.
            change(x, y, p);
        }
    }
    return encodeRgbaPng(side, side, rgba, 6).bytes;
}

std::vector<FileCase> fileCases() {
    using F = PaletteFormat;
    // The lambdas that use this capture it by copy, since they are called after this function has
    // returned.
    const auto none = [](uint32_t, uint32_t, uint8_t*) {};
    return {
        {"gpl_as_aseprite_saves_it", F::Gpl,
         [](const PaletteColours& c) {
             // Differs from the program's own file in several ways at once: CR LF endings, a
             // Channels line, no Columns line, and rows with mixed tabs and spaces and a fourth
             // number before the name.
             std::string t = "GIMP Palette\r\nName: sprites\r\nChannels: RGBA\r\n#\r\n";
             for (const Rgb8& k : c) {
                 t += std::to_string(k.red) + "\t" + std::to_string(k.green) + " " +
                      std::to_string(k.blue) + " 255 Untitled\r\n";
             }
             return bytesOf(t);
         },
         ""},
        {"pal_with_lf", F::Pal,
         [](const PaletteColours& c) {
             std::string t = textOf(F::Pal, c);
             // Each search starts again from the front, and ends because every pass removes one
             // CR.
             for (size_t at = t.find('\r'); at != std::string::npos; at = t.find('\r')) {
                 t.erase(at, 1);
             }
             return bytesOf(t);
         },
         ""},
        {"act_with_its_count", F::Act,
         [](const PaletteColours& c) {
             Bytes b = paletteFile(F::Act, c, "");
             // The first two extra bytes are the count, high byte first: 0x0100 is 256, the one
             // count that agrees with a full palette.
             b.insert(b.end(), {0x01, 0x00, 0xFF, 0xFF});
             return b;
         },
         ""},
        {"swatch_saved_as_rgba", F::Png,
         [=](const PaletteColours& c) { return rgbaSwatch(c, 128, none); }, ""},
        {"gpl_other_magic", F::Gpl, [](const PaletteColours&) { return bytesOf("GIMP\n"); },
         "line 1: not \"GIMP Palette\""},
        {"gpl_255_colours", F::Gpl,
         [](const PaletteColours& c) { return bytesOf(withLine(textOf(F::Gpl, c), 5, "# gone")); },
         "holds 255 colours; a palette has 256"},
        {"gpl_257_colours", F::Gpl,
         [](const PaletteColours& c) { return bytesOf(textOf(F::Gpl, c) + "1 2 3\n"); },
         "line 261: more than 256 colours"},
        {"gpl_component_256", F::Gpl,
         [](const PaletteColours& c) { return bytesOf(withLine(textOf(F::Gpl, c), 7, "1 256 3")); },
         "line 7: 256 is not a colour component 0-255"},
        {"gpl_two_numbers", F::Gpl,
         [](const PaletteColours& c) { return bytesOf(withLine(textOf(F::Gpl, c), 6, "1 2 x")); },
         "line 6: not a colour"},
        {"pal_16_colours", F::Pal,
         [](const PaletteColours& c) { return bytesOf(withLine(textOf(F::Pal, c), 3, "16")); },
         "line 3: a count of 16 colours"},
        {"act_767_bytes", F::Act,
         [](const PaletteColours& c) {
             Bytes b = paletteFile(F::Act, c, "");
             b.pop_back();
             return b;
         },
         "767 bytes; an Adobe colour table has 768"},
        {"act_counting_16", F::Act,
         [](const PaletteColours& c) {
             Bytes b = paletteFile(F::Act, c, "");
             // The same four-byte tail, but 0x0010 is 16. The file still has 768 bytes of colours,
             // so it is the count alone that gets it refused.
             b.insert(b.end(), {0x00, 0x10, 0xFF, 0xFF});
             return b;
         },
         "a count of 16 colours"},
        {"swatch_cell_of_two_colours", F::Png,
         [](const PaletteColours& c) {
             return rgbaSwatch(c, 128, [](uint32_t x, uint32_t y, uint8_t* p) {
                 // Changes the lowest bit of one red component, the smallest difference there can
                 // be. Pixel (13, 9) is in cell 17, whose top left pixel is (8, 8), the one the
                 // message names first.
                 if (x == 13 && y == 9) {
                     p[0] ^= 1;
                 }
             });
         },
         "cell 17 (column 1, row 1) is not one colour: pixel (8, 8) is"},
        {"swatch_translucent", F::Png,
         [](const PaletteColours& c) {
             // The last column of pixels crosses all 16 cells of column 15; the message names the
             // topmost, cell 15, at pixel (127, 0).
             return rgbaSwatch(
                 c, 128, [](uint32_t x, uint32_t, uint8_t* p) { p[3] = x == 127 ? 128 : 255; });
         },
         "cell 15 (column 15, row 0): pixel (127, 0) has alpha 128"},
        {"swatch_64_pixels", F::Png,
         [=](const PaletteColours& c) { return rgbaSwatch(c, 64, none); },
         "64 x 64 pixels; a swatch is 128 x 128"},
        {"swatch_not_png", F::Png, [](const PaletteColours&) { return bytesOf("GIMP Palette\n"); },
         "PNG"},
    };
}

class PaletteFileAsSaved : public ::testing::TestWithParam<FileCase> {};

TEST_P(PaletteFileAsSaved, ReadsOrSaysWhy) {
    const FileCase& c = GetParam();
    // Palette 0 is the one with two equal colours, so the files that read well also show that
    // indices 3 and 200 both survive.
    const PaletteColours colours = paletteColours(decoded(build(twoPalettes()))[0]);
    const PaletteRead r = readBack(c.format, c.bytes(colours));
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.colours, colours);
    } else {
        // Looks for a part of the message only. A file that reads without error fails here too,
        // since an empty error does not contain the expected words.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PaletteFileAsSaved, ::testing::ValuesIn(fileCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// unpack --palettes: the files beside the images, named in the manifest,
// their stems kept clear of the entries'.
TEST(UnpackPalettes, ManifestNamesTheFilesAndEntriesKeepClearOfThem) {
    Archive arc = twoPalettes();
    // std::get throws if the entry is of the other type, so this depends on the order in
    // twoPalettes(): the RLE entry first, the bitmap second.
    std::get<RleEntry>(arc.entries[0]).name = nameField("PAL000.RLE");
    // Lower case on purpose: pal001.png and PAL001.png are one file where names ignore case, so
    // the entry has to give way here as well.
    std::get<BitmapEntry>(arc.entries[1]).name = nameField("pal001.IMG");
    for (const bool palettes : {true, false}) {
        SCOPED_TRACE(palettes ? "--palettes" : "without --palettes");
        MemoryFileSystem fs;
        fs.files["in.arc"] = build(arc);
        std::vector<std::string> args = {"unpack", "-o", "d", "in.arc"};
        if (palettes) {
            args.insert(args.begin() + 1, "--palettes");
        }
        ASSERT_EQ(spritearc(args, fs).status, 0);
        const Bytes& text = fs.files.at("d/manifest.json");
        const Manifest m = parseManifest(std::string(text.begin(), text.end()));
        // The palette file keeps its plain name and the entry's picture takes the "~2". Without
        // --palettes nothing is in the way and the entry keeps its own stem.
        EXPECT_EQ(m.entries[0].picture, palettes ? "PAL000~2.png" : "PAL000.png");
        EXPECT_EQ(m.entries[1].picture, palettes ? "pal001~2.png" : "pal001.png");
        for (size_t n = 0; n < 2; ++n) {
            const std::string stem = "PAL00" + std::to_string(n);
            const ManifestPaletteFiles want = {{"gpl", stem + ".gpl"},
                                               {"pal", stem + ".pal"},
                                               {"act", stem + ".act"},
                                               {"png", stem + ".png"}};
            // Without the option the manifest must list no palette files at all, or pack would
            // look for files that were not written.
            EXPECT_EQ(m.palettes[n].files, palettes ? want : ManifestPaletteFiles{});
        }
        if (palettes) {
            // Shows that the swatch is what lies at this path: an entry's small picture would fail
            // the 128 x 128 check.
            EXPECT_TRUE(readBack(PaletteFormat::Png, fs.files.at("d/PAL000.png")).ok());
        }
    }
}

// The packs of a directory unpacked with --palettes and --rgba, with and
// without --rgba, on the original: both the same archive, which is returned.
Bytes packBoth(MemoryFileSystem& fs, SpritearcOutput& o) {
    Bytes first;
    for (const bool rgba : {false, true}) {
        // The second round writes out.arc again, hence --force.
        std::vector<std::string> args = {"pack", "--force", "--base", "in.arc",
                                         "-o",   "out.arc", "d"};
        if (rgba) {
            args.insert(args.begin() + 1, "--rgba");
        }
        o = spritearc(args, fs);
        // On failure the result is empty and o keeps the failed run's status and message, so
        // callers can print o.err when their comparison fails.
        if (o.status != 0) {
            return {};
        }
        if (!rgba) {
            // A copy, because the second round replaces the file.
            first = fs.files.at("out.arc");
        } else {
            EXPECT_EQ(fs.files.at("out.arc"), first) << "--rgba";
        }
    }
    return first;
}

MemoryFileSystem unpackedWithPalettes(const Bytes& a) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = a;
    const SpritearcOutput o =
        spritearc({"unpack", "--palettes", "--rgba", "-o", "d", "in.arc"}, fs);
    // EXPECT rather than ASSERT, which needs a function returning void. After a failure the caller
    // goes on with whatever was written.
    EXPECT_EQ(o.status, 0) << o.err;
    return fs;
}

TEST(PackPalettes, UneditedFilesGiveTheSameArchive) {
    const Bytes a = build(twoPalettes());
    MemoryFileSystem fs = unpackedWithPalettes(a);
    SpritearcOutput o;
    EXPECT_EQ(packBoth(fs, o), a) << o.err;
    // Without the original, the same archive as a directory without palette
    // files gives.
    ASSERT_EQ(spritearc({"pack", "-o", "with.arc", "d"}, fs).status, 0);
    ASSERT_EQ(spritearc({"unpack", "-o", "plain", "in.arc"}, fs).status, 0);
    ASSERT_EQ(spritearc({"pack", "-o", "without.arc", "plain"}, fs).status, 0);
    // The two directories differ in their pictures as well, RGBA in one and the default kind in
    // the other, so this also shows that the choice does not reach the archive.
    EXPECT_EQ(fs.files.at("with.arc"), fs.files.at("without.arc"));
}

// Colour 5 of palette 1 edited in one of its files: only its two stored
// bytes change, the pictures (whose palette is the old one) are taken as
// they are, and sprite2bmp shows the new colour.
class PaletteEdit : public ::testing::TestWithParam<PaletteFormat> {};

TEST_P(PaletteEdit, ChangesOnlyThatColour) {
    const PaletteFormat f = GetParam();
    const Bytes a = build(twoPalettes());
    MemoryFileSystem fs = unpackedWithPalettes(a);
    PaletteColours colours = paletteColours(decoded(a)[1]);
    // Made by decoding a stored value, so the colour is sure to be storable. Colour 5 was 0x0505,
    // so both of its bytes change.
    const Rgb8 now = decodeStoredColour(0x1234);
    colours[5] = now;
    // Replaces one of the palette's four files and leaves the other three with the old colours;
    // pack has to take the one that differs as the edit.
    fs.files[std::string("d/PAL001.") + paletteFormatName(f)] = paletteFile(f, colours, "PAL001");
    SpritearcOutput o;
    const Bytes packed = packBoth(fs, o);
    // Checked first because a failed pack gives empty bytes, and its message is more use than a
    // long byte difference.
    ASSERT_EQ(packed.size(), a.size()) << o.err;
    // Skips palette 0's whole record, then five colours of two bytes each in palette 1.
    const size_t at = kPaletteBlockPos + kPaletteRecordSize + 2 * 5;
    Bytes expected = a;
    // Stored values are little-endian: 0x1234 is written as 0x34, then 0x12.
    expected[at] = 0x34;
    expected[at + 1] = 0x12;
    EXPECT_EQ(packed, expected);
    const BmpContent before = sprite2bmpFiles(a).at("in/HERO.BMP");
    const BmpContent after = sprite2bmpFiles(packed).at("in/HERO.BMP");
    EXPECT_EQ(after.pixels, before.pixels);
    const uint8_t* bgr = &after.header[54 + 4 * 5];
    // HERO uses palette 1, so its BMP has the new colour in table entry 5, at header byte 54 + 20
    // = 74, in blue, green, red order.
    EXPECT_EQ((Rgb8{bgr[2], bgr[1], bgr[0]}), now);
}

INSTANTIATE_TEST_SUITE_P(Formats, PaletteEdit, ::testing::ValuesIn(kPaletteFormats), formatName);

TEST(PaletteEdit, RefusedNamingTheFile) {
    const Bytes a = build(twoPalettes());
    const PaletteColours colours = paletteColours(decoded(a)[1]);
    const auto edited = [&](PaletteFormat f, size_t c, Rgb8 to) {
        // A fresh copy for each call, so the edits of one case don't carry over into another.
        PaletteColours e = colours;
        e[c] = to;
        return paletteFile(f, e, "PAL001");
    };
    struct Case {
        const char* name;
        std::function<void(MemoryFileSystem&)> edit;
        std::vector<std::string> message; // its parts
    } cases[] = {
        {"a colour no RGB565 value gives",
         [&](MemoryFileSystem& fs) {
             fs.files["d/PAL001.pal"] = edited(PaletteFormat::Pal, 5, {100, 100, 100});
         },
         {"d/PAL001.pal: colour 5 of palette 1 is (100, 100, 100) #646464",
          "the nearest it can is (99, 101, 99) #636563"}},
        {"two files edited differently",
         [&](MemoryFileSystem& fs) {
             // The two edits touch different colours, 5 and 6, and could be merged, yet pack must
             // refuse: it takes a palette's change from one file only.
             fs.files["d/PAL001.gpl"] = edited(PaletteFormat::Gpl, 5, decodeStoredColour(0x1234));
             fs.files["d/PAL001.act"] = edited(PaletteFormat::Act, 6, decodeStoredColour(0x1234));
         },
         {"d/PAL001.gpl and d/PAL001.act both change palette 1"}},
        {"a file gone",
         [](MemoryFileSystem& fs) { fs.files.erase("d/PAL000.png"); },
         {"d/PAL000.png: No such file or directory", "the manifest names it for palette 0"}},
        {"a format the manifest names that there is not",
         [](MemoryFileSystem& fs) {
             Bytes& m = fs.files.at("d/manifest.json");
             std::string text(m.begin(), m.end());
             // Five characters, the quoted "act", become the quoted "bmp". Including the file name
             // in the search limits it to palette 0, and the text must match the manifest's
             // spacing, as replace() throws if nothing is found.
             text.replace(text.find("\"act\": \"PAL000.act\""), 5, "\"bmp\"");
             m = bytesOf(text);
         },
         {"palette 0: the manifest names d/PAL000.act as \"bmp\", which is not a palette format"}},
        {"a file that does not read",
         [](MemoryFileSystem& fs) { fs.files["d/PAL000.gpl"] = bytesOf("GIMP\n"); },
         {"d/PAL000.gpl: line 1: not \"GIMP Palette\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unpacked anew for each case, as the edit damages the directory.
        MemoryFileSystem fs = unpackedWithPalettes(a);
        c.edit(fs);
        const SpritearcOutput o = spritearc({"pack", "-o", "out.arc", "d"}, fs);
        EXPECT_EQ(o.status, 3);
        for (const std::string& part : c.message) {
            // Messages show paths with the platform's separator.
            EXPECT_NE(o.err.find(nativeSeparators(part)), std::string::npos) << o.err;
        }
        // A refused pack must leave no output file behind, not even a partial one.
        EXPECT_EQ(fs.files.count("out.arc"), 0u);
    }
}

// The files of one palette named for every palette of the manifest: each is
// opened and read once, and an edit in one reaches every palette.
TEST(PackPalettes, AFileNamedByManyPalettesIsReadOnce) {
    Archive arc = twoPalettes();
    arc.palettes.assign(255, arc.palettes[1]);
    const Bytes a = build(arc);
    MemoryFileSystem fs = unpackedWithPalettes(a);
    Bytes& m = fs.files.at("d/manifest.json");
    std::string text(m.begin(), m.end());
    // at + 4 skips the quote and "PAL" to reach the three digits, so "PAL017.gpl" becomes
    // "PAL000.gpl". The search resumes one further on because the changed text still matches.
    for (size_t at = text.find("\"PAL"); at != std::string::npos; at = text.find("\"PAL", at + 1)) {
        text.replace(at + 4, 3, "000");
    }
    m = bytesOf(text);
    PaletteColours colours = paletteColours(decoded(a)[0]);
    colours[9] = decodeStoredColour(0x4321);
    // The other three files of the palette stay unedited, so this is a single edit, not a
    // conflict.
    fs.files["d/PAL000.pal"] = paletteFile(PaletteFormat::Pal, colours, "PAL000");

    // The memory file system, each open of a file counted.
    struct Counting final : FileSystem {
        MemoryFileSystem& inner;
        std::map<std::string, int> opened;
        explicit Counting(MemoryFileSystem& fs) : inner(fs) {}
        std::unique_ptr<InputFile> openRead(const std::string& path,
                                            std::error_code& error) override {
            // Keyed with forward slashes, so the lookups below find the path whichever separator
            // the command used.
            ++opened[withSlashes(path)];
            return inner.openRead(path, error);
        }
        void makeDirectory(const std::string& path) override { inner.makeDirectory(path); }
        std::unique_ptr<OutputFile> create(const std::string& path) override {
            return inner.create(path);
        }
        // Everything but the count is passed on, so the packed archive ends up in fs and can be
        // read from there afterwards.
        void keepIntact(const KeptFiles& ids) override { inner.keepIntact(ids); }
    } counting(fs);
    const SpritearcOutput o = spritearc({"pack", "-o", "out.arc", "d"}, counting);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* ext : {"gpl", "pal", "act", "png"}) {
        // A file that was never opened counts as 0, since the lookup creates the entry, so this
        // fails for a skipped file as well as for one read twice.
        EXPECT_EQ(counting.opened[std::string("d/PAL000.") + ext], 1) << ext;
    }
    const std::vector<PaletteRgb> packed = decoded(fs.files.at("out.arc"));
    ASSERT_EQ(packed.size(), 255u);
    for (const PaletteRgb& p : packed) {
        EXPECT_EQ(paletteColours(p), colours);
    }
}

// An archive cut inside its palette block gives the palettes before the cut;
// a file that cannot be written is named, the others written.
TEST(PalettesCommand, WritesWhatItCanAndSaysWhy) {
    Archive arc = twoPalettes();
    arc.palettes.push_back(arc.palettes[0]);
    Bytes cut = build(arc);
    // Keeps palettes 0 and 1 whole and 100 bytes of palette 2, less than the 512 its colours take.
    cut.resize(kPaletteBlockPos + 2 * kPaletteRecordSize + 100);
    MemoryFileSystem fs;
    fs.files["cut.arc"] = cut;
    fs.files["in.arc"] = build(twoPalettes());
    // Only this path refuses to be created. The first run writes to cutout/ and is not affected.
    fs.failCreate.insert("out/PAL001.act");

    SpritearcOutput o = spritearc({"palettes", "-o", "cutout", "cut.arc"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("cut.arc: the file ends inside the palette block: palette 2 of 3"),
              std::string::npos)
        << o.err;
    // The two whole palettes in four formats; nothing is written for the palette that was cut.
    EXPECT_EQ(filesUnder(fs, "cutout").size(), 8u);

    o = spritearc({"palettes", "-o", "out", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    // Compared whole, so the one failed file must be the only complaint.
    EXPECT_EQ(o.err, nativeSeparators("spritearc: out/PAL001.act: cannot be written\n"));
    // The 8 files of two palettes less the failed one, so the files that come after it were still
    // written.
    EXPECT_EQ(filesUnder(fs, "out").size(), 7u);

    o = spritearc({"palettes", "missing.arc"}, fs);
    // The exit status tells the cases apart: 2 for an archive that cannot be opened, 3 for a
    // damaged one, 4 for output that cannot be written.
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("missing.arc: No such file or directory"), std::string::npos);
}

} // namespace
} // namespace s2b
