// Field reads, position limits, palette decoding and the entry kind.
#include "archive.hpp"
#include "archive_builder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace s2b {
namespace {

using testing::Bytes;

// Passes on the vector's own pointer and length, so the Bytes must outlive the view and not be
// resized while it is in use.
ArchiveView view(const Bytes& b) {
    return {b.data(), static_cast<int64_t>(b.size())};
}

TEST(FieldReads, LittleEndianUnsigned) {
    // The first two bytes have their top bit set, so a read through a signed char would show: 0xFF
    // must give 255, not -1.
    const Bytes b{0xFF, 0x80, 0x01, 0xFE};
    const ArchiveView img = view(b);
    EXPECT_EQ(readU8(img, 0), 255);
    EXPECT_EQ(readU16(img, 0), 0x80FF);
    EXPECT_EQ(readU24(img, 0), 0x0180FF);
    EXPECT_EQ(readU24(img, 1), 0xFE0180);
}

TEST(FieldReads, OutsideTheImageThrowWithThePosition) {
    const Bytes b(10, 0);
    const ArchiveView img = view(b);
    EXPECT_NO_THROW(readU8(img, 9));
    EXPECT_NO_THROW(readU24(img, 7));
    // Cut to 32 bits, 1 << 40 would become 0, a valid position, so this case needs the full 64-bit
    // comparison.
    for (int64_t pos : {int64_t{10}, int64_t{-1}, int64_t{1} << 40}) {
        EXPECT_THROW(readU8(img, pos), MalformedArchive) << pos;
    }
    EXPECT_THROW(readU16(img, 9), MalformedArchive);
    EXPECT_THROW(readU24(img, 8), MalformedArchive);
    // The reported position is where the read starts, 8, not 10, the first byte that is absent. If
    // nothing were thrown here this block would pass silently; the EXPECT_THROW above covers that.
    try {
        readU24(img, 8);
    } catch (const MalformedArchive& e) {
        EXPECT_EQ(e.pos, 8);
    }
    // An empty range may start at the very end: position 10 plus 0 bytes touches nothing outside.
    EXPECT_NO_THROW(requireRange(img, 10, 0));
    EXPECT_THROW(requireRange(img, 5, 6), MalformedArchive);
    // Here position plus length does not fit in int64_t, so the check cannot rest on a plain sum;
    // only 5 bytes remain after position 5.
    EXPECT_THROW(requireRange(img, 5, INT64_MAX), MalformedArchive);
    const ArchiveView empty{};
    EXPECT_THROW(readU8(empty, 0), MalformedArchive);
}

TEST(PositionLimit, ImageLengthAndCursorStayBelowTwoToThe31) {
    EXPECT_NO_THROW(checkImageLength((uint64_t{1} << 31) - 1));
    EXPECT_THROW(checkImageLength(uint64_t{1} << 31), MalformedArchive);
    EXPECT_THROW(checkImageLength(UINT64_MAX), MalformedArchive);
    const int64_t last = (int64_t{1} << 31) - 1;
    EXPECT_EQ(advance(last - 5, 5), last);
    EXPECT_THROW(advance(last - 5, 6), MalformedArchive);
    // The largest bitmap record: (65535 + 2) * 65535 + 37 bytes.
    RecordHead h;
    // The length is 65537 * 65535 + 37 = 4294967332. In 32 bits that would wrap to 36 and look
    // like a tiny record, so it has to be computed in 64 bits.
    h.width = 65535;
    h.height = 65535;
    EXPECT_GT(bitmapRecordLength(h), int64_t{1} << 31);
    EXPECT_THROW(advance(1490, bitmapRecordLength(h)), MalformedArchive);
}

TEST(Pow, IntegerPower) {
    EXPECT_EQ(s2b::pow(2, 0), 1);
    EXPECT_EQ(s2b::pow(2, 1), 2);
    EXPECT_EQ(s2b::pow(2, 8), 256);
    EXPECT_EQ(s2b::pow(3, 3), 27);
    // A negative exponent gives 1, as exponent 0 does, rather than 1/25 rounded down to 0.
    EXPECT_EQ(s2b::pow(5, -2), 1);
}

// Decodes one colour given as its two stored bytes, in palette 0.
std::array<int, 3> decodeOne(uint8_t first, uint8_t second) {
    Bytes b(kPaletteBlockPos + kPaletteRecordSize, 0);
    b[kPaletteBlockPos] = first;
    b[kPaletteBlockPos + 1] = second;
    const auto rgb = decodePalettes(view(b), kPaletteBlockPos, 1);
    // A decoded palette is planar: 256 reds, then 256 greens, then 256 blues, so colour 0 is found
    // at 0, 256 and 512.
    return {rgb[0][0], rgb[0][256], rgb[0][512]};
}

TEST(Palettes, WorkedColours) {
    struct Row {
        uint8_t first, second;
        std::array<int, 3> rgb;
    };
    // The low byte is stored first. {0x34, 0x12} is 0x1234, with fields 2, 17 and 20, which widen
    // to 16, 69 and 165. {0x00, 0xF8} and {0xF8, 0x00} are each other's swap, so a wrong byte
    // order shows.
    const Row rows[] = {
        {0xFF, 0xFF, {255, 255, 255}}, {0x00, 0x00, {0, 0, 0}},   {0x00, 0xF8, {255, 0, 0}},
        {0xE0, 0x07, {0, 255, 0}},     {0x1F, 0x00, {0, 0, 255}}, {0xF8, 0x00, {0, 28, 198}},
        {0x10, 0x84, {132, 130, 132}}, {0x21, 0x08, {8, 4, 8}},   {0x34, 0x12, {16, 69, 165}},
        {0x04, 0x20, {33, 0, 33}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(decodeOne(r.first, r.second), r.rgb) << int{r.first} << ' ' << int{r.second};
    }
}

TEST(Palettes, EveryValueRepeatsTheTopBitsOfItsField) {
    // All 65536 colours, 256 per palette record.
    Bytes b(kPaletteBlockPos + kPaletteRecordSize * 256, 0xAA);
    for (int v = 0; v < 65536; ++v) {
        const size_t at = kPaletteBlockPos + kPaletteRecordSize * (v / 256) + 2 * (v % 256);
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    const auto rgb = decodePalettes(view(b), kPaletteBlockPos, 255);
    ASSERT_EQ(rgb.size(), 255u);
    for (int v = 0; v < 255 * 256; ++v) {
        const int r = v >> 11, g = v >> 5 & 63, bl = v & 31;
        const PaletteRgb& p = rgb[static_cast<size_t>(v / 256)];
        const int c = v % 256;
        // Adding the field's top bits makes the range reach both ends: red 31 gives 248 + 7 = 255,
        // and green 63 gives 252 + 3 = 255.
        ASSERT_EQ(p[c], 8 * r + r / 4) << v;
        ASSERT_EQ(p[256 + c], 4 * g + g / 16) << v;
        ASSERT_EQ(p[512 + c], 8 * bl + bl / 4) << v;
    }
}

TEST(Palettes, CountsAndShortBlocks) {
    const Bytes b(kPaletteBlockPos + 2 * kPaletteRecordSize, 0);
    EXPECT_TRUE(decodePalettes(view(b), kPaletteBlockPos, 0).empty());
    EXPECT_EQ(decodePalettes(view(b), kPaletteBlockPos, 2).size(), 2u);
    // The palGap of the last record need not be there; its colours must.
    const Bytes cut(b.begin(), b.end() - 13);
    EXPECT_EQ(decodePalettes(view(cut), kPaletteBlockPos, 2).size(), 2u);
    // A record is 512 colour bytes and a 13-byte gap, so cutting 14 takes the second byte of the
    // last colour.
    const Bytes cutColour(b.begin(), b.end() - 14);
    EXPECT_THROW(decodePalettes(view(cutColour), kPaletteBlockPos, 2), MalformedArchive);
}

TEST(Layout, WorkedPositionsWithTwoPalettes) {
    // nbrOfImg at 404 + 2 * 525 = 1454, first name field at 1458, record
    // start 1490, data start 1522.
    RecordHead rle;
    rle.size = 1000;
    rle.height = 10;
    EXPECT_EQ(kPaletteBlockPos + kPaletteRecordSize * 2, 1454);
    EXPECT_EQ(dataStart(1490), 1522);
    // The table follows the data and 16 more bytes: 1522 + 1000 + 16. Ten 4-byte slots then lead
    // to 2578, and the next entry starts 4 bytes after that.
    EXPECT_EQ(rleOffsetTablePos(1522, rle), 2538);
    EXPECT_EQ(rlePalPos(1522, rle), 2578);
    EXPECT_EQ(1490 + rleRecordLength(rle), 2582);
    RecordHead bmp;
    bmp.width = 5;
    bmp.height = 3;
    bmp.size = 999; // does not move the next entry
    // A stored row takes width + 2 = 7 bytes, so the third row starts 14 bytes into the data.
    EXPECT_EQ(1522 + bitmapRowStride(bmp) * 2, 1536);
    EXPECT_EQ(1490 + bitmapRecordLength(bmp), 1548);
    // Unlike the record length, which comes from width and height (37 + 3 * 7 = 58), this position
    // follows the size field, even when that leads past the next entry's start.
    EXPECT_EQ(bitmapPalPos(1522, bmp), 1522 + 999);
    // height 0: no offset slots and no rows.
    RecordHead empty;
    empty.size = 7;
    EXPECT_EQ(rleRecordLength(empty), 52 + 7);
    EXPECT_EQ(bitmapRecordLength(empty), 37);
}

TEST(Layout, HeadIgnoresItsGaps) {
    testing::RleEntry e;
    e.name = testing::nameField("A.RLE");
    // Two different bytes make the order visible: wh_hex keeps the stored bytes, height before
    // width and each low byte first.
    e.width = 0x0102;
    e.height = 1;
    e.rows = {{0x00}};
    const Bytes b = testing::entryBytes(e, 0xEE);
    // The entry begins with its name field, so the head is read just behind it.
    const RecordHead h = readHead(view(b), kNameFieldSize);
    EXPECT_EQ(h.size, 1);
    EXPECT_EQ(h.height, 1);
    EXPECT_EQ(h.width, 0x0102);
    EXPECT_EQ(h.wh_hex, (std::array<uint8_t, 4>{0x01, 0x00, 0x02, 0x01}));
}

} // namespace
} // namespace s2b
