// The entry walk: chains of zero-pixel codes passed in one step, and the
// decoder's rows as a sink that keeps no buffer of its own sees them.
#include "archive.hpp"
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "decode.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

// What walking a row gives: its runs, or the error it stops at.
struct Walked {
    std::vector<std::tuple<int, int64_t, int64_t, int64_t>> runs; // kind, cell, source, count
    bool failed = false;
    int64_t pos = 0;
    Reason reason = Reason::ReadFailed;
    int64_t zeros = 0;
    bool operator==(const Walked& o) const {
        return runs == o.runs && failed == o.failed && pos == o.pos && reason == o.reason;
    }
};

Walked walk(const ArchiveView& img, const EntryRecord& e, int32_t j) {
    Walked w;
    try {
        w.zeros = walkRow(img, e, j, [&](RunKind kind, int64_t m, int64_t src, int64_t count) {
            w.runs.emplace_back(static_cast<int>(kind), m, src, count);
        });
    } catch (const MalformedArchive& err) {
        w.failed = true;
        w.pos = err.pos;
        w.reason = err.reason;
    }
    return w;
}

// The bytes are the whole image and the pixel data starts at byte 0.
struct ChainCase {
    const char* what;
    Bytes bytes;
    std::vector<int32_t> offsets; // row starts; the last row ends at size
    int32_t size;
    int32_t width;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.what;
}

class SkipTableWalk : public ::testing::TestWithParam<ChainCase> {};

// Every row gives the same runs, or fails at the same byte for the same
// reason, with the table as without it; with it, no zero-pixel code is
// walked one by one.
TEST_P(SkipTableWalk, SameRunsAndErrorsWithoutWalkingTheChains) {
    const ChainCase& c = GetParam();
    const ArchiveView img{c.bytes.data(), static_cast<int64_t>(c.bytes.size())};
    EntryRecord e;
    e.kind = EntryKind::Rle;
    e.head.width = c.width;
    e.head.height = static_cast<int32_t>(c.offsets.size());
    e.head.size = c.size;
    e.cells = rleRowCells(c.width);
    e.offset = c.offsets;
    e.offset.push_back(c.size);
    std::vector<Walked> plain;
    for (int32_t j = 0; j < e.head.height; ++j) {
        plain.push_back(walk(img, e, j));
    }
    buildSkipTable(img, e);
    ASSERT_TRUE(e.skip.built);
    for (int32_t j = 0; j < e.head.height; ++j) {
        const Walked skipped = walk(img, e, j);
        EXPECT_EQ(skipped, plain[static_cast<size_t>(j)]) << "row " << j;
        EXPECT_EQ(skipped.zeros, 0) << "row " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipTableWalk,
    ::testing::Values(
        ChainCase{"chain crossing a row end",
                  fromHex("00 FF 00 FE 00 00 02 AA BB 00 00 01 CC"),
                  {0, 4, 9},
                  13,
                  4},
        ChainCase{"row ending inside a two-byte code of the chain",
                  fromHex("00 FF 00 00 01 CC"),
                  {0, 2},
                  6,
                  4},
        ChainCase{
            "chain ending in a cut FF at the image end", fromHex("00 00 FE 00 FF"), {0}, 7, 4},
        ChainCase{"chain ending in a cut FE at the image end", fromHex("00 FE"), {0, 0}, 4, 4},
        ChainCase{"chain ending in an FF whose count is the last byte",
                  fromHex("00 00 FF 02"),
                  {0, 1},
                  4,
                  4},
        ChainCase{"overlapping rows over one chain",
                  fromHex("00 00 00 FF 00 00 03 01 02 03"),
                  {0, 0, 1, 0, 2},
                  10,
                  3},
        ChainCase{"decreasing offsets and odd starts",
                  fromHex("FF 00 00 FE 00 02 05 06 00"),
                  {8, 1, 0, 3, 2},
                  9,
                  2},
        ChainCase{"chain then a run overflowing the row",
                  fromHex("00 00 00 04 01 02 03 04"),
                  {0, 0},
                  8,
                  3},
        ChainCase{"chain then pixel bytes past the image", fromHex("00 FF 00 05 01"), {0, 0}, 5, 8},
        ChainCase{"rows starting past the image", fromHex("00 00 01 07"), {2, 6, 0}, 4, 4},
        ChainCase{"no zero-pixel code at all", fromHex("02 01 02 FF 02"), {0, 3}, 5, 4}),
    [](const auto& c) { return caseName(c.param.what); });

// A record whose rows walk one long chain again and again: the table is
// built after a few rows, and the last row's error still comes at the byte
// of the run that overflows.
TEST(SkipTable, BuiltForALongChainAndTheErrorStaysAtItsByte) {
    const uint32_t chain = 6000;
    RleEntry r;
    r.name = nameField("C.RLE");
    r.width = 4;
    r.height = 8;
    r.data = concat({Bytes(chain, 0x00), fromHex("02 01 02"), fromHex("05 01 02 03 04 05")});
    const uint32_t good = chain + 3;
    r.offsets = {0, good, 0, good, 0, good, 0, 0};
    Archive a;
    a.palettes.resize(1);
    a.entries = {r};
    const Bytes bytes = build(a);
    const ArchiveView img{bytes.data(), static_cast<int64_t>(bytes.size())};
    const ArchiveHead head = readArchiveHead(img);
    EntryRecord e;
    try {
        readEntry(img, head, head.firstEntry, 0, RecordUse{}, e);
        FAIL() << "the overflowing run was not found";
    } catch (const MalformedArchive& err) {
        EXPECT_EQ(err.reason, Reason::RowOverflow);
        EXPECT_EQ(err.pos, head.firstEntry + kNameFieldSize + kHeadSize + good + 1);
        EXPECT_EQ(err.n[0], 7);
        EXPECT_EQ(err.n[1], 7);
        EXPECT_EQ(err.n[2], 4);
    }
    // Without the last row the record is sound, and the table was needed.
    r.height = 7;
    r.offsets.pop_back();
    r.data->resize(good);
    a.entries = {r};
    const Bytes sound = build(a);
    const ArchiveView img2{sound.data(), static_cast<int64_t>(sound.size())};
    readEntry(img2, readArchiveHead(img2), head.firstEntry, 0, RecordUse{}, e);
    EXPECT_TRUE(e.skip.built);
}

// Many rows over one chain decode exactly as the same rows stored one after
// another, and the run stays quick.
TEST(SkipTable, OverlappingRowsDecodeAsSeparateOnes) {
    const int rows = 512;
    RleEntry shared;
    shared.name = nameField("S.RLE");
    shared.width = 3;
    shared.height = rows;
    shared.data = concat({repeat(fromHex("00 FF 00 FE 00"), 4000), fromHex("02 AA BB")});
    shared.offsets = std::vector<uint32_t>(rows, 0);
    for (int j = 1; j < rows; j += 2) {
        shared.offsets[static_cast<size_t>(j)] = static_cast<uint32_t>(shared.data->size());
    }
    RleEntry plain;
    plain.name = shared.name;
    plain.width = 3;
    plain.height = rows;
    for (int j = 0; j < rows; ++j) {
        plain.rows.push_back(j % 2 == 0 ? fromHex("02 AA BB") : Bytes{});
    }
    // The last row of the shared record starts at the data's end: empty.
    plain.rows.back() = Bytes{};
    auto convertOne = [](const RleEntry& entry) {
        Archive a;
        a.palettes.resize(1);
        a.entries = {entry};
        MemoryFileSystem fs;
        fs.files["in.arc"] = build(a);
        EXPECT_EQ(exitStatus(run({"sprite2bmp", "in.arc"}, fs)), 0);
        return std::make_pair(fs.files["in/S.BMP"], fs.files["in/S.MASK.BMP"]);
    };
    const auto a = convertOne(shared);
    const auto b = convertOne(plain);
    ASSERT_EQ(a.first.size(), 1078u + 4u * rows);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
}

// A sink that keeps no row: it gets the decoder's own buffers, each row once
// with its number, bottom row first, after the image's size and palette.
struct RecordingSink final : RowSink {
    ImageInfo info;
    std::vector<int32_t> order;
    std::vector<Bytes> pic;
    std::vector<Bytes> msk;
    bool ended = false;
    Planes begin(const ImageInfo& i) override {
        info = i;
        return {true, true};
    }
    Row putRow(int32_t j, Row row) override {
        order.push_back(j);
        pic.emplace_back(row.pic, row.pic + info.rowBytes);
        msk.emplace_back(row.msk, row.msk + info.rowBytes);
        return row;
    }
    void end() override { ended = true; }
};

TEST(Decoder, RowsOfAnRleImageIntoASinkOfItsOwn) {
    RleEntry r;
    r.name = nameField("HERO.RLE");
    r.width = 3;
    r.pal = 1;
    // Top to bottom: a short row, a surplus pixel, the worked example's row.
    r.rows = {fromHex("01 33"), fromHex("04 01 02 03 04"), fromHex("FE 02 20 21 01 22"),
              fromHex("FF 01")};
    r.height = 4;
    Archive a;
    a.palettes.resize(2);
    a.palettes[1].colours[0] = rgb565(31, 0, 0);
    a.entries = {r};
    const Bytes bytes = build(a);
    const ArchiveView img{bytes.data(), static_cast<int64_t>(bytes.size())};
    const ArchiveHead head = readArchiveHead(img);
    EntryRecord e;
    readEntry(img, head, head.firstEntry, 0, RecordUse{}, e);
    RecordingSink sink;
    DecodeScratch scratch;
    decodeEntry(img, e, 0xEE, scratch, sink);
    EXPECT_EQ(sink.info.kind, EntryKind::Rle);
    EXPECT_EQ(sink.info.width, 3);
    EXPECT_EQ(sink.info.height, 4);
    EXPECT_EQ(sink.info.rowBytes, 4u);
    EXPECT_EQ(sink.info.pal, 1);
    ASSERT_NE(sink.info.palette, nullptr);
    EXPECT_EQ((*sink.info.palette)[0], 255); // red of colour 0
    EXPECT_EQ(sink.order, (std::vector<int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(sink.pic, (std::vector<Bytes>{fromHex("EE EE EE 00"), fromHex("20 21 22 00"),
                                            fromHex("01 02 03 04"), fromHex("33 02 03 04")}));
    EXPECT_EQ(sink.msk, (std::vector<Bytes>{fromHex("00 00 00 00"), fromHex("80 80 FF 00"),
                                            fromHex("FF FF FF FF"), fromHex("FF FF FF FF")}));
    EXPECT_TRUE(sink.ended);
}

TEST(Decoder, NullSinkTakesNothing) {
    RleEntry r;
    r.name = nameField("HERO.RLE");
    r.width = 2;
    r.height = 1;
    r.rows = {fromHex("02 01 02")};
    Archive a;
    a.entries = {r};
    const Bytes bytes = build(a);
    const ArchiveView img{bytes.data(), static_cast<int64_t>(bytes.size())};
    const ArchiveHead head = readArchiveHead(img);
    EntryRecord e;
    // No palette exists: fine while no picture is taken.
    readEntry(img, head, head.firstEntry, 0, RecordUse{false, false}, e);
    EXPECT_EQ(e.palette, nullptr);
    NullSink sink;
    DecodeScratch scratch;
    decodeEntry(img, e, 0xFF, scratch, sink);
    EXPECT_THROW(readEntry(img, head, head.firstEntry, 0, RecordUse{}, e), MalformedArchive);
}

} // namespace
} // namespace s2b
