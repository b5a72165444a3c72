// spritearc pack: round trips over archives with every quirk the format
// allows (sprite2bmp's files the same, a second pack the same, a pack on
// the original the original), edits, the canonical run codes, and one case
// per error, in the packing room and through the command.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "pack_command.hpp"
#include "png.hpp"
#include "png_files.hpp"
#include "png_read.hpp"
#include "spritearc_run.hpp"
#include "unpacked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace s2b {
namespace {

using namespace s2b::testing;

// Red is the low five bits of c and blue is bits 3 to 7, which together hold all eight bits of c,
// so no two indices share a colour. Index 200 gets (8, 56, 25). Index 255 gets (31, 57, 31), short
// of full green, so the ramp holds no pure white; a case below relies on that.
Palette rampPalette() {
    Palette p;
    for (int c = 0; c < kColoursPerPalette; ++c) {
        p.colours[static_cast<size_t>(c)] = rgb565(c & 31, (c * 7) & 63, (c >> 3) & 31);
    }
    return p;
}

// Pixel i is 17 * i + 3 modulo 256. Since 17 is odd, the first 256 pixels are all different, and a
// shifted or swapped pixel shows. A 2 x 2 bitmap holds 3, 20, 37, 54; the case that spoils colour
// 20 counts on the 20 at pixel (1, 0).
BitmapEntry bitmap(const std::string& name, uint16_t width, uint16_t height, uint16_t pal = 0) {
    Bytes pixels;
    for (int i = 0; i < width * height; ++i) {
        pixels.push_back(static_cast<uint8_t>(17 * i + 3));
    }
    return bitmapOf(name, width, height, std::move(pixels), pal);
}

Archive basic(std::vector<Entry> entries) {
    Archive a;
    a.palettes = {rampPalette(), rampPalette()};
    // The two palettes differ in this one colour: index 5 is (5, 35, 0) in palette 0 and pure red
    // here. An entry read with the wrong palette shows by it.
    a.palettes[1].colours[5] = rgb565(31, 0, 0);
    a.gap = 0xA5; // every unread byte, so that each one shows
    a.entries = std::move(entries);
    return a;
}

// Reads the whole sample file as raw bytes. A file that does not open gives empty Bytes without an
// error here, so the test that uses them has to notice.
Bytes sampleArchive() {
    std::ifstream in(SPRITE2BMP_SAMPLE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size field of the record at recordStart set to size.
void setSizeField(Bytes& a, size_t recordStart, uint32_t size) {
    // Three bytes, the low one first: 300 is written 2C 01 00. Bits 24 and up are dropped, and the
    // byte after the three is left as it was.
    a[recordStart] = static_cast<uint8_t>(size);
    a[recordStart + 1] = static_cast<uint8_t>(size >> 8);
    a[recordStart + 2] = static_cast<uint8_t>(size >> 16);
}

// The name becomes part of the test's name, so it must be unique and hold letters, digits and
// underscores alone. The archive is a function so that the bytes are built inside the test that
// needs them, not while the tests are being registered.
struct Quirk {
    const char* name;
    std::function<Bytes()> archive;
};

// Archives that sprite2bmp converts completely, each with a quirk.
std::vector<Quirk> quirks() {
    // Other tests pick cases from this list by position: 1 is short_row_carried_over and 8 is
    // bitmap_pal_in_the_trailer. Add new cases at the end, or change those indices as well.
    return {
        {"sample", sampleArchive},
        {"short_row_carried_over",
         [] {
             // Row 0 codes one pixel of the width's three, while row 1 codes all three, two
             // half-transparent and one opaque. The bitmap after it is read from wherever this
             // record is taken to end.
             return build(
                 basic({rleOf("SHORT.RLE", 3,
                              {opaque({0x33}), concat({half({0x20, 0x21}), opaque({0x22})})}),
                        bitmap("AFTER.IMG", 3, 2)}));
         }},
        {"pixels_into_padding",
         [] {
             // The rows code 4, 3 and 1 pixels for a width of 3. A BMP row of 3 one-byte pixels is
             // padded to 4 bytes, so the fourth pixel of row 0 lands in the padding byte.
             return build(basic(
                 {rleOf("PAD.RLE", 3, {opaque({1, 2, 3, 4}), opaque({5, 6, 7}), opaque({8})})}));
         }},
        {"offsets_going_down",
         [] {
             // The rows are left empty here, and height, data and offsets are set by hand below,
             // because rows laid out one after the other could not give offsets that fall.
             RleEntry e = rleOf("DOWN.RLE", 2, {});
             e.height = 3;
             // Two opaque runs of two pixels: 1 2 at offset 0 and 3 4 at offset 3. With the
             // offsets 3, 0, 3 the image reads 3 4, then 1 2, then 3 4 again, so rows 0 and 2
             // share the same bytes.
             e.data = fromHex("02 01 02 02 03 04");
             e.offsets = {3, 0, 3};
             return build(basic({e, bitmap("NEXT.IMG", 2, 1)}));
         }},
        {"zero_pixel_runs",
         [] {
             // Runs of no pixels stand before, between and after the real ones. Row 0 still adds
             // up to 2 opaque and 2 transparent pixels, row 1 to 4 opaque. The images cannot show
             // the empty runs, so it is the pack on the original that must bring them back.
             return build(basic({rleOf("ZERO.RLE", 4,
                                       {concat({opaque({}), transparent(0), half({}),
                                                opaque({5, 6}), transparent(2), opaque({})}),
                                        concat({transparent(0), opaque({1, 2, 3, 4})})})}));
         }},
        {"long_runs_of_each_kind",
         [] {
             // 253 is the longest opaque run one code can hold; the other two kinds reach 255.
             // Each row therefore needs two codes for its 300 pixels: 253 + 47, then 255 + 45
             // twice.
             const Bytes px = repeat({7}, 253);
             return build(basic({rleOf("LONG.RLE", 300,
                                       {concat({opaque(px), opaque(repeat({9}, 47))}),
                                        concat({transparent(255), transparent(45)}),
                                        concat({half(repeat({4}, 255)), half(repeat({3}, 45))})},
                                       1)}));
         }},
        {"bitmap_pal_inside_its_rows",
         [] {
             // The size field tells where pal is read: that many bytes past the first pixel, which
             // lies 32 bytes into the record. With size 1, pal is pixels 1 and 2, low byte first,
             // so 1 and 0 make palette 1.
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
             // The first record begins after the two palette records, the 4 bytes that follow them
             // and the 32-byte name field.
             const size_t record = kPaletteBlockPos + 2 * kPaletteRecordSize + 4 + 32;
             // A row takes its width and 2 more bytes, so the rows take 8. The record ends with 5
             // bytes after them, 2 where pal normally lies and 3 of tail. An extra 4 therefore
             // points at the fifth of them, the tail's last byte.
             const uint32_t size = (2 + 2) * 2 + 4;
             setSizeField(bytes, record, size);
             // This is pal's low byte. Its high byte is the NUL that opens the next entry's name,
             // which is why that name is built with an explicit length of 6: a plain literal would
             // end at the NUL.
             bytes[record + 32 + size] = 1;
             return bytes;
         }},
        {"bitmap_pal_in_the_trailer",
         [] {
             Archive a = basic({rleOf("A.RLE", 2, {opaque({1, 2})}), bitmap("LAST.IMG", 2, 1, 1)});
             // Palette 1 is the middle pair, 01 00, low byte first. The EE on either side makes a
             // read that is one byte off give a palette that does not exist.
             a.trailer = {0xEE, 0x01, 0x00, 0xEE};
             Bytes bytes = build(a);
             // Counted from the end of the file: the bitmap's record is 37 fixed bytes and one row
             // of 2 + 2, and the trailer follows it.
             const size_t record = bytes.size() - a.trailer.size() - (37 + 4);
             // 4 bytes of row and the 5 that close the record lead to the trailer's first byte,
             // and 1 more to the 01 in it.
             setSizeField(bytes, record, 4 + 5 + 1);
             return bytes;
         }},
        {"bytes_after_the_last_entry",
         [] {
             // No entry reads these bytes, so the images say nothing about them; they have to
             // travel through the manifest to come back.
             Archive a = basic({rleOf("A.RLE", 1, {opaque({1})})});
             a.trailer = fromHex("00 01 02 FF FE");
             return build(a);
         }},
        {"duplicate_colours",
         [] {
             // The bitmap's first pixel is index 3, whose colour is also that of 7 and 200. From
             // the images in memory, pack must keep the 3 and not settle on another index of the
             // same colour.
             Archive a = basic({bitmap("DUP.IMG", 4, 2)});
             a.palettes[0].colours[3] = a.palettes[0].colours[200];
             a.palettes[0].colours[7] = a.palettes[0].colours[200];
             return build(a);
         }},
        {"empty_images_and_no_entries",
         [] {
             // Width 0 and height 0 for each kind of entry. W0.RLE still has two rows, both
             // without codes.
             return build(basic({rleOf("W0.RLE", 0, {{}, {}}), rleOf("H0.RLE", 5, {}),
                                 bitmap("W0.IMG", 0, 3), bitmap("H0.IMG", 4, 0)}));
         }},
        {"last_record_cut_after_pal",
         [] {
             // What goes is the last 2 bytes, which lie after pal, so each field that the
             // conversion needs is still there.
             Bytes bytes = build(basic({rleOf("CUT.RLE", 2, {opaque({1, 2})})}));
             bytes.resize(bytes.size() - 2); // the record tail
             return bytes;
         }},
        {"odd_names",
         [] {
             // A Latin-1 letter and a control byte in one name, a NUL in the middle of the other.
             // The NUL needs the explicit length of 8, or the string would end after three
             // letters.
             return build(basic({rleOf("H\xC9\x01O.RLE", 1, {opaque({1})}),
                                 rleOf(std::string("NUL\0.RLE", 8), 1, {opaque({2})})}));
         }},
        {"bitmaps_whose_pal_lies_entries_on",
         [] {
             // Both pals read pixels of the third entry, the first one's
             // across the second entry.
             BitmapEntry last = bitmapOf("PALS.IMG", 4, 2, {1, 0, 1, 0, 1, 0, 1, 0}, 1);
             Bytes bytes = build(basic({bitmap("FAR0.IMG", 2, 2), bitmap("FAR1.IMG", 2, 1), last}));
             // Unlike the record positions in the cases above, these are the starts of the name
             // fields, hence the + 32 when the size fields are set below.
             const size_t first = kPaletteBlockPos + 2 * kPaletteRecordSize + 4;
             // An entry takes 32 bytes of name, 37 fixed bytes and its rows: 77 bytes for the 2 x
             // 2 bitmap and 73 for the 2 x 1 one.
             const size_t second = first + 32 + 37 + (2 + 2) * 2;
             const size_t third = second + 32 + 37 + (2 + 2) * 1;
             // Pal is read at the record's start + 32 + size. From first + 32 with size third -
             // first = 150, that is third + 64, the third entry's first pixel, so pixels 0 and 1
             // give palette 1.
             setSizeField(bytes, first + 32, static_cast<uint32_t>(third - first));
             // The same sum with 2 more bytes, 75 in all, reads pixels 2 and 3, again 1 and 0. A
             // read one byte off would meet 0 and 1, which make 256.
             setSizeField(bytes, second + 32, static_cast<uint32_t>(third + 2 - second));
             return bytes;
         }},
    };
}

class RoundTrip : public ::testing::TestWithParam<Quirk> {};

// Unpacks the archive once and packs the result in three ways. Without an original, pack has the
// manifest and the images alone to go by, so steps 1 and 2 prove that those two carry enough. Step
// 3 adds the original and asks for its exact bytes.
TEST_P(RoundTrip, KeepsWhatSprite2bmpShowsAndComesBackTheSame) {
    const Bytes a = GetParam().archive();
    const std::map<std::string, BmpContent> original = sprite2bmpFiles(a);
    ASSERT_FALSE(original.empty()) << "the archive does not convert";
    const Unpacked u = unpackInMemory(a);

    // 1: sprite2bmp's files of the packed archive are the original's.
    const Bytes packed = packArchive(u.manifest, u.images, nullptr);
    const std::map<std::string, BmpContent> repacked = sprite2bmpFiles(packed);
    // With the sizes equal and each original path found below, the packed archive can have neither
    // a file too many nor one too few.
    ASSERT_EQ(repacked.size(), original.size());
    for (const auto& [path, content] : original) {
        // Checked first, and fatally, because at() throws for a path that is not in the map.
        ASSERT_EQ(repacked.count(path), 1u) << path;
        EXPECT_EQ(repacked.at(path).header, content.header) << path;
        EXPECT_EQ(repacked.at(path).pixels, content.pixels) << path;
    }
    // 2: unpacked and packed again, it is the same archive.
    const Unpacked again = unpackInMemory(packed);
    // Compared with the first pack and not with the original: without the original's bytes, pack
    // is free to write the run codes in another way, but a second pass must change nothing more.
    EXPECT_EQ(packArchive(again.manifest, again.images, nullptr), packed);
    // 3: on the original, the original.
    const ArchiveView base{a.data(), static_cast<int64_t>(a.size())};
    EXPECT_EQ(packArchive(u.manifest, u.images, &base), a);
}

// The case's name replaces the number that the test framework would append, so a failure names the
// quirk.
INSTANTIATE_TEST_SUITE_P(Quirks, RoundTrip, ::testing::ValuesIn(quirks()),
                         [](const auto& param) { return std::string(param.param.name); });

// A row as its pixels and mask, and the codes it must give.
struct RowCase {
    // The picture has one index a pixel and the mask one byte a pixel: FF opaque, 80
    // half-transparent, 0 transparent. Both must have the same length.
    const char* name;
    Bytes picture;
    Bytes mask;
    Bytes codes;
};

class CanonicalRow : public ::testing::TestWithParam<RowCase> {};

// The row's length is taken from the picture alone, so a shorter mask would be read past its end.
// In the empty case the pointers may be null, with a length of 0.
TEST_P(CanonicalRow, MaximalRunsOfEachKind) {
    const RowCase& c = GetParam();
    Bytes out;
    encodeRleRow(c.picture.data(), c.mask.data(), c.picture.size(), out);
    EXPECT_EQ(out, c.codes);
}

// In the case of kinds, 02 01 02 is two opaque pixels, FE 01 03 one half-transparent and FF 02 two
// transparent, whose indices 4 and 5 are dropped. An opaque code starts with its count, and FE and
// FF are taken as marks, so its limit is 253. The other kinds count in a byte of their own, up to
// 255.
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
    // The end is the first byte after the record, so one entry's end is the next one's begin.
    size_t begin = 0;
    size_t end = 0;
};

// Walks the archive as a reader must: an entry's start is known only once the one before it has
// been read, since the records differ in length. Bytes after the last entry belong to no span.
std::vector<Span> entrySpans(const Bytes& a) {
    const ArchiveView img{a.data(), static_cast<int64_t>(a.size())};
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
    // ONE.RLE's second row codes 1 pixel of 3. Coded anew from its image it need not give the same
    // bytes, so comparing them shows whether the untouched record was copied.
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
    // Each edit works on entry 1, TWO.RLE, 4 pixels wide. The first turns its transparent corner
    // pixel into a half-transparent one; the second adds a third row.
    const std::vector<Edit> edits = {
        {"pixels changed", [](PackImage& im) { im.picture[0] = 0x44, im.mask[0] = 0x80; }},
        {"resized",
         [](PackImage& im) {
             // Height, picture and mask change together, since both planes must hold width *
             // height bytes. The two transparent pixels get index FF, the value unpack gives such
             // pixels; with another one the exact comparison below would fail.
             im.height = 3;
             im.picture.insert(im.picture.end(), {9, 0xFF, 0xFF, 9});
             im.mask.insert(im.mask.end(), {0xFF, 0, 0, 0xFF});
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        // A fresh copy for each edit, so that the second does not build on the first.
        Unpacked edited = u;
        edit.apply(edited.images[1]);
        const ArchiveView base{a.data(), static_cast<int64_t>(a.size())};
        const Bytes packed = packArchive(edited.manifest, edited.images, &base);
        const std::vector<Span> before = entrySpans(a);
        const std::vector<Span> after = entrySpans(packed);
        // Fatal, because the lines below index the spans.
        ASSERT_EQ(after.size(), 3u);
        // All that lies before the edited entry, the head and palettes included, must stand at the
        // same positions.
        EXPECT_EQ(part(packed, 0, after[1].begin), part(a, 0, before[1].begin));
        // The edited record may be longer or shorter than it was, so what follows is compared from
        // each archive's own start of entry 2, up to the end of the file.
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
    // Taken from the list by its position, so the case must stay the ninth one there.
    const Bytes a = quirks()[8].archive(); // bitmap_pal_in_the_trailer
    Unpacked u = unpackInMemory(a);
    // Entry i and image i belong together by position alone, so both lists are swapped.
    std::swap(u.manifest.entries[0], u.manifest.entries[1]);
    std::swap(u.images[0], u.images[1]);
    const ArchiveView base{a.data(), static_cast<int64_t>(a.size())};
    const Bytes packed = packArchive(u.manifest, u.images, &base);
    const Unpacked back = unpackInMemory(packed);
    ASSERT_EQ(back.manifest.entries.size(), 2u);
    EXPECT_EQ(back.manifest.entries[0].palette, 1);
    // In its new place the bitmap is followed by A.RLE's name field. Its old size of 10 would read
    // pal there from the second and third characters, '.' and 'R', which make 0x522E, or 21038.
    // Pack must therefore set size to the length of the one row, 2 + 2 = 4, where pal then lies.
    EXPECT_EQ(back.manifest.entries[0].size, 4u) << "pal right after the rows";
    EXPECT_EQ(back.images[0].picture, u.images[0].picture);
    // The RLE record moved whole.
    const std::vector<Span> before = entrySpans(a);
    const std::vector<Span> after = entrySpans(packed);
    // The RLE entry was first and is now second, hence the crossed indices.
    EXPECT_EQ(part(packed, after[1].begin, after[1].end), part(a, before[0].begin, before[0].end));
}

// An edited name takes the field's place; the kind must stay.
TEST(PackEdit, EditedNameBecomesTheField) {
    Unpacked u = unpackInMemory(build(basic({rleOf("OLD.RLE", 1, {opaque({1})})})));
    // The manifest's name is UTF-8, where this letter takes two bytes; the archive's field holds
    // it as the single byte C9. The entry also still carries the field of the old name, which must
    // not win over the edited one.
    u.manifest.entries[0].name = "N\u00C9W.RLE";
    const Bytes packed = packArchive(u.manifest, u.images, nullptr);
    const Unpacked back = unpackInMemory(packed);
    EXPECT_EQ(back.manifest.entries[0].field, nameField("N\xC9W.RLE"));
}

// The edit breaks one thing in an otherwise good manifest or its images, and says is a part of the
// message that must result. Most of these parts begin with the entry's number and name, which the
// user needs to find it.
struct ErrorCase {
    const char* name;
    std::function<void(Unpacked&)> edit;
    const char* says;
};

class PackRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PackRefuses, NamingTheEntry) {
    // Entry 0 is the bitmap and entry 1 the sprite; the edits and the expected messages count on
    // that order.
    Unpacked u = unpackInMemory(
        build(basic({bitmap("B.IMG", 2, 2), rleOf("HERO.RLE", 2, {opaque({1, 2})})})));
    GetParam().edit(u);
    try {
        // Any exception other than PackError is not caught and fails the test as well, as does a
        // return.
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
                      // Width, height and picture are changed in step, so that the one thing wrong
                      // is a width that does not fit in 16 bits.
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
                      // Both lists grow to the same length, so the count itself is what breaks the
                      // limit, not a mismatch between entries and images.
                      u.manifest.entries.resize(65536, u.manifest.entries[0]);
                      u.images.resize(65536, u.images[0]);
                  },
                  "65536 entries; an archive holds at most 65535"},
        ErrorCase{"rle_data_past_24_bits",
                  [](Unpacked& u) {
                      // Opaque and transparent by turns: 2 bytes a pixel.
                      PackImage& im = u.images[1];
                      // A run of one opaque pixel is a count and an index, a run of one
                      // transparent pixel a mark and a count. 4096 * 2100 = 8,601,600 pixels at 2
                      // bytes each are 17,203,200 bytes, over the 16,777,215 that 24 bits can
                      // count, while width and height stay within their own limits.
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
    // Losing 2 bytes would do no harm, as last_record_cut_after_pal shows. Losing 6 takes the
    // sprite's pal too. The manifest and images come from the whole archive and are good, so the
    // error can come from the original alone.
    const Bytes cut(a.begin(), a.end() - 6);
    const ArchiveView base{cut.data(), static_cast<int64_t>(cut.size())};
    EXPECT_THROW(packArchive(u.manifest, u.images, &base), PackError);
}

// The command -----------------------------------------------------------------

using Output = SpritearcOutput;

// PaletteRgb holds 256 reds, then 256 greens, then 256 blues, while a PNG palette wants the three
// together. Colour 5 is gathered from positions 5, 261 and 517.
PngPalette pngPalette(const PaletteRgb& rgb) {
    PngPalette p;
    for (size_t c = 0; c < p.size(); ++c) {
        p[c] = {rgb[c], rgb[256 + c], rgb[512 + c]};
    }
    return p;
}

// An RGB image as an editor saves one: every pixel its palette colour.
Bytes editorPng(const PackImage& im, const PaletteRgb& rgb) {
    // The indices are gone from the result: pack has to find each one again from its colour. The
    // mask is not consulted, so each pixel is fully opaque.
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
    // Each round starts from the files that unpack wrote and must end with the archive those files
    // came from, byte for byte.
    for (const auto& c : cases) {
        Unpacked u = unpackInMemory(c.archive);
        MemoryFileSystem& fs = u.fs; // in.arc, and unpack's directory d
        std::vector<std::string> args = {"pack", "--base", "in.arc", "d"};
        if (c.rgba) {
            // Placed right after the command's name, ahead of the directory.
            args.insert(args.begin() + 1, "--rgba");
        }
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 0) << o.err;
        // With no -o, the output is named after the directory. Should it be missing, the map hands
        // back an empty value and the comparison fails.
        EXPECT_EQ(fs.files["d.arc"], c.archive) << "rgba " << c.rgba;
    }
}

TEST(PackCommand, AnRgbPictureFromAnEditorMapsToTheLowestIndex) {
    // Colours 3 and 7 are colour 200 as well: the editor's pixels of index
    // 200 come back as 3.
    Archive arc = basic({bitmap("DUP.IMG", 4, 2)});
    arc.palettes[0].colours[3] = arc.palettes[0].colours[200];
    arc.palettes[0].colours[7] = arc.palettes[0].colours[200];
    // Chosen so that each of the three equal colours occurs: 200 twice, 7 and 3 once each. The
    // others, 1, 0, 255 and 9, have a colour of their own and must come back as they are.
    std::get<BitmapEntry>(arc.entries[0]).pixels = {200, 1, 7, 3, 0, 200, 255, 9};
    const Bytes a = build(arc);
    Unpacked u = unpackInMemory(a);
    MemoryFileSystem& fs = u.fs;
    fs.files["d/DUP.png"] = editorPng(u.images[0], manifestPalettes(u.manifest)[0]);
    // No --base is given, so there is no earlier index to prefer. The flows further down show that
    // with the original at hand an equal colour keeps the index it had.
    const Output o = spritearc({"pack", "-o", "out.arc", "d"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(unpackInMemory(fs.files["out.arc"]).images[0].picture,
              Bytes({3, 1, 3, 3, 0, 3, 255, 9}));
}

// Each case breaks one thing of the directory "d" (or the command line),
// and pack must say so and write nothing.
struct CommandCase {
    // The args leave out the program's name. In the cases below, status 2 stands for a command
    // that cannot start (bad usage, no manifest, an output in the way), 3 for contents that cannot
    // be packed and 4 for an output that cannot be written.
    const char* name;
    std::vector<std::string> args;
    std::function<void(MemoryFileSystem&, const Unpacked&)> edit;
    int status;
    const char* says;
};

class PackCommandRefuses : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PackCommandRefuses, SaysWhyAndWritesNothing) {
    const CommandCase& c = GetParam();
    // HERO's second row is transparent, so its mask holds both 255 and 0, and a mask edit has
    // pixels of either kind to meet.
    Unpacked u = unpackInMemory(build(
        basic({bitmap("B.IMG", 2, 2), rleOf("HERO.RLE", 2, {opaque({1, 2}), transparent(2)})})));
    MemoryFileSystem& fs = u.fs;
    c.edit(fs, u);
    // Taken after the edit and before the command, so that any difference is pack's own doing.
    const auto before = fs.files;
    const Output o = spritearc(c.args, fs);
    EXPECT_EQ(o.status, c.status);
    // Messages show paths with the platform's separator.
    EXPECT_NE(o.err.find(nativeSeparators(c.says)), std::string::npos) << o.err;
    // The whole file system is compared, so a leftover temporary file fails the case just as an
    // output does.
    EXPECT_EQ(fs.files, before);
}

// Replaces the manifest that unpack wrote, for edits that are easier to make on the structure than
// on the text.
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
            "d/manifest.json: No such file or directory"},
        CommandCase{"manifest_of_a_broken_archive", kPack,
                    [](MemoryFileSystem& fs, const Unpacked& u) {
                        Manifest m = u.manifest;
                        // The manifest describes good files and is merely marked with an error at
                        // entry 1. The mark alone must be enough for a refusal.
                        m.error = ManifestError{1, 1500, "row 0 yields 5 pixels"};
                        setManifest(fs, m);
                    },
                    3, "made from an archive that breaks a limit (entry 1: row 0 yields"},
        CommandCase{"unknown_version", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        std::string text(fs.files["d/manifest.json"].begin(),
                                         fs.files["d/manifest.json"].end());
                        // The text sought is 12 characters long. Should the manifest come to be
                        // written with other spacing, find gives npos and replace throws, so the
                        // case cannot pass unnoticed with the version unchanged.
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
                        // Three bytes that are no archive, and yet the message expected is about
                        // the path. The refusal must come before the contents of the base matter,
                        // and --force must not lift it.
                        fs.files["d.arc"] = {1, 2, 3};
                    },
                    2,
                    "is the original archive"},
        CommandCase{"missing_picture", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) { fs.files.erase("d/B.png"); }, 3,
                    "d/B.png: No such file or directory"},
        CommandCase{"not_a_png", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d/B.png"] = {1, 2};
                    },
                    3, "d/B.png: not a PNG file"},
        CommandCase{
            "indexed_with_a_colour_not_in_the_palette", kPack,
            [](MemoryFileSystem& fs, const Unpacked& u) {
                // The file's palette is the manifest's but for colour 20, the index that the
                // bitmap has at pixel (1, 0). The indices are still right; the test shows that
                // pack goes by the colours and does not take the indices on trust.
                PngPalette p = pngPalette(manifestPalettes(u.manifest)[0]);
                p[20] = {1, 2, 3}; // pixel (1, 0)
                fs.files["d/B.png"] = encodeIndexedPng(2, 2, u.images[0].picture, p, 6).bytes;
            },
            3,
            "d/B.png: pixel (1, 0) has the colour (1, 2, 3) #010203, which palette 0 of the "
            "manifest does not hold"},
        CommandCase{"rgb_colour_not_in_the_palette", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        fs.files["d/B.png"] =
                            encodeRgbaPng(2, 2, Bytes(16, 255), 6).bytes; // white is not there
                    },
                    3, "d/B.png: pixel (0, 0) has the colour (255, 255, 255) #ffffff"},
        CommandCase{
            "mask_value", kPack,
            [](MemoryFileSystem& fs, const Unpacked&) {
                // The values run row by row, so the 77 is pixel (1, 1). The three before it are
                // valid mask values, and the message must name the first that is not.
                fs.files["d/HERO.mask.png"] = encodeGreyPng(2, 2, {255, 255, 0, 77}, 6).bytes;
            },
            3,
            "d/HERO.mask.png: pixel (1, 1) is grey 77; a mask's pixels are opaque black (0, "
            "transparent), grey (128, half-transparent) or white (255, opaque)"},
        CommandCase{"mask_of_another_size", kPack,
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        // One row where the picture has two. Each file is sound in itself, so the
                        // fault shows only when the two are held against each other.
                        fs.files["d/HERO.mask.png"] = encodeGreyPng(2, 1, {255, 255}, 6).bytes;
                    },
                    3, "d/HERO.png is 2 x 2 pixels but d/HERO.mask.png is 2 x 1"},
        CommandCase{"rgba_alpha",
                    {"pack", "--rgba", "d"},
                    [](MemoryFileSystem& fs, const Unpacked&) {
                        // Four RGBA pixels of 4 bytes each. Byte 7 is the alpha of pixel 1, at (1,
                        // 0); the other alphas are 0, which is valid.
                        Bytes px(16, 0);
                        px[7] = 64;
                        fs.files["d/HERO.rgba.png"] = encodeRgbaPng(2, 2, px, 6).bytes;
                    },
                    3,
                    "d/HERO.rgba.png: pixel (1, 0) has alpha 64"},
        CommandCase{"limit_of_the_format", kPack,
                    [](MemoryFileSystem& fs, const Unpacked& u) {
                        Manifest m = u.manifest;
                        // The manifest has palettes 0 and 1. The limit is the one that PackRefuses
                        // tests in memory, and this shows that its message reaches the user
                        // through the command.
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
    // The slash after the directory's name must not change the output's name, which is d.arc all
    // the same.
    const Output o = spritearc({"pack", "--force", "d/"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    // Equal to the archive even without --base, since its records are already written in the form
    // that pack gives them.
    EXPECT_EQ(fs.files["d.arc"], a);
}

TEST(PackCommand, AnOutputThatFillsTheDiskPartWayLeavesNothingPlaced) {
    // Enough entries that the archive is written in several calls, and the
    // disk full after the first of them.
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) {
        entries.push_back(rleOf("E" + std::to_string(i) + ".RLE", 2, {opaque({1, 2})}));
    }
    // The same small sprite 3000 times under different names, which is enough for pack to write
    // its output in more than one call.
    const Bytes a = build(basic(entries));
    Unpacked u = unpackInMemory(a);
    MemoryFileSystem& fs = u.fs;
    // An older archive in the output's place, to show that a failure half way leaves it whole.
    fs.files["d.arc"] = {1, 2, 3};
    // Set after the unpacking, whose own files would otherwise use up the space. Half of the
    // archive fits, so the writing starts well and fails later.
    fs.spaceLeft = a.size() / 2;
    // Unpack wrote through the same file system, so the count has to start again here to stand for
    // pack alone.
    fs.writeCalls = 0;
    const Output o = spritearc({"pack", "--force", "--base", "in.arc", "d"}, fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: d.arc: could not be written (" +
                         std::make_error_code(std::errc::no_space_on_device).message() +
                         "); nothing was put in its place\n");
    // More than one call proves that the disk filled while writing was under way, not on a single
    // call that held all the bytes.
    EXPECT_GT(fs.writeCalls, 1);
    EXPECT_EQ(fs.files["d.arc"], Bytes({1, 2, 3}));
}

// Editor flows -----------------------------------------------------------------

// A palette whose every colour is its own but for index 5, which is colour
// 1 again; greys 8, 16 and 24 at indices 1 to 3 and white at 4, the greys
// every PNG form holds; black at 0, the tRNS key.
Palette editorPalette() {
    Palette p;
    for (int c = 0; c < kColoursPerPalette; ++c) {
        // Red repeats every 32 indices, but green then goes up by one, from 40 to 47, so these
        // colours are all different. The ones set below have greens of 0, 2, 4, 6 and 63, outside
        // that range, so they collide with none of them.
        p.colours[static_cast<size_t>(c)] = rgb565(c & 31, 40 + (c >> 5), 17);
    }
    p.colours[0] = rgb565(0, 0, 0);
    p.colours[1] = rgb565(1, 2, 1);
    p.colours[2] = rgb565(2, 4, 2);
    p.colours[3] = rgb565(3, 6, 3);
    p.colours[4] = rgb565(31, 63, 31);
    p.colours[5] = p.colours[1];
    return p;
}

// SOLID has alphas 0 and 255 only, SOFT also 128; both use index 5, whose
// colour is index 1's.
Bytes editorArchive() {
    Archive a;
    a.palettes = {editorPalette()};
    a.entries = {
        rleOf("SOLID.RLE", 4,
              {concat({opaque({1, 5}), transparent(1), opaque({4})}),
               concat({transparent(2), opaque({2, 3})}), opaque({5, 5, 1, 4})}),
        rleOf("SOFT.RLE", 3,
              {concat({half({5, 1}), opaque({3})}), concat({transparent(1), half({2, 4})})}),
        bitmap("TILE.IMG", 3, 2),
    };
    // The indices that bitmap() makes are replaced by 1 to 5, which also gives the tile both
    // indices of the doubled colour.
    std::get<BitmapEntry>(a.entries[2]).pixels = {5, 1, 4, 3, 2, 5};
    return build(a);
}

// Entry i's images as an editor shows them: RGBA, transparent pixels
// (0, 0, 0, 0).
Bytes rgbaOf(const Unpacked& u, size_t i) {
    // Palette 0 serves for each entry, as editorArchive has no other.
    const PaletteRgb rgb = manifestPalettes(u.manifest)[0];
    const PackImage& im = u.images[i];
    Bytes out;
    for (size_t k = 0; k < im.picture.size(); ++k) {
        // A bitmap entry has no mask, and its pixels count as opaque.
        const uint8_t alpha = im.mask.empty() ? 255 : im.mask[k];
        const uint8_t c = im.picture[k];
        if (alpha == 0) {
            out.insert(out.end(), {0, 0, 0, 0});
        } else {
            out.insert(out.end(), {rgb[c], rgb[256 + c], rgb[512 + c], alpha});
        }
    }
    return out;
}

std::vector<PngColour> paletteColours(const Unpacked& u) {
    const PaletteRgb rgb = manifestPalettes(u.manifest)[0];
    std::vector<PngColour> out;
    for (size_t c = 0; c < 256; ++c) {
        out.push_back({rgb[c], rgb[256 + c], rgb[512 + c]});
    }
    return out;
}

uint32_t widthOf(const Unpacked& u, size_t i) {
    return static_cast<uint32_t>(u.images[i].width);
}

uint32_t heightOf(const Unpacked& u, size_t i) {
    return static_cast<uint32_t>(u.images[i].height);
}

// A picture saved indexed with its palette in another order, or cut to the
// colours it uses (Pillow's optimisation), at the bit depth given.
Bytes reorderedPicture(const Unpacked& u, size_t i, bool cut, int depth = 8,
                       bool interlaced = false) {
    // Builds the new palette in one of two ways. Uncut, all 256 colours go in from last to first,
    // so index c becomes 255 - c. Cut, the first loop does not run and the second adds colours in
    // the order the picture first uses them: a picture that starts 1, 5 gets 1 as index 0 and 5 as
    // index 1.
    const std::vector<PngColour> all = paletteColours(u);
    std::vector<PngColour> palette;
    // Where each old index stands in the new palette; -1 means that it has no place yet.
    std::vector<int> at(256, -1);
    Bytes indices;
    const Bytes& picture = u.images[i].picture;
    for (int c = 255; c >= 0 && !cut; --c) {
        at[static_cast<size_t>(c)] = static_cast<int>(palette.size());
        palette.push_back(all[static_cast<size_t>(c)]);
    }
    for (const uint8_t c : picture) {
        // In the uncut form each index has its place by now, so this adds nothing. In the cut
        // form, indices 1 and 5 get an entry each although their colours are equal. SOLID needs 6
        // entries, transparent pixels' FF included, which fit in the 16 of a depth of 4.
        if (at[c] < 0) {
            at[c] = static_cast<int>(palette.size());
            palette.push_back(all[c]);
        }
        indices.push_back(static_cast<uint8_t>(at[c]));
    }
    if (interlaced) {
        testing::PngFileForm s;
        s.width = widthOf(u, i);
        s.height = heightOf(u, i);
        s.colourType = 3;
        s.bitDepth = depth;
        s.interlaced = true;
        s.palette = palette;
        s.samples.assign(indices.begin(), indices.end());
        return testing::layOutPngFile(s);
    }
    return indexedPng(widthOf(u, i), heightOf(u, i), palette, indices, depth);
}

// An image turned upside down, as -flip does, rows of `bytes` bytes a pixel.
Bytes flipped(const Bytes& pixels, uint32_t width, uint32_t height, size_t bytes) {
    const size_t row = width * bytes;
    Bytes out(pixels.size());
    for (size_t y = 0; y < height; ++y) {
        for (size_t k = 0; k < row; ++k) {
            // Rows trade places from the outside in and the bytes within a row keep their order.
            // Of three rows, row 0 goes to 2, row 2 to 0, and row 1 stays.
            out[(height - 1 - y) * row + k] = pixels[y * row + k];
        }
    }
    return out;
}

Bytes greyPng16(uint32_t width, uint32_t height, const Bytes& values, bool scaled) {
    testing::PngFileForm s;
    s.width = width;
    s.height = height;
    s.colourType = 0;
    s.bitDepth = 16;
    for (const uint8_t v : values) {
        // 8-bit values widen to 16 bits as v * 257, so 128 becomes 0x8080 and 255 becomes 0xFFFF.
        // Unscaled, 128 is stored as 0x0080, which stands for no 8-bit value; 0 is the same in
        // both forms.
        s.samples.push_back(static_cast<uint16_t>(scaled ? v * 257 : v));
    }
    return testing::writePngFile(s);
}

// What a flow must give: the original archive byte for byte, images of
// its own, or a refusal.
struct Flow {
    // Save changes the unpacked directory as an editor would. A refusal is looked at first, so
    // where one is set, images has no effect.
    const char* name;
    std::vector<std::string> options; // before "--base in.arc -o out.arc d"
    std::function<void(MemoryFileSystem&, const Unpacked&)> save;
    const char* refusal = nullptr; // a part of the message; null: packs
    // Null: the original back; else the images the packed archive holds.
    std::function<std::vector<PackImage>(const Unpacked&)> images = nullptr;
};

class EditorFlow : public ::testing::TestWithParam<Flow> {};

TEST_P(EditorFlow, PacksWhatTheEditorSaved) {
    const Flow& f = GetParam();
    const Bytes a = editorArchive();
    Unpacked u = unpackInMemory(a);
    MemoryFileSystem& fs = u.fs;
    // Save writes to the files alone. The images and manifest in u stay as they were unpacked, and
    // the expectations below are made from them.
    f.save(fs, u);
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    args.insert(args.end(), {"--base", "in.arc", "-o", "out.arc", "d"});
    const Output o = spritearc(args, fs);
    // The output must be missing altogether here: pack has to check its inputs before it puts
    // anything in place.
    if (f.refusal != nullptr) {
        EXPECT_EQ(o.status, 3);
        EXPECT_NE(withSlashes(o.err).find(f.refusal), std::string::npos) << o.err;
        EXPECT_EQ(fs.files.count("out.arc"), 0u);
        return;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    // With neither a refusal nor images given, the editor changed the form of the files and not
    // their content, so the original must come back exactly.
    if (!f.images) {
        EXPECT_EQ(fs.files["out.arc"], a);
        return;
    }
    const Unpacked back = unpackInMemory(fs.files["out.arc"]);
    const std::vector<PackImage> want = f.images(u);
    ASSERT_EQ(back.images.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(back.images[i].picture, want[i].picture) << i;
        EXPECT_EQ(back.images[i].mask, want[i].mask) << i;
    }
}

// The rgba images of both sprites (SOFT only where the form holds alpha 128)
// saved in one form, packed with --rgba.
Flow rgbaFlow(const char* name, testing::Saved form, bool half) {
    // The tRNS chunk of a grey or RGB file names a single colour as transparent, so it can express
    // alpha 0 and 255 but not 128. For those forms half is false and SOFT keeps its own file. The
    // lambda copies its captures because it runs long after this function has returned.
    return {name, {"--rgba"}, [form, half](MemoryFileSystem& fs, const Unpacked& u) {
                for (size_t i = 0; i < (half ? 2u : 1u); ++i) {
                    // Only the two sprites are reached here. A bitmap has no mask, and the
                    // manifest's rgba is optional and must be set to be read like this.
                    fs.files["d/" + *u.manifest.entries[i].rgba] =
                        testing::savedAs(form, widthOf(u, i), heightOf(u, i), rgbaOf(u, i));
                }
            }};
}

std::vector<Flow> flows() {
    using testing::Saved;
    // Index 5 has the same colour as index 1, so no flow that saves colours can tell the two apart
    // by itself. That the original's bytes come back all the same is due to --base, from which
    // pack takes the index that the pixel had.
    return {
        // NAME.rgba.png re-saved: the mask is its alpha, tRNS included.
        rgbaFlow("rgba_as_rgba8", Saved::Rgba8, true),
        rgbaFlow("rgba_as_rgba16", Saved::Rgba16, true),
        rgbaFlow("rgba_as_indexed_trns_mogrify", Saved::IndexedTrns, true),
        rgbaFlow("rgba_as_grey_trns", Saved::GreyTrns, false),
        rgbaFlow("rgba_as_rgb_trns", Saved::RgbTrns, false),
        rgbaFlow("rgba_interlaced", Saved::Interlaced, true),
        {"rgba_as_grey_alpha",
         {"--rgba"},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             // The tile's colours are not grey; the sprites' are.
             for (size_t i = 0; i < 2; ++i) {
                 fs.files["d/" + *u.manifest.entries[i].rgba] = testing::savedAs(
                     testing::Saved::GreyAlpha, widthOf(u, i), heightOf(u, i), rgbaOf(u, i));
             }
         }},
        // NAME.png re-saved: the colours are what counts.
        {"picture_palette_reordered_convert",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             for (size_t i = 0; i < 3; ++i) {
                 // The full palette needs all 256 entries, hence the default depth of 8. The rgba
                 // images are left as they were, and as their colours still agree with the
                 // pictures, pack needs no option to choose between them.
                 fs.files["d/" + *u.manifest.entries[i].picture] = reorderedPicture(u, i, false);
             }
         }},
        {"picture_palette_cut_to_used_colours_pillow",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             for (size_t i = 0; i < 3; ++i) {
                 fs.files["d/" + *u.manifest.entries[i].picture] = reorderedPicture(u, i, true, 4);
             }
         }},
        {"picture_cut_to_used_colours_interlaced_convert",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             for (size_t i = 0; i < 3; ++i) {
                 fs.files["d/" + *u.manifest.entries[i].picture] =
                     reorderedPicture(u, i, true, 4, true);
             }
         }},
        {"picture_as_rgb_duplicate_colours_keep_their_index",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             for (size_t i = 0; i < 3; ++i) {
                 // The pixels come from rgbaOf, which makes transparent ones black and not the
                 // colour of the picture's index there. The original must come back even so,
                 // because the mask hides those pixels.
                 fs.files["d/" + *u.manifest.entries[i].picture] = testing::savedAs(
                     testing::Saved::Rgb8, widthOf(u, i), heightOf(u, i), rgbaOf(u, i));
             }
         }},
        {"picture_interlaced",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             fs.files["d/TILE.png"] =
                 testing::savedAs(testing::Saved::Interlaced, 3, 2, rgbaOf(u, 2));
         }},
        {"mask_as_exact_16_bit",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             fs.files["d/SOFT.mask.png"] = greyPng16(3, 2, u.images[1].mask, true);
         }},
        {"rgba_edited_packed_with_no_rgba",
         {"--no-rgba"},
         [](MemoryFileSystem& fs, const Unpacked&) {
             // An all-white, opaque image: 3 x 2 pixels of 4 bytes. It disagrees with the picture
             // nearly everywhere, and --no-rgba must make pack pass over it.
             fs.files["d/SOFT.rgba.png"] = encodeRgbaPng(3, 2, Bytes(24, 255), 6).bytes;
         }},
        {"rgba_removed_after_an_edit_of_the_picture",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             // The manifest still names this file. Pack must do without it, for if it stayed, the
             // edit below would be refused as a difference between the two.
             fs.files.erase("d/SOFT.rgba.png");
             PackImage im = u.images[1];
             // Pixel (0, 0) goes from index 5 to index 2, another colour, so it cannot pass for
             // the original's index.
             im.picture[0] = 2;
             fs.files["d/SOFT.png"] =
                 encodeIndexedPng(3, 2, im.picture, pngPalette(manifestPalettes(u.manifest)[0]), 6)
                     .bytes;
         },
         nullptr,
         [](const Unpacked& u) {
             std::vector<PackImage> want = u.images;
             want[1].picture[0] = 2;
             return want;
         }},
        {"flipped_picture_and_mask",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             const PackImage& im = u.images[0];
             fs.files["d/SOLID.png"] =
                 testing::savedAs(testing::Saved::Rgb8, 4, 3, flipped(rgbaOf(u, 0), 4, 3, 4));
             fs.files["d/SOLID.mask.png"] = encodeGreyPng(4, 3, flipped(im.mask, 4, 3, 1), 6).bytes;
             // It still shows the sprite the right way up and would contradict the flipped
             // picture.
             fs.files.erase("d/SOLID.rgba.png");
         },
         nullptr,
         [](const Unpacked& u) {
             std::vector<PackImage> want = u.images;
             PackImage& im = want[0];
             im.mask = flipped(im.mask, 4, 3, 1);
             im.picture = flipped(im.picture, 4, 3, 1);
             for (size_t k = 0; k < im.picture.size(); ++k) {
                 // Transparent pixels read back as 0xFF; index 5 is colour
                 // 1, where the original's index at that pixel is not 5.
                 im.picture[k] = im.mask[k] == 0 ? 0xFF : im.picture[k];
             }
             // SOLID's rows are 1 5 - 4, - - 2 3 and 5 5 1 4, with - for transparent. Flipped, the
             // top row is 5 5 1 4. Its first pixel was 1 and has the same colour, so it reads back
             // as 1; its second was 5 and stays 5. In the bottom row, 1 5 - 4, the first pixel was
             // 5 and comes back as 5. Elsewhere that colour maps to index 1.
             const Bytes was = u.images[0].picture;
             for (size_t k = 0; k < im.picture.size(); ++k) {
                 if (im.picture[k] == 5 && was[k] != 5) {
                     im.picture[k] = 1;
                 } else if (im.picture[k] == 1 && was[k] == 5) {
                     im.picture[k] = 5;
                 }
             }
             return want;
         }},
        // What must not pack.
        {"rgba_edited_packed_without_option",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             Bytes rgba = rgbaOf(u, 1);
             // Pixel 4 of an image 3 wide is (1, 1). It was half-transparent grey and keeps its
             // alpha, so the colour alone tells the two versions apart.
             rgba[4 * 4 + 0] = rgba[4 * 4 + 1] = rgba[4 * 4 + 2] = 255; // (1, 1) white
             fs.files["d/SOFT.rgba.png"] = encodeRgbaPng(3, 2, rgba, 6).bytes;
         },
         "entry 1 \"SOFT.RLE\": d/SOFT.rgba.png and d/SOFT.png with d/SOFT.mask.png differ at "
         "pixel (1, 1); give --rgba to pack the rgba image, or --no-rgba to pack the picture and "
         "mask"},
        {"mask_as_unscaled_16_bit",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             fs.files["d/SOFT.mask.png"] = greyPng16(3, 2, u.images[1].mask, false);
         },
         "d/SOFT.mask.png: pixel (0, 0) holds the 16-bit value 128, which is no 8-bit value"},
        {"picture_transparent_where_the_mask_is_opaque",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             Bytes rgba = rgbaOf(u, 0);
             // Byte 3 is the alpha of pixel (0, 0), which the mask holds opaque. The other pixels
             // with alpha 0 are transparent in the mask as well and give no cause for complaint.
             rgba[3] = 0;
             fs.files["d/SOLID.png"] = encodeRgbaPng(4, 3, rgba, 6).bytes;
         },
         "d/SOLID.png: pixel (0, 0) has alpha 0, where the mask does not make it transparent"},
        {"picture_path_leaves_the_directory",
         {},
         [](MemoryFileSystem& fs, const Unpacked& u) {
             Manifest m = u.manifest;
             // That file exists in the memory file system, so the refusal is for the path itself
             // and not for a file that cannot be found.
             m.entries[2].picture = "../in.arc";
             const std::string text = manifestText(m);
             fs.files["d/manifest.json"] = Bytes(text.begin(), text.end());
         },
         "manifest.entries[2].picture: \"../in.arc\" is not one plain file name inside the "
         "directory"},
    };
}

INSTANTIATE_TEST_SUITE_P(Editors, EditorFlow, ::testing::ValuesIn(flows()),
                         [](const auto& param) { return std::string(param.param.name); });

// The manifest ------------------------------------------------------------------

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

void setText(MemoryFileSystem& fs, const std::string& path, const std::string& text) {
    fs.files[path] = Bytes(text.begin(), text.end());
}

TEST(PackManifest, RefusesWhatLeavesTheDirectoryOrSaysAKeyTwice) {
    // Each case replaces one piece of the manifest's text. Editing text and not the structure is
    // needed for the doubled keys, which a Manifest cannot hold.
    const struct {
        const char* name;
        std::string from;
        std::string to;
        const char* says;
    } cases[] = {
        {"up", "\"picture\": \"B.png\"", "\"picture\": \"../../../etc/passwd\"",
         "manifest.entries[0].picture: \"../../../etc/passwd\" is not one plain file name"},
        {"absolute", "\"picture\": \"B.png\"", "\"picture\": \"/etc/passwd\"",
         "entries[0].picture: \"/etc/passwd\" is not one plain"},
        {"nul", "\"picture\": \"B.png\"", "\"picture\": \"B.png\\u0000.evil\"",
         "entries[0].picture: \"B.png\\x00.evil\" is not one plain"},
        {"dot_dot", "\"mask\": \"HERO.mask.png\"", "\"mask\": \"..\"",
         "entries[1].mask: \"..\" is not one plain"},
        {"key_twice_in_an_entry", "\"kind\": \"rle\"", "\"kind\": \"rle\", \"kind\": \"bitmap\"",
         "manifest.entries[1]: the key \"kind\" appears twice"},
        {"entries_twice", "\"trailer\"", "\"entries\": [], \"trailer\"",
         "manifest: the key \"entries\" appears twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unpacked u = unpackInMemory(
            build(basic({bitmap("B.IMG", 2, 2), rleOf("HERO.RLE", 2, {opaque({1, 2})})})));
        std::string text = textOf(u.fs.files["d/manifest.json"]);
        const size_t at = text.find(c.from);
        // Without this, a change in how the manifest is written would leave a case with nothing
        // replaced.
        ASSERT_NE(at, std::string::npos);
        setText(u.fs, "d/manifest.json", text.replace(at, c.from.size(), c.to));
        const Output o = spritearc({"pack", "d"}, u.fs);
        EXPECT_EQ(o.status, 3);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(u.fs.files.count("d.arc"), 0u);
    }
}

TEST(PackManifest, ANewEntryNeedsOnlyKindNamePaletteAndImages) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    std::string text = textOf(u.fs.files["d/manifest.json"]);
    // The end of the last entry together with the end of the list, in the manifest's own
    // indentation. It is sought from the back.
    const std::string last = "\n    }\n  ]";
    const size_t at = text.rfind(last);
    ASSERT_NE(at, std::string::npos);
    // The first 6 characters of that text are the line break, four spaces and the closing brace,
    // so the new entries go in behind the brace and before the list's end.
    text.insert(at + 6, ",\n    {\"kind\": \"rle\", \"name\": \"NEW.RLE\", \"palette\": 1, "
                        "\"picture\": \"NEW.png\", \"mask\": \"NEW.mask.png\"},\n    "
                        "{\"kind\": \"bitmap\", \"name\": \"NEW.IMG\", \"palette\": 0, "
                        "\"picture\": \"T.png\"}");
    setText(u.fs, "d/manifest.json", text);
    // NEW.RLE names palette 1, the one where index 5 is red. Were its picture read against palette
    // 0, the red would not be found.
    const PngPalette p1 = pngPalette(manifestPalettes(u.manifest)[1]);
    u.fs.files["d/NEW.png"] = encodeIndexedPng(2, 1, {5, 6}, p1, 6).bytes;
    u.fs.files["d/NEW.mask.png"] = encodeGreyPng(2, 1, {255, 128}, 6).bytes;
    // The picture's file name has nothing to do with the entry's name, NEW.IMG; the manifest alone
    // links the two.
    u.fs.files["d/T.png"] =
        encodeIndexedPng(1, 1, {9}, pngPalette(manifestPalettes(u.manifest)[0]), 6).bytes;
    const Output o = spritearc({"pack", "d"}, u.fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Unpacked back = unpackInMemory(u.fs.files["d.arc"]);
    ASSERT_EQ(back.manifest.entries.size(), 3u);
    EXPECT_EQ(back.manifest.entries[1].field, nameField("NEW.RLE"));
    EXPECT_EQ(back.manifest.entries[1].palette, 1);
    EXPECT_EQ(back.images[1].picture, Bytes({5, 6}));
    EXPECT_EQ(back.images[1].mask, Bytes({255, 128}));
    // The entry gave no bytes for this gap, and pack fills it with zeros.
    EXPECT_EQ(back.manifest.entries[1].sizeGap, Bytes(13, 0));
    // One pixel and the 2 bytes that go with each row make 3.
    EXPECT_EQ(back.manifest.entries[2].size, 3u) << "pal right after the rows";
    EXPECT_EQ(back.images[2].picture, Bytes({9}));
}

// Memory --------------------------------------------------------------------------

TEST(PackMemory, AnImageLargerThanTheMemoryLeftIsRefusedBeforeItsPlanes) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    // 65535 x 65535 declared in 1 KB of data.
    testing::PngFileForm s;
    // A small, valid grey image comes first, and its declared size is then changed in place.
    s.width = 2;
    s.height = 2;
    s.colourType = 0;
    s.samples = {1, 2, 3, 4};
    Bytes bomb = testing::writePngFile(s);
    // A PNG starts with 8 bytes of signature, 4 of length and 4 of chunk type, so the width stands
    // at byte 16 and the height at 20, high byte first. 00 00 FF FF is 65535.
    for (const size_t at : {16u, 20u}) {
        bomb[at] = 0, bomb[at + 1] = 0, bomb[at + 2] = 0xFF, bomb[at + 3] = 0xFF;
    }
    // The IHDR's CRC again.
    uint32_t c = 0xFFFFFFFFu;
    // The checksum covers the chunk's type and its 13 bytes of data, which are bytes 12 to 28. It
    // has to be right, so that the size and not a damaged chunk is what stops the reading.
    for (size_t i = 12; i < 29; ++i) {
        c ^= bomb[i];
        for (int k = 0; k < 8; ++k) {
            // The term in brackets is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    c = ~c;
    for (int k = 0; k < 4; ++k) {
        // Stored high byte first, in the four bytes right behind the chunk's data.
        bomb[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(c >> (24 - 8 * k));
    }
    u.fs.files["d/B.png"] = bomb;
    PackOptions o;
    o.dir = "d";
    // 67,108,864 bytes, which the message counts in millions. At one byte a pixel the image would
    // take 65535 * 65535 = 4,294,836,225 bytes, the 4295 MB of the message.
    o.imageMemory = 64 << 20;
    std::ostringstream err;
    EXPECT_EQ(exitStatus(packDirectory(o, err, u.fs)), 3);
    EXPECT_EQ(withSlashes(err.str()),
              "spritearc: d/B.png: its 65535 x 65535 pixels take 4295 MB, more than "
              "the 63 MB of memory left for the images\n"); // the file and its reading hold 5 MB
    // With the memory for it, the data's end stops it.
    o.imageMemory = uint64_t{8} << 30;
    std::ostringstream err2;
    EXPECT_EQ(exitStatus(packDirectory(o, err2, u.fs)), 3);
    EXPECT_EQ(
        withSlashes(err2.str()).rfind("spritearc: d/B.png: not a PNG file that can be read", 0), 0u)
        << err2.str();
}

// A picture file's bytes count against the memory with what its reading
// takes, before it is read: 32 MB after the image's end, which a reader
// skips, still refuse 16 MiB of memory.
TEST(PackMemory, APictureFileCountsWithItsReading) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    // The picture stays a valid PNG with zeros after its end, so its size as a file is the one
    // thing that can count against it.
    u.fs.files["d/B.png"].resize(32'000'000);
    PackOptions o;
    o.dir = "d";
    // 16,777,216 bytes, shown as 17 MB. The file's 32 MB and 5 MB for its reading make the 37 MB
    // of the message.
    o.imageMemory = 16 << 20;
    std::ostringstream err;
    EXPECT_EQ(exitStatus(packDirectory(o, err, u.fs)), 3);
    EXPECT_EQ(withSlashes(err.str()), "spritearc: d/B.png: its 32000000 bytes and their reading "
                                      "take 37 MB, more than the 17 MB of memory left for "
                                      "the images\n");
    // With the memory for them, the trailing bytes are not looked at.
    o.imageMemory = 64 << 20;
    std::ostringstream err2;
    EXPECT_EQ(exitStatus(packDirectory(o, err2, u.fs)), 0) << err2.str();
}

// The command line -----------------------------------------------------------------

TEST(PackCommand, DefaultOutputIsTheDirectorysOwnNameBesideIt) {
    // For "." the name can come from nowhere but the working directory, so the expected value is
    // made from it at run time.
    const std::string here = std::filesystem::current_path().filename().string();
    const struct {
        const char* dir;
        std::optional<std::string> output;
    } cases[] = {
        {"sprites", "sprites.arc"},       {"sprites/", "sprites.arc"}, {"sprites/.", "sprites.arc"},
        {"a/sprites//", "a/sprites.arc"}, {"a/b/..", "a.arc"},         {".", "../" + here + ".arc"},
        {"./", "../" + here + ".arc"},    {"/", std::nullopt},         {"/data/s", "/data/s.arc"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> output = defaultPackOutput(c.dir);
        // The separators are made the same on each platform before comparing. For "/" there is no
        // name to take and no place beside it, so no output is expected.
        EXPECT_EQ(output ? std::optional<std::string>(withSlashes(*output)) : std::nullopt,
                  c.output)
            << c.dir;
    }
}

// The archive at one path says it is 2 GiB long (and is never read), or
// changes during every read; every other path is the memory file system's.
class FaultyArchive final : public FileSystem {
  public:
    enum class Fault { TooLong, KeepsChanging };

    FaultyArchive(MemoryFileSystem& fs, std::string path, Fault fault)
        : fs_(fs), path_(std::move(path)), fault_(fault) {}

    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        std::unique_ptr<InputFile> in = fs_.openRead(path, error);
        // The path is compared as text, so the test must spell it as the command does. A file that
        // did not open is passed on with its error.
        if (path != path_ || in == nullptr) {
            return in;
        }
        return std::make_unique<Faulty>(std::move(in), fault_);
    }
    void makeDirectory(const std::string& path) override { fs_.makeDirectory(path); }
    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return fs_.create(path);
    }
    // Passed on like the other calls, so that the protection of the files in use is the same with
    // the wrapper as without it.
    void keepIntact(const KeptFiles& ids) override { fs_.keepIntact(ids); }

  private:
    struct Faulty final : InputFile {
        Faulty(std::unique_ptr<InputFile> in, Fault fault) : in_(std::move(in)), fault_(fault) {}
        uint64_t length() override {
            // 2,147,483,648, one more than the largest signed 32-bit number.
            return fault_ == Fault::TooLong ? uint64_t{1} << 31 : in_->length();
        }
        // For an archive that is too long, the read itself is the failure: the length must have
        // been enough to refuse it.
        bool readAll(uint8_t* dst, uint64_t n) override {
            EXPECT_NE(fault_, Fault::TooLong) << "a file too long is read";
            return fault_ != Fault::TooLong && in_->readAll(dst, n);
        }
        FileId id() override { return in_->id(); }
        // With KeepsChanging the answer is no each time, so reading again cannot help and the
        // caller has to give up at some point.
        bool unchanged() override { return fault_ != Fault::KeepsChanging; }
        std::unique_ptr<InputFile> in_;
        Fault fault_;
    };

    // A reference, so the file system given must outlive this one; in the test below it belongs to
    // u.
    MemoryFileSystem& fs_;
    std::string path_;
    Fault fault_;
};

// pack's --base is loaded as every command loads an archive: one too long
// for its positions is refused unread, as check refuses it; one that keeps
// changing is refused as unpack refuses it. Nothing is written.
TEST(PackCommand, ABaseTooLongOrChangingIsRefusedAsCheckAndUnpackRefuseIt) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    const std::vector<std::string> pack = {"pack", "--base", "in.arc", "-o", "out.arc", "d"};
    {
        FaultyArchive fs(u.fs, "in.arc", FaultyArchive::Fault::TooLong);
        // The check command runs first, and its own words are what pack is compared with. It
        // reports on standard output and pack on standard error behind the program's name, hence
        // the prefix added below.
        const Output check = spritearc({"check", "in.arc"}, fs);
        ASSERT_EQ(check.status, 3);
        const Output o = spritearc(pack, fs);
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.err, "spritearc: " + check.out);
    }
    {
        FaultyArchive fs(u.fs, "in.arc", FaultyArchive::Fault::KeepsChanging);
        const Output unpack = spritearc({"unpack", "-o", "again", "in.arc"}, fs);
        // Fatal, so that two commands that fail in some other, equal way do not count as agreeing.
        ASSERT_EQ(unpack.status, 2);
        const Output o = spritearc(pack, fs);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, unpack.err);
        EXPECT_EQ(o.err, "spritearc: in.arc: it kept changing while it was read; nothing done\n");
    }
    EXPECT_EQ(u.fs.files.count("out.arc"), 0u);
}

TEST(PackCommand, MessagesNameTheBaseAtOnceEscapeControlBytesAndShowProgress) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B\x01.IMG", 2, 2)})));
    MemoryFileSystem& fs = u.fs;
    // The base and the default output are now the same path. The message must say so at once and
    // not first suggest --force, which would not help.
    fs.files["d.arc"] = u.fs.files["in.arc"];
    Output o = spritearc({"pack", "--base", "d.arc", "d"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "spritearc: d.arc: is the original archive (--base), which pack never "
                     "replaces; give -o another path\n");
    Manifest m = u.manifest;
    // The entry stays but names no picture. The message must give the image's size and show the
    // name's control byte as \x01, not send it raw to the terminal.
    m.entries[0].picture.reset();
    setManifest(fs, m);
    o = spritearc({"pack", "-o", "x.arc", "d"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "spritearc: entry 0 \"B\\x01.IMG\": the manifest names no picture for its 2 x "
                     "2 image\n");
    o = spritearc({"frob", "d"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("spritearc: unknown command 'frob'\n", 0), 0u) << o.err;

    Unpacked v = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    std::ostringstream out;
    std::ostringstream err;
    // Goes through the program's main function with a terminal that takes escapes, the setting in
    // which progress is shown.
    EXPECT_EQ(spritearcMain({"spritearc", "pack", "d"}, out, err, v.fs, Terminal::Escapes), 0);
    EXPECT_NE(err.str().find("1/1 entries"), std::string::npos) << err.str();
    std::ostringstream quiet;
    // The run before has placed this file, and without --force the next one would stop at it.
    v.fs.files.erase("d.arc");
    EXPECT_EQ(spritearcMain({"spritearc", "pack", "-q", "d"}, out, quiet, v.fs, Terminal::Escapes),
              0);
    EXPECT_EQ(quiet.str(), "");
}

TEST(PackCommand, AnOutputThatCannotBeWrittenIsOneMessageWithTheSystemsReason) {
    // This test needs the real file system, since the reason in the message is the system's own.
    // The process number keeps runs at the same time apart, and a leftover from an earlier run is
    // removed first.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("s2b-pack-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "d");
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    for (const auto& [path, bytes] : u.fs.files) {
        // Only the unpacked directory is copied to disk. The archive itself is not needed, as no
        // --base is given.
        if (withSlashes(path).rfind("d/", 0) == 0) {
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // on disk before pack reads them.
            std::ofstream(dir / withSlashes(path), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    // The directory of -o is made, with its parents, as sheet and palettes
    // make theirs.
    const std::string made = (dir / "new" / "er" / "x.arc").string();
    const Output ok = spritearc({"pack", "-o", made, (dir / "d").string()}, realFileSystem());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(made));
    // One that cannot be made: a file stands in its place.
    std::ofstream(dir / "plain") << "x";
    const std::string out = (dir / "plain" / "x.arc").string();
    const Output o = spritearc({"pack", "-o", out, (dir / "d").string()}, realFileSystem());
    // Removed before the checks below, so that a failed one leaves nothing behind.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(o.status, 4);
#ifdef _WIN32
    // The same obstacle is reported in different words from one platform to another.
    const std::string reason = "No such file or directory";
#else
    const std::string reason = "Not a directory";
#endif
    EXPECT_EQ(o.err, "spritearc: " + out + ": could not be written (" + reason +
                         "); nothing was put in its place\n");
}

TEST(UnpackAgain, KeepsTheFirstUnpacksEditsUnlessForced) {
    Unpacked u = unpackInMemory(build(basic({bitmap("B.IMG", 2, 2)})));
    // Not even a PNG: unpack has no need to read the old images to know that it must leave them
    // alone.
    const Bytes edited = {1, 2, 3};
    u.fs.files["d/B.png"] = edited;
    Output o = spritearc({"unpack", "-o", "d", "in.arc"}, u.fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(withSlashes(o.err),
              "spritearc: d/manifest.json: exists (an earlier unpack, its images perhaps "
              "edited); give --force to unpack over it\n");
    EXPECT_EQ(u.fs.files["d/B.png"], edited);
    // With --force the pictures are written anew and the edit is lost, which is why the message
    // above warns of edited images.
    o = spritearc({"unpack", "--force", "-o", "d", "in.arc"}, u.fs);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(u.fs.files["d/B.png"], edited);
}

} // namespace
} // namespace s2b
