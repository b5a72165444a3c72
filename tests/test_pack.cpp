// spritearc pack: round trips over archives with every quirk the format
// allows (sprite2bmp's files the same, a second pack the same, a pack on
// the original the original), edits, the canonical run codes, and one case
// per error, in the packing room and through the command.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "png.hpp"
#include "spritearc_run.hpp"
#include "unpacked.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace s2b {
namespace {

using namespace s2b::testing;

Palette rampPalette() {
    Palette p;
    for (int c = 0; c < kColoursPerPalette; ++c) {
        p.colours[static_cast<size_t>(c)] = rgb565(c & 31, (c * 7) & 63, (c >> 3) & 31);
    }
    return p;
}

BitmapEntry bitmap(const std::string& name, uint16_t width, uint16_t height, uint16_t pal = 0) {
    BitmapEntry e;
    e.name = nameField(name);
    e.width = width;
    e.height = height;
    e.pal = pal;
    for (int i = 0; i < width * height; ++i) {
        e.pixels.push_back(static_cast<uint8_t>(17 * i + 3));
    }
    return e;
}

Archive basic(std::vector<Entry> entries) {
    Archive a;
    a.palettes = {rampPalette(), rampPalette()};
    a.palettes[1].colours[5] = rgb565(31, 0, 0);
    a.gap = 0xA5; // every unread byte, so that each one shows
    a.entries = std::move(entries);
    return a;
}

Bytes sampleArchive() {
    std::ifstream in(SPRITE2BMP_SAMPLE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size field of the record at recordStart set to size.
void setSizeField(Bytes& a, size_t recordStart, uint32_t size) {
    a[recordStart] = static_cast<uint8_t>(size);
    a[recordStart + 1] = static_cast<uint8_t>(size >> 8);
    a[recordStart + 2] = static_cast<uint8_t>(size >> 16);
}

struct Quirk {
    const char* name;
    std::function<Bytes()> archive;
};

// Archives that sprite2bmp converts completely, each with a quirk.
std::vector<Quirk> quirks() {
    return {
        {"sample", sampleArchive},
        {"short_row_carried_over",
         [] {
             return build(
                 basic({rleOf("SHORT.RLE", 3,
                              {opaque({0x33}), concat({half({0x20, 0x21}), opaque({0x22})})}),
                        bitmap("AFTER.IMG", 3, 2)}));
         }},
        {"pixels_into_padding",
         [] {
             return build(basic(
                 {rleOf("PAD.RLE", 3, {opaque({1, 2, 3, 4}), opaque({5, 6, 7}), opaque({8})})}));
         }},
        {"offsets_going_down",
         [] {
             RleEntry e = rleOf("DOWN.RLE", 2, {});
             e.height = 3;
             e.data = fromHex("02 01 02 02 03 04");
             e.offsets = {3, 0, 3};
             return build(basic({e, bitmap("NEXT.IMG", 2, 1)}));
         }},
        {"zero_pixel_runs",
         [] {
             return build(basic({rleOf("ZERO.RLE", 4,
                                       {concat({opaque({}), transparent(0), half({}),
                                                opaque({5, 6}), transparent(2), opaque({})}),
                                        concat({transparent(0), opaque({1, 2, 3, 4})})})}));
         }},
        {"long_runs_of_each_kind",
         [] {
             const Bytes px = repeat({7}, 253);
             return build(basic({rleOf("LONG.RLE", 300,
                                       {concat({opaque(px), opaque(repeat({9}, 47))}),
                                        concat({transparent(255), transparent(45)}),
                                        concat({half(repeat({4}, 255)), half(repeat({3}, 45))})},
                                       1)}));
         }},
        {"bitmap_pal_inside_its_rows",
         [] {
             BitmapEntry b = bitmap("INSIDE.IMG", 3, 2, 1);
             b.pixels[1] = 1; // pal, read from pixels 1 and 2 of row 0
             b.pixels[2] = 0;
             b.size = 1;
             return build(basic({b, rleOf("X.RLE", 1, {opaque({9})})}));
         }},
        {"bitmap_pal_in_the_next_entry",
         [] {
             // pal at the tail's last byte and the first byte of the next
             // name field, a NUL.
             Archive a = basic(
                 {bitmap("FAR.IMG", 2, 2, 1), rleOf(std::string("\0A.RLE", 6), 1, {opaque({9})})});
             Bytes bytes = build(a);
             const size_t record = kPaletteBlockPos + 2 * kPaletteRecordSize + 4 + 32;
             const uint32_t size = (2 + 2) * 2 + 4;
             setSizeField(bytes, record, size);
             bytes[record + 32 + size] = 1;
             return bytes;
         }},
        {"bitmap_pal_in_the_trailer",
         [] {
             Archive a = basic({rleOf("A.RLE", 2, {opaque({1, 2})}), bitmap("LAST.IMG", 2, 1, 1)});
             a.trailer = {0xEE, 0x01, 0x00, 0xEE};
             Bytes bytes = build(a);
             const size_t record = bytes.size() - a.trailer.size() - (37 + 4);
             setSizeField(bytes, record, 4 + 5 + 1);
             return bytes;
         }},
        {"bytes_after_the_last_entry",
         [] {
             Archive a = basic({rleOf("A.RLE", 1, {opaque({1})})});
             a.trailer = fromHex("00 01 02 FF FE");
             return build(a);
         }},
        {"duplicate_colours",
         [] {
             Archive a = basic({bitmap("DUP.IMG", 4, 2)});
             a.palettes[0].colours[3] = a.palettes[0].colours[200];
             a.palettes[0].colours[7] = a.palettes[0].colours[200];
             return build(a);
         }},
        {"empty_images_and_no_entries",
         [] {
             return build(basic({rleOf("W0.RLE", 0, {{}, {}}), rleOf("H0.RLE", 5, {}),
                                 bitmap("W0.IMG", 0, 3), bitmap("H0.IMG", 4, 0)}));
         }},
        {"last_record_cut_after_pal",
         [] {
             Bytes bytes = build(basic({rleOf("CUT.RLE", 2, {opaque({1, 2})})}));
             bytes.resize(bytes.size() - 2); // the record tail
             return bytes;
         }},
        {"odd_names",
         [] {
             return build(basic({rleOf("H\xC9\x01O.RLE", 1, {opaque({1})}),
                                 rleOf(std::string("NUL\0.RLE", 8), 1, {opaque({2})})}));
         }},
    };
}

class RoundTrip : public ::testing::TestWithParam<Quirk> {};

TEST_P(RoundTrip, KeepsWhatSprite2bmpShowsAndComesBackTheSame) {
    const Bytes a = GetParam().archive();
    const std::map<std::string, BmpContent> original = sprite2bmpFiles(a);
    ASSERT_FALSE(original.empty()) << "the archive does not convert";
    const Unpacked u = unpackInMemory(a);

    // 1: sprite2bmp's files of the packed archive are the original's.
    const Bytes packed = packArchive(u.manifest, u.images, nullptr);
    const std::map<std::string, BmpContent> repacked = sprite2bmpFiles(packed);
    ASSERT_EQ(repacked.size(), original.size());
    for (const auto& [path, content] : original) {
        ASSERT_EQ(repacked.count(path), 1u) << path;
        EXPECT_EQ(repacked.at(path).header, content.header) << path;
        EXPECT_EQ(repacked.at(path).pixels, content.pixels) << path;
    }
    // 2: unpacked and packed again, it is the same archive.
    const Unpacked again = unpackInMemory(packed);
    EXPECT_EQ(packArchive(again.manifest, again.images, nullptr), packed);
    // 3: on the original, the original.
    const Image base{a.data(), static_cast<int64_t>(a.size())};
    EXPECT_EQ(packArchive(u.manifest, u.images, &base), a);
}

INSTANTIATE_TEST_SUITE_P(Quirks, RoundTrip, ::testing::ValuesIn(quirks()),
                         [](const auto& param) { return std::string(param.param.name); });

// A row as its pixels and mask, and the codes it must give.
struct RowCase {
    const char* name;
    Bytes picture;
    Bytes mask;
    Bytes codes;
};

class CanonicalRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(CanonicalRow, MaximalRunsOfEachKind) {
    const RowCase& c = GetParam();
    Bytes out;
    encodeRleRow(c.picture.data(), c.mask.data(), c.picture.size(), out);
    EXPECT_EQ(out, c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CanonicalRow,
    ::testing::Values(RowCase{"empty", {}, {}, {}},
                      RowCase{"kinds",
                              {1, 2, 3, 4, 5},
                              {0xFF, 0xFF, 0x80, 0, 0},
                              fromHex("02 01 02 FE 01 03 FF 02")},
                      RowCase{"opaque_254_split_at_253", repeat({6}, 254), repeat({0xFF}, 254),
                              concat({opaque(repeat({6}, 253)), opaque({6})})},
                      RowCase{"half_256_split_at_255", repeat({6}, 256), repeat({0x80}, 256),
                              concat({half(repeat({6}, 255)), half({6})})},
                      RowCase{"transparent_256_split_at_255", repeat({6}, 256), repeat({0}, 256),
                              fromHex("FF FF FF 01")}),
    [](const auto& param) { return std::string(param.param.name); });

// The bytes of entry i's name field and record in an archive.
struct Span {
    size_t begin = 0;
    size_t end = 0;
};

std::vector<Span> entrySpans(const Bytes& a) {
    const Image img{a.data(), static_cast<int64_t>(a.size())};
    const ArchiveHead head = readArchiveHead(img);
    std::vector<Span> out;
    int64_t pos = head.firstEntry;
    for (int i = 0; i < head.nbrOfImg; ++i) {
        EntryRecord e;
        readEntry(img, head, pos, i, RecordUse{}, e);
        out.push_back({static_cast<size_t>(pos), static_cast<size_t>(e.next)});
        pos = e.next;
    }
    return out;
}

Bytes part(const Bytes& a, size_t begin, size_t end) {
    return Bytes(a.begin() + static_cast<std::ptrdiff_t>(begin),
                 a.begin() + static_cast<std::ptrdiff_t>(end));
}

// 4: one sprite edited, packed on the original: only its record changes,
// and sprite2bmp shows the edit.
TEST(PackEdit, OneSpriteChangesOnlyItsRecord) {
    const Bytes a = build(basic({
        rleOf("ONE.RLE", 3, {opaque({1, 2, 3}), opaque({0x33})}), // carries over: kept as it is
        rleOf("TWO.RLE", 4, {concat({transparent(1), opaque({5, 6, 7})}), opaque({1, 2, 3, 4})}),
        bitmap("THREE.IMG", 3, 2),
    }));
    Unpacked u = unpackInMemory(a);
    struct Edit {
        const char* name;
        std::function<void(PackImage&)> apply;
    };
    const std::vector<Edit> edits = {
        {"pixels changed", [](PackImage& im) { im.picture[0] = 0x44, im.mask[0] = 0x80; }},
        {"resized",
         [](PackImage& im) {
             im.height = 3;
             im.picture.insert(im.picture.end(), {9, 0xFF, 0xFF, 9});
             im.mask.insert(im.mask.end(), {0xFF, 0, 0, 0xFF});
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        Unpacked edited = u;
        edit.apply(edited.images[1]);
        const Image base{a.data(), static_cast<int64_t>(a.size())};
        const Bytes packed = packArchive(edited.manifest, edited.images, &base);
        const std::vector<Span> before = entrySpans(a);
        const std::vector<Span> after = entrySpans(packed);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(part(packed, 0, after[1].begin), part(a, 0, before[1].begin));
        EXPECT_EQ(part(packed, after[2].begin, packed.size()), part(a, before[2].begin, a.size()));
        const Unpacked back = unpackInMemory(packed);
        EXPECT_EQ(back.images[1].picture, edited.images[1].picture);
        EXPECT_EQ(back.images[1].mask, edited.images[1].mask);
        EXPECT_EQ(back.images[0].picture, u.images[0].picture);
    }
}

// Reordered entries keep their records; a bitmap whose pal lies past its
// record is written anew when its new place would give another palette.
TEST(PackEdit, ReorderedEntriesKeepTheirRecordsWherePalStillReads) {
    const Bytes a = quirks()[8].archive(); // bitmap_pal_in_the_trailer
    Unpacked u = unpackInMemory(a);
    std::swap(u.manifest.entries[0], u.manifest.entries[1]);
    std::swap(u.images[0], u.images[1]);
    const Image base{a.data(), static_cast<int64_t>(a.size())};
    const Bytes packed = packArchive(u.manifest, u.images, &base);
    const Unpacked back = unpackInMemory(packed);
    ASSERT_EQ(back.manifest.entries.size(), 2u);
    EXPECT_EQ(back.manifest.entries[0].palette, 1);
    EXPECT_EQ(back.manifest.entries[0].size, 4u) << "pal right after the rows";
    EXPECT_EQ(back.images[0].picture, u.images[0].picture);
    // The RLE record moved whole.
    const std::vector<Span> before = entrySpans(a);
    const std::vector<Span> after = entrySpans(packed);
    EXPECT_EQ(part(packed, after[1].begin, after[1].end), part(a, before[0].begin, before[0].end));
}

// An edited name takes the field's place; the kind must stay.
TEST(PackEdit, EditedNameBecomesTheField) {
    Unpacked u = unpackInMemory(build(basic({rleOf("OLD.RLE", 1, {opaque({1})})})));
    u.manifest.entries[0].name = "N\u00C9W.RLE";
    const Bytes packed = packArchive(u.manifest, u.images, nullptr);
    const Unpacked back = unpackInMemory(packed);
    EXPECT_EQ(back.manifest.entries[0].field, nameField("N\xC9W.RLE"));
}

struct ErrorCase {
    const char* name;
    std::function<void(Unpacked&)> edit;
    const char* says;
};

class PackRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PackRefuses, NamingTheEntry) {
    Unpacked u = unpackInMemory(
        build(basic({bitmap("B.IMG", 2, 2), rleOf("HERO.RLE", 2, {opaque({1, 2})})})));
    GetParam().edit(u);
    try {
        packArchive(u.manifest, u.images, nullptr);
        FAIL() << "packed";
    } catch (const PackError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PackRefuses,
    ::testing::Values(
        ErrorCase{"name_too_long",
                  [](Unpacked& u) { u.manifest.entries[1].name = std::string(33, 'R'); },
                  "entry 1 \"RRRR"},
        ErrorCase{"name_not_latin1",
                  [](Unpacked& u) { u.manifest.entries[1].name = "H\u0100.RLE"; },
                  "entry 1 \"H\u0100.RLE\": its name holds U+0100"},
        ErrorCase{"name_changes_the_kind",
                  [](Unpacked& u) { u.manifest.entries[1].name = "HERO.BMP"; },
                  "entry 1 \"HERO.BMP\": its name makes it a bitmap entry"},
        ErrorCase{"wider_than_65535",
                  [](Unpacked& u) {
                      u.images[0].width = 65536;
                      u.images[0].height = 1;
                      u.images[0].picture.assign(65536, 0);
                  },
                  "entry 0 \"B.IMG\": its image is 65536 x 1"},
        ErrorCase{"no_such_palette", [](Unpacked& u) { u.manifest.entries[1].palette = 2; },
                  "entry 1 \"HERO.RLE\": palette 2 does not exist; the manifest has 2"},
        ErrorCase{"mask_value", [](Unpacked& u) { u.images[1].mask[1] = 7; },
                  "entry 1 \"HERO.RLE\": mask value 7 at pixel (1, 0)"},
        ErrorCase{"too_many_palettes", [](Unpacked& u) { u.manifest.palettes.resize(256); },
                  "256 palettes; an archive holds at most 255"},
        ErrorCase{"too_many_entries",
                  [](Unpacked& u) {
                      u.manifest.entries.resize(65536, u.manifest.entries[0]);
                      u.images.resize(65536, u.images[0]);
                  },
                  "65536 entries; an archive holds at most 65535"},
        ErrorCase{"rle_data_past_24_bits",
                  [](Unpacked& u) {
                      // Opaque and transparent by turns: 2 bytes a pixel.
                      PackImage& im = u.images[1];
                      im.width = 4096;
                      im.height = 2100;
                      im.picture.assign(4096 * 2100, 1);
                      im.mask.resize(im.picture.size());
                      for (size_t i = 0; i < im.mask.size(); ++i) {
                          im.mask[i] = i % 2 == 0 ? 0xFF : 0;
                      }
                  },
                  "entry 1 \"HERO.RLE\": its run codes take more than 16,777,215 bytes"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PackRefuses, AnOriginalThatDoesNotConvert) {
    const Bytes a = build(basic({rleOf("HERO.RLE", 2, {opaque({1, 2})})}));
    const Unpacked u = unpackInMemory(a);
    const Bytes cut(a.begin(), a.end() - 6);
    const Image base{cut.data(), static_cast<int64_t>(cut.size())};
    EXPECT_THROW(packArchive(u.manifest, u.images, &base), PackError);
}

// The command -----------------------------------------------------------------

using Output = SpritearcOutput;

PngPalette pngPalette(const PaletteRgb& rgb) {
    PngPalette p;
    for (size_t c = 0; c < p.size(); ++c) {
        p[c] = {rgb[c], rgb[256 + c], rgb[512 + c]};
    }
    return p;
}

// An RGB image as an editor saves one: every pixel its palette colour.
Bytes editorPng(const PackImage& im, const PaletteRgb& rgb) {
    std::vector<uint8_t> rgba;
    for (const uint8_t c : im.picture) {
        rgba.insert(rgba.end(), {rgb[c], rgb[256 + c], rgb[512 + c], 255});
    }
    return encodeRgbaPng(static_cast<uint32_t>(im.width), static_cast<uint32_t>(im.height), rgba, 6)
        .bytes;
}

TEST(PackCommand, BackFromItsFilesOnTheOriginal) {
    // With --rgba the colours are mapped to indices, so that archive's
    // palettes hold no colour twice.
    const struct {
        Bytes archive;
        bool rgba;
    } cases[] = {
        {sampleArchive(), false},
        {quirks()[1].archive(), false},
        {quirks()[1].archive(), true},
    };
    for (const auto& c : cases) {
        Unpacked u = unpackInMemory(c.archive);
        MemoryFileSystem& fs = u.fs; // in.arc, and unpack's directory d
        std::vector<std::string> args = {"pack", "--base", "in.arc", "d"};
        if (c.rgba) {
            args.insert(args.begin() + 1, "--rgba");
        }
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(fs.files["d.arc"], c.archive) << "rgba " << c.rgba;
    }
}

TEST(PackCommand, AnRgbPictureFromAnEditorMapsToTheLowestIndex) {
    // Colours 3 and 7 are colour 200 as well: the editor's pixels of index
    // 200 come back as 3.
    Archive arc = basic({bitmap("DUP.IMG", 4, 2)});
    arc.palettes[0].colours[3] = arc.palettes[0].colours[200];
    arc.palettes[0].colours[7] = arc.palettes[0].colours[200];
    std::get<BitmapEntry>(arc.entries[0]).pixels = {200, 1, 7, 3, 0, 200, 255, 9};
    const Bytes a = build(arc);
    Unpacked u = unpackInMemory(a);
    MemoryFileSystem& fs = u.fs;
    fs.files["d/DUP.png"] = editorPng(u.images[0], manifestPalettes(u.manifest)[0]);
    const Output o = spritearc({"pack", "-o", "out.arc", "d"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(unpackInMemory(fs.files["out.arc"]).images[0].picture,
              Bytes({3, 1, 3, 3, 0, 3, 255, 9}));
}

// Each case breaks one thing of the directory "d" (or the command line),
// and pack must say so and write nothing.
struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(MemoryFileSystem&, const Unpacked&)> edit;
    int status;
    const char* says;
};

class PackCommandRefuses : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PackCommandRefuses, SaysWhyAndWritesNothing) {
    const CommandCase& c = GetParam();
    Unpacked u = unpackInMemory(build(
        basic({bitmap("B.IMG", 2, 2), rleOf("HERO.RLE", 2, {opaque({1, 2}), transparent(2)})})));
    MemoryFileSystem& fs = u.fs;
    c.edit(fs, u);
    const auto before = fs.files;
    const Output o = spritearc(c.args, fs);
    EXPECT_EQ(o.status, c.status);
    // Messages show paths with the platform's separator.
    EXPECT_NE(o.err.find(nativeSeparators(c.says)), std::string::npos) << o.err;
    EXPECT_EQ(fs.files, before);
}

void setManifest(MemoryFileSystem& fs, const Manifest& m) {
    const std::string text = manifestText(m);
    fs.files["d/manifest.json"] = Bytes(text.begin(), text.end());
}

const std::vector<std::string> kPack = {"pack", "d"};

INSTANTIATE_TEST_SUITE_P(
    Inputs, PackCommandRefuses,
    ::testing::Values(
        CommandCase{
            "no_manifest", kPack,
            [](MemoryFileSystem& fs, const Unpacked&) { fs.files.erase("d/manifest.json"); }, 2,
            "d/manifest.json: cannot open"},
        CommandCase{"manifest_of_a_broken_archive", kPack,
                    [](MemoryFileSystem& fs, const Unpacked& u) {
                        Manifest m = u.manifest;
                        m.error = ManifestError{1, 1500, "row 0 yields 5 pixels"};
                        setManifest(fs, m);
                    },
                    3, "made from an archive that breaks a limit (entry 1: row 0 yields"},
        CommandCase{"unknown_version", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        std::string text(fs.files["d/manifest.json"].begin(),
                                         fs.files["d/manifest.json"].end());
                        text.replace(text.find("\"version\": 1"), 12, "\"version\": 2");
                        fs.files["d/manifest.json"] = Bytes(text.begin(), text.end());
                    },
                    3, "2 is not a version this tool reads"},
        CommandCase{"archive_exists", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d.arc"] = {1, 2, 3};
                    },
                    2, "d.arc: exists; give --force"},
        CommandCase{"output_is_the_original",
                    {"pack", "--force", "--base", "d.arc", "d"},
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d.arc"] = {1, 2, 3};
                    },
                    2,
                    "is the original archive"},
        CommandCase{"missing_picture", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) { fs.files.erase("d/B.png"); }, 3,
                    "d/B.png: cannot open"},
        CommandCase{"not_a_png", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d/B.png"] = {1, 2};
                    },
                    3, "d/B.png: not a PNG file"},
        CommandCase{
            "indexed_with_another_palette", kPack,
            [](MemoryFileSystem& fs, const Unpacked& u) {
                PngPalette p = pngPalette(manifestPalettes(u.manifest)[0]);
                p[9] = {1, 2, 3};
                fs.files["d/B.png"] = encodeIndexedPng(2, 2, u.images[0].picture, p, 6).bytes;
            },
            3, "d/B.png: its palette is not palette 0 of the manifest: colour 9 is (1, 2, 3)"},
        CommandCase{"rgb_colour_not_in_the_palette", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d/B.png"] =
                            encodeRgbaPng(2, 2, Bytes(16, 255), 6).bytes; // white is not there
                    },
                    3, "d/B.png: pixel (0, 0) has the colour (255, 255, 255) #ffffff"},
        CommandCase{
            "mask_value", kPack,
            [](MemoryFileSystem& fs, const Unpacked&) {
                fs.files["d/HERO.mask.png"] = encodeGreyPng(2, 2, {255, 255, 0, 77}, 6).bytes;
            },
            3, "d/HERO.mask.png: pixel (1, 1) is grey 77; a mask holds 0, 128 and 255"},
        CommandCase{"mask_of_another_size", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d/HERO.mask.png"] = encodeGreyPng(2, 1, {255, 255}, 6).bytes;
                    },
                    3, "d/HERO.png is 2 x 2 pixels but d/HERO.mask.png is 2 x 1"},
        CommandCase{"rgba_alpha",
                    {"pack", "--rgba", "d"},
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        Bytes px(16, 0);
                        px[7] = 64;
                        fs.files["d/HERO.rgba.png"] = encodeRgbaPng(2, 2, px, 6).bytes;
                    },
                    3,
                    "d/HERO.rgba.png: pixel (1, 0) has alpha 64"},
        CommandCase{"limit_of_the_format", kPack,
                    [](MemoryFileSystem& fs, const Unpacked& u) {
                        Manifest m = u.manifest;
                        m.entries[1].palette = 7;
                        setManifest(fs, m);
                    },
                    3, "entry 1 \"HERO.RLE\": palette 7 does not exist"},
        CommandCase{"cannot_be_written", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) { fs.failCreate.insert("d.arc"); }, 4,
                    "d.arc: could not be written"},
        CommandCase{"usage",
                    {"pack"},
                    [](MemoryFileSystem&, const Unpacked&) {},
                    2,
                    "missing DIR operand"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PackCommand, ForceReplacesAnExistingArchive) {
    const Bytes a = build(basic({rleOf("HERO.RLE", 2, {opaque({1, 2})})}));
    Unpacked u = unpackInMemory(a);
    MemoryFileSystem& fs = u.fs;
    fs.files["d.arc"] = {1, 2, 3};
    const Output o = spritearc({"pack", "--force", "d/"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fs.files["d.arc"], a);
}

} // namespace
} // namespace s2b
