// spritearc: list (columns and JSON, parsed back), check with one case for
// each limit of the walk, and the command line.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "inspect.hpp"
#include "memory_fs.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;
using nlohmann::json;

using Output = SpritearcOutput;

// Files the bytes as "in.arc" in a fresh in-memory file system, so no disk is touched and nothing
// carries over between calls. Expected texts and argument lists must use that same name.
Output onArchive(std::vector<std::string> args, const Bytes& archive) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    return spritearc(std::move(args), fs);
}

// std::getline drops the newline and yields no extra empty line after a final one, so the size of
// the result is the number of lines printed. The size assertions below rely on that.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> l;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        l.push_back(line);
    }
    return l;
}

// Puts a comma before a digit when the count of digits from it to the end is a multiple of three.
// For 1194 that holds at i = 1, where 4 - 1 = 3 digits remain, giving "1,194"; i > 0 keeps "412"
// from becoming ",412". The value must not be negative, since a minus sign would be counted as a
// digit.
std::string grouped(int64_t v) {
    const std::string digits = std::to_string(v);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// A sound 3 x 2 RLE picture. Each row yields three pixels, below the limit of width + 1 = 4 cells,
// and the two rows together encode to 11 bytes. The expected lengths and positions below are built
// on that 11, so a change to these rows shifts them.
RleEntry hero() {
    RleEntry e;
    e.name = nameField("HERO.RLE");
    e.width = 3;
    e.height = 2;
    e.rows = {concat({transparent(1), opaque({0x10, 0x11})}),
              concat({half({0x20, 0x21}), opaque({0x22})})};
    return e;
}

// A sound 3 x 2 bitmap whose record takes 47 bytes: a head of 32, two rows 5 bytes apart (width +
// 2), and 5 more. With its name field of 32 bytes, it moves whatever follows it by 79 bytes.
BitmapEntry tile() {
    BitmapEntry e;
    e.name = nameField("TILE.IMG");
    e.width = 3;
    e.height = 2;
    e.pixels = {1, 2, 3, 4, 5, 6};
    return e;
}

// Each palette beyond the first moves the first name field on by kPaletteRecordSize, so kFirst and
// kData are right only for the default of one palette.
Bytes archiveOf(std::vector<Entry> entries, int palettes = 1) {
    Archive a;
    a.palettes.resize(static_cast<size_t>(palettes));
    a.entries = std::move(entries);
    return build(a);
}

// With one palette, the first name field is at 933.
constexpr int64_t kFirst = kPaletteBlockPos + kPaletteRecordSize + kImgCountFieldSize;

// list -----------------------------------------------------------------------

TEST(List, SampleInColumnsAndAsJson) {
    FileSystem& real = realFileSystem();
    const Output text = spritearc({"list", SPRITE2BMP_SAMPLE}, real);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> l = lines(text.out);
    // Stops the test here if the count is wrong, because the lines are indexed next: one for the
    // totals, one for the column names and five entries.
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], std::string(SPRITE2BMP_SAMPLE) + ": 5 entries, 2 palettes, 10,879 bytes");
    EXPECT_EQ(l[1], "index  kind    width   height  palette  record  length  name");
    EXPECT_EQ(l[2], "    0  rle        49 x 57            0    1490    2726  BALL.RLE");
    EXPECT_EQ(l[5], "    3  bitmap     32 x 32            0    8597    1125  BRICK.IMG");
    // Aligned: every name starts in the same column, under its column's.
    for (size_t i = 2; i < l.size(); ++i) {
        // The last space of a line stands just before the name, as the name is the last column.
        // This works only while no name in the sample contains a space.
        EXPECT_EQ(l[i].find_last_of(' '), l[1].find_last_of(' ')) << l[i];
    }

    const Output js = spritearc({"list", "--json", SPRITE2BMP_SAMPLE}, real);
    ASSERT_EQ(js.status, 0);
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc["archive"], SPRITE2BMP_SAMPLE);
    EXPECT_EQ(doc["size"], 10879);
    EXPECT_EQ(doc["palettes"], 2);
    EXPECT_EQ(doc["entries_declared"], 5);
    EXPECT_TRUE(doc["error"].is_null());
    ASSERT_EQ(doc["entries"].size(), 5u);
    const json& ghost = doc["entries"][2];
    EXPECT_EQ(ghost["name"], "GHOST.RLE");
    EXPECT_EQ(ghost["kind"], "rle");
    // An entry's position is that of its name field, and its record begins after the 32 bytes of
    // that field.
    EXPECT_EQ(ghost["record"], ghost["position"].get<int64_t>() + 32);
    // An RLE entry yields a picture and a mask, a bitmap only the picture. The extension of the
    // stored name is replaced, not added to.
    EXPECT_EQ(ghost["outputs"], json::array({"GHOST.BMP", "GHOST.MASK.BMP"}));
    EXPECT_EQ(doc["entries"][3]["outputs"], json::array({"BRICK.BMP"}));
    // Entries follow each other.
    for (size_t i = 1; i < 5; ++i) {
        const json& before = doc["entries"][i - 1];
        // The record's length must reach exactly to the next name field. The first record, at 1490
        // and 2726 bytes long, puts the second entry's position at 4216.
        EXPECT_EQ(doc["entries"][i]["position"],
                  before["record"].get<int64_t>() + before["length"].get<int64_t>());
    }
}

TEST(List, NamesFieldsAndLayoutOfBuiltEntries) {
    RleEntry odd = hero();
    // Bytes outside printable ASCII, a quote and a backslash, and a field
    // that goes on after its NUL.
    odd.name = nameField(std::string("H\xC9\x01\"\\O.RLE\0tail", 15));
    odd.pal = 1;
    BitmapEntry t = tile();
    t.name = nameField("NODOT");
    // Two palettes are needed here: the first entry uses palette 1, which a one-palette archive
    // does not have.
    const Bytes archive = archiveOf({odd, t}, 2);
    const Output text = onArchive({"list", "in.arc"}, archive);
    ASSERT_EQ(text.status, 0);
    const std::vector<std::string> l = lines(text.out);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "in.arc: 2 entries, 2 palettes, " +
                        grouped(static_cast<int64_t>(archive.size())) + " bytes");
    // The second palette moves the first name field from 933 to 1458, so the first record is at
    // 1490.
    const int64_t first = kFirst + kPaletteRecordSize;
    // 52 fixed bytes, 11 bytes of encoded rows and a 4-byte offset for each of the two rows make
    // 71.
    const int64_t rleLength = 52 + 11 + 4 * 2;
    // The text form writes unprintable bytes as \xNN and puts a backslash before a quote or a
    // backslash, so a name can't break the line. What follows the NUL in the field is not shown.
    EXPECT_EQ(l[2], "    0  rle         3 x 2             1    " + std::to_string(first + 32) +
                        "      " + std::to_string(rleLength) + "  H\\xC9\\x01\\\"\\\\O.RLE");
    // The second record follows the first and one more name field: 1490 + 71 + 32 = 1593.
    EXPECT_EQ(l[3], "    1  bitmap      3 x 2             0    " +
                        std::to_string(first + 32 + rleLength + 32) + "      47  NODOT");

    const json doc = json::parse(onArchive({"list", "--json", "in.arc"}, archive).out);
    const json& e = doc["entries"][0];
    EXPECT_EQ(e["name"], "H\u00C9\u0001\"\\O.RLE"); // Latin-1, one code point a byte
    // The raw field is given in hex, so the bytes after the NUL that the name leaves out can still
    // be seen. The 30 digits cover the 15 bytes set above, and the whole field of 32 bytes takes
    // 64.
    EXPECT_EQ(e["field"].get<std::string>().substr(0, 30), "48c901225c4f2e524c45007461696c");
    EXPECT_EQ(e["field"].get<std::string>().size(), 64u);
    EXPECT_EQ(e["size"], 11);
    EXPECT_EQ(e["palette"], 1);
    EXPECT_EQ(e["outputs"], json::array({"H\u00C9\u0001\"\\O.BMP", "H\u00C9\u0001\"\\O.MASK.BMP"}));
    EXPECT_EQ(doc["entries"][1]["kind"], "bitmap");
    // A name without a dot has no extension to replace, so ".BMP" is appended.
    EXPECT_EQ(doc["entries"][1]["outputs"], json::array({"NODOT.BMP"}));
}

TEST(List, AMalformedArchiveListsTheEntriesBeforeTheBreak) {
    RleEntry bad = hero();
    // A run of five pixels in a picture 3 wide exceeds the 4 cells of a row. The sound tile after
    // this entry must not be listed, since the walk ends at the first break.
    bad.rows[0] = transparent(5);
    const Bytes archive = archiveOf({tile(), bad, tile()});
    const Output text = onArchive({"list", "in.arc"}, archive);
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(lines(text.out).size(), 3u); // counts, column names, the first entry
    // rfind with position 0 is a prefix test: only the start of the message is fixed, and the rest
    // may change without failing the test.
    EXPECT_EQ(text.err.rfind("spritearc: in.arc: entry 1 \"HERO.RLE\": row 0 yields 5 pixels", 0),
              0u)
        << text.err;

    const Output js = onArchive({"list", "--json", "in.arc"}, archive);
    EXPECT_EQ(js.status, 3);
    // With --json the break is reported inside the document, so the error stream stays empty while
    // the status is still 3.
    EXPECT_EQ(js.err, "");
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc["entries_declared"], 3);
    ASSERT_EQ(doc["entries"].size(), 1u);
    EXPECT_EQ(doc["error"]["entry"], 1);
    // Adds up to 1078: the tile's name field and record (32 + 47), the bad entry's name field and
    // record head (32 + 32), then the 2 bytes of the run itself.
    EXPECT_EQ(doc["error"]["position"], kFirst + 32 + 47 + 32 + 32 + 2);
    EXPECT_EQ(doc["error"]["reason"], "row 0 yields 5 pixels, more than its 4 cells");

    // Before the first entry: no entry to blame.
    const json early = json::parse(onArchive({"list", "--json", "in.arc"}, Bytes(405, 0)).out);
    EXPECT_TRUE(early["palettes"].is_null());
    EXPECT_TRUE(early["entries_declared"].is_null());
    EXPECT_TRUE(early["error"]["entry"].is_null());
    EXPECT_EQ(early["error"]["position"], 404);
}

// check ------------------------------------------------------------------------

struct CheckCase {
    // Serves as the printed form of the case and, through caseName, as part of the test's name, so
    // it has to differ from case to case.
    const char* what;
    // A function rather than the bytes themselves, so that an archive is built only when its case
    // runs.
    std::function<Bytes()> archive;
    std::string line; // after "in.arc: "
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.what;
}

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, OneLineWithTheReasonAndItsByte) {
    const CheckCase& c = GetParam();
    const Output o = onArchive({"check", "in.arc"}, c.archive());
    EXPECT_EQ(o.out, "in.arc: " + c.line + "\n");
    // The expected status follows from the expected line: 0 if it starts with "ok: ", otherwise 3.
    // Unlike list in its text form, check writes its findings to the output and leaves the error
    // stream empty.
    EXPECT_EQ(o.status, c.line.rfind("ok: ", 0) == 0 ? 0 : 3);
    EXPECT_EQ(o.err, "");
}

// The length must not exceed the size of b, since resize would then append zeros instead of
// cutting.
Bytes cut(Bytes b, size_t length) {
    b.resize(length);
    return b;
}

// The RLE entry "R.RLE" first in a one-palette archive: record at 965, data
// at 997.
constexpr int64_t kData = kFirst + 32 + 32;

// The height comes from the number of rows, so rle({}) has height 0. Cases that call it that way
// set height, data and offsets themselves to describe rows that the bytes do not hold.
RleEntry rle(std::vector<Bytes> rows, uint16_t width = 3) {
    RleEntry e;
    e.name = nameField("R.RLE");
    e.width = width;
    e.height = static_cast<uint16_t>(rows.size());
    e.rows = std::move(rows);
    return e;
}

// Builds the ending that each reason carries, for example " (byte 1,078)" for 1078.
std::string at(int64_t pos) {
    return " (byte " + grouped(pos) + ")";
}

// Row 0 of an RLE entry whose only code is the file's last byte (0xFF), so
// that its count would be the byte after the end.
Bytes countPastTheEnd() {
    Archive a;
    a.palettes.resize(1);
    a.gap = 0xFF;
    RleEntry e = rle({});
    e.height = 2;
    e.data = Bytes{};
    e.offsets = {0, 0};
    a.entries = {e};
    // The first build serves only to learn the file's length. The offsets must already have two
    // elements here, as each takes 4 bytes in the record; changing their values afterwards leaves
    // the length as it is.
    const size_t length = build(a).size();
    // Row offsets count from the start of the data, not of the file. The record has 28 bytes after
    // its head, so the file is 1025 bytes long and its last byte is at offset 1025 - 1 - 997 = 27.
    const uint32_t last = static_cast<uint32_t>(length - 1 - static_cast<size_t>(kData));
    std::get<RleEntry>(a.entries[0]).offsets = {last, last + 1};
    return build(a);
}

// Each cut stops the walk in a different field, and the number reported is what the field still
// needs. In "palette block" 100 bytes of palette 1 are left and 412 are lacking, so 512 of its 525
// bytes are demanded at that point. In "pixel bytes" the code 0xFD asks for 253 pixels from byte
// 998, up to 1251 in a file of 1022 bytes, hence 229; the end of the file is reported although 253
// pixels would also overflow the row.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Check,
    ::testing::Values(
        CheckCase{"sound",
                  [] {
                      // 933 bytes up to the first name field, 32 + 71 for the RLE entry and 32 +
                      // 47 for each of the two bitmaps make 1,194.
                      return archiveOf({hero(), tile(), tile()});
                  },
                  "ok: 3 entries (1 rle, 2 bitmap), 1 palette, 1,194 bytes"},
        CheckCase{"palette count", [] { return Bytes(400, 0); },
                  "the file ends before the palette count" + at(400)},
        CheckCase{"palette block", [] { return cut(archiveOf({}, 2), 404 + 525 + 100); },
                  "the file ends inside the palette block: palette 1 of 2 lacks 412 bytes" +
                      at(929)},
        CheckCase{"entry count", [] { return cut(archiveOf({}), kFirst - 3); },
                  "the file ends inside the entry count: it lacks 1 byte" + at(kFirst - 4)},
        CheckCase{"name field", [] { return cut(archiveOf({tile()}), kFirst + 10); },
                  "entry 0: the file ends inside the name field: it lacks 22 bytes" + at(kFirst)},
        CheckCase{"record head", [] { return cut(archiveOf({tile()}), kFirst + 32 + 10); },
                  "entry 0 \"TILE.IMG\": the file ends inside the record head: it lacks 8 bytes" +
                      at(kFirst + 32 + 16)},
        CheckCase{
            "pal field", [] { return cut(archiveOf({hero()}), kData + 11 + 16 + 8 + 1); },
            "entry 0 \"HERO.RLE\": the record runs past the end of the file: its palette number "
            "lacks 1 byte" +
                at(kData + 11 + 16 + 8)},
        CheckCase{"no such palette",
                  [] {
                      BitmapEntry b = tile();
                      // Palettes are numbered from 0, so with one palette only 0 exists. The
                      // reported byte is that of the palette number, 10 bytes into the data,
                      // behind two rows of 5 bytes.
                      b.pal = 3;
                      return archiveOf({b});
                  },
                  "entry 0 \"TILE.IMG\": palette 3 does not exist: the archive has 1" +
                      at(kData + 10)},
        CheckCase{"run code",
                  [] {
                      RleEntry e = rle({});
                      e.height = 2;
                      e.data = Bytes{0x00};
                      // Row 0 is said to start far beyond the end of this small file, so not even
                      // its first code can be read. The position reported is the start of the data
                      // plus this offset.
                      e.offsets = {0xFFFF00, 0xFFFF10};
                      return archiveOf({e});
                  },
                  "entry 0 \"R.RLE\": row 0: the file ends where a run code is read" +
                      at(kData + 0xFFFF00)},
        CheckCase{"count", countPastTheEnd,
                  "entry 0 \"R.RLE\": row 0: the file ends where a run's count is read" +
                      at(kData + 16 + 2 * 4 + 4)},
        CheckCase{"pixel bytes", [] { return archiveOf({rle({Bytes{0xFD}})}, 1); },
                  "entry 0 \"R.RLE\": row 0: a run of 253 pixels runs 229 bytes past the end of "
                  "the file" +
                      at(kData + 1)},
        CheckCase{"row overflow",
                  [] {
                      // The tile in front shows that the entry number and the position count from
                      // the whole archive: the break is in entry 1, and 79 bytes further on than
                      // it would be in entry 0.
                      return archiveOf({tile(), rle({transparent(5)})});
                  },
                  "entry 1 \"R.RLE\": row 0 yields 5 pixels, more than its 4 cells" +
                      at(kData + 47 + 32 + 2)},
        CheckCase{"bitmap rows",
                  [] {
                      BitmapEntry b = tile();
                      // With its usual size the palette number would lie at data byte 10, behind
                      // the cut, and the file would end there too. At the data start it is within
                      // the 6 bytes kept, which leaves only the rows to run out: row 1 starts at
                      // byte 5 and ends at 8, 2 past the end.
                      b.size = 0; // pal at the data start
                      return cut(archiveOf({b}), kData + 6);
                  },
                  "entry 0 \"TILE.IMG\": the rows (3 x 2) run 2 bytes past the end of the file" +
                      at(kData)},
        CheckCase{"position past 2^31",
                  [] {
                      BitmapEntry b = tile();
                      b.size = 0;
                      Bytes bytes = archiveOf({b});
                      // Width and height are patched in the finished bytes, so a small archive
                      // claims a picture of 65535 x 65535. The record would then end at 965 + 37 +
                      // 65537 * 65535 = 4,294,968,297. That product does not fit a signed 32-bit
                      // integer, hence the int64_t in the expected text.
                      for (int64_t f : {kHeadHeightOffset, kHeadWidthOffset}) {
                          bytes[static_cast<size_t>(kFirst + 32 + f)] = 0xFF;
                          bytes[static_cast<size_t>(kFirst + 32 + f + 1)] = 0xFF;
                      }
                      return bytes;
                  },
                  "entry 0 \"TILE.IMG\": a position reaches " +
                      grouped(kFirst + 32 + 37 + int64_t{65537} * 65535) + ", past 2^31" +
                      at(kFirst + 32)}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return caseName(param.param.what); });

// An archive that says it is 2 GiB long: nothing of it is read.
class LongFile final : public FileSystem {
    struct In final : InputFile {
        uint64_t length() override { return uint64_t{1} << 31; }
        // A failing read makes the test notice an attempt to load the contents: the reason would
        // no longer be the length.
        bool readAll(uint8_t*, uint64_t) override { return false; }
    };

  public:
    std::unique_ptr<InputFile> openRead(const std::string&, std::error_code&) override {
        return std::make_unique<In>();
    }
    void makeDirectory(const std::string&) override {}
    std::unique_ptr<OutputFile> create(const std::string&) override { return nullptr; }
    void keepIntact(const KeptFiles&) override {}
};

TEST(CheckFile, TooLongAndMissingFilesAndTheWorstStatus) {
    LongFile longFile;
    // 2^31 is the smallest length that is refused, as the largest position is 2^31 - 1.
    const Output o = spritearc({"check", "big.arc"}, longFile);
    EXPECT_EQ(o.out, "big.arc: the file is 2,147,483,648 bytes long, longer than positions reach "
                     "(2,147,483,647 bytes) (byte 2,147,483,648)\n");
    EXPECT_EQ(o.status, 3);

    MemoryFileSystem fs;
    fs.files["good.arc"] = archiveOf({hero()});
    fs.files["bad.arc"] = Bytes(10, 0);
    const Output two = spritearc({"check", "good.arc", "gone.arc"}, fs);
    // A file that can't be opened counts as 2 and a malformed one as 3, and the run returns the
    // highest. In the next run the bad archive stands between the others, so neither the first nor
    // the last status would pass for it.
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(lines(two.out).size(), 2u);
    EXPECT_EQ(lines(two.out)[1], "gone.arc: No such file or directory");
    EXPECT_EQ(spritearc({"check", "gone.arc", "bad.arc", "good.arc"}, fs).status, 3);
    const Output listGone = spritearc({"list", "gone.arc"}, fs);
    EXPECT_EQ(listGone.status, 2);
    // For a missing file, list writes to the error stream with the program's name in front,
    // whereas check reports it as an ordinary line of output.
    EXPECT_EQ(listGone.out, "");
    EXPECT_EQ(listGone.err, "spritearc: gone.arc: No such file or directory\n");
}

TEST(CheckFile, AsJsonOneDocumentWithListsErrorObjectPerArchive) {
    MemoryFileSystem fs;
    fs.files["good.arc"] = archiveOf({hero(), tile()});
    RleEntry bad = hero();
    bad.rows[0] = transparent(5);
    fs.files["bad.arc"] = archiveOf({tile(), bad});
    fs.directories.insert("dir");
    // Makes opening fail with a chosen error, so the test does not depend on the permissions of a
    // real file.
    fs.openErrors["locked.arc"] = std::make_error_code(std::errc::permission_denied);
    const Output o =
        spritearc({"check", "--json", "good.arc", "bad.arc", "gone.arc", "dir", "locked.arc"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "");
    const json doc = json::parse(o.out);
    ASSERT_EQ(doc["archives"].size(), 5u);
    const json& good = doc["archives"][0];
    EXPECT_EQ(good["archive"], "good.arc");
    EXPECT_EQ(good["status"], 0);
    EXPECT_EQ(good["palettes"], 1);
    EXPECT_EQ(good["entries_declared"], 2);
    EXPECT_EQ(good["rle"], 1);
    EXPECT_EQ(good["bitmap"], 1);
    EXPECT_TRUE(good["error"].is_null());
    const json& broken = doc["archives"][1];
    EXPECT_EQ(broken["status"], 3);
    EXPECT_EQ(broken["bitmap"], 1);
    // The same bytes are listed under another name. The objects can still be equal because the
    // error holds only entry, position and reason, not the archive's name.
    EXPECT_EQ(
        broken["error"],
        json::parse(onArchive({"list", "--json", "in.arc"}, fs.files["bad.arc"]).out)["error"]);
    // Naming std::pair in the first element fixes the element type, which lets the others be plain
    // braces. The numbers are indexes into "archives", in the order of the arguments.
    for (const auto& [i, reason] : {std::pair{2, "No such file or directory"},
                                    {3, "Is a directory"},
                                    {4, "Permission denied"}}) {
        const json& a = doc["archives"][static_cast<size_t>(i)];
        EXPECT_EQ(a["status"], 2);
        EXPECT_TRUE(a["size"].is_null());
        // No byte was looked at, so entry and position are null and only the system's reason is
        // left.
        EXPECT_EQ(a["error"],
                  json({{"entry", nullptr}, {"position", nullptr}, {"reason", reason}}));
    }
    // The same findings as the lines.
    const Output text = spritearc({"check", "good.arc", "bad.arc", "locked.arc"}, fs);
    EXPECT_EQ(lines(text.out)[1],
              "bad.arc: entry 1 \"HERO.RLE\": " + broken["error"]["reason"].get<std::string>() +
                  " (byte " + grouped(broken["error"]["position"].get<int64_t>()) + ")");
    EXPECT_EQ(lines(text.out)[2], "locked.arc: Permission denied");
}

// The command line -------------------------------------------------------------

TEST(CommandLine, UsageErrorsSayWhatIsWrongWithStatus2) {
    // In order: no command, two commands without an archive, a misspelt option, an unknown option,
    // an unknown command, one operand too many, and help for an unknown command.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"list"},
        {"check"},
        {"list", "--jsn", "in.arc"},
        {"--bogus"},
        {"frobnicate", "in.arc"},
        {"sheet", "in.arc", "extra.arc"},
        {"help", "frobnicate"},
    };
    for (const auto& args : rows) {
        MemoryFileSystem fs;
        // The archive is there and sound, so a row that names only it can't get its status 2 from
        // a missing file.
        fs.files["in.arc"] = archiveOf({hero()});
        const Output o = spritearc(args, fs);
        std::string shown;
        for (const std::string& a : args) {
            shown += a + " ";
        }
        EXPECT_EQ(o.status, 2) << shown;
        EXPECT_EQ(o.out, "") << shown;
        const std::vector<std::string> l = lines(o.err);
        // Guards the two index accesses below, and holds a usage error to exactly two lines: what
        // is wrong and where to get help.
        ASSERT_EQ(l.size(), 2u) << shown << o.err;
        EXPECT_EQ(l[0].rfind("spritearc: ", 0), 0u) << shown;
        EXPECT_EQ(l[1], "Try 'spritearc --help' for more information.") << shown;
    }
}

// An option that may be given again (--format, --palette) takes the one
// value after it: the operand that follows it stays the operand, whatever
// comes after that.
TEST(CommandLine, ARepeatableOptionLeavesTheOperandAfterIt) {
    const std::vector<std::vector<std::string>> rows = {
        {"palettes", "--format", "gpl", "in.arc", "-o", "pal"},
        {"sheet", "--format", "csv", "in.arc", "-o", "s.png"},
        {"list", "--select", "H*", "in.arc", "--json"},
        {"pack", "--new", "--palette", "p.gpl", "art", "-o", "art.arc"},
    };
    for (const auto& args : rows) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archiveOf({hero()});
        const Output o = spritearc(args, fs);
        // Had the option taken "in.arc" or "art" as a further value, the message would be about a
        // missing operand or an invalid value. The status is left unchecked, since a command may
        // fail here for other reasons: "p.gpl" and "art", for instance, are not in this file
        // system.
        EXPECT_EQ(o.err.find("operand"), std::string::npos) << args[0] << ": " << o.err;
        EXPECT_EQ(o.err.find("invalid value"), std::string::npos) << args[0] << ": " << o.err;
    }
}

// On Windows too: no option starts with '/', so an absolute path is a path.
TEST(CommandLine, ArgumentsStartingWithASlashArePaths) {
    MemoryFileSystem fs;
    fs.files["/abs/in.arc"] = archiveOf({hero()});
    const Output abs = spritearc({"check", "/abs/in.arc"}, fs);
    EXPECT_EQ(abs.status, 0) << abs.err;
    EXPECT_EQ(abs.out.rfind("/abs/in.arc: ok: ", 0), 0u) << abs.out;
    // Must be taken as the name of a file, which is missing here, and not as a request for help;
    // that would give status 0 and text on the output.
    const Output help = spritearc({"list", "/help"}, fs);
    EXPECT_EQ(help.status, 2);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err.rfind("spritearc: /help: ", 0), 0u) << help.err; // the file is missing
}

TEST(CommandLine, HelpAndVersion) {
    MemoryFileSystem fs;
    const Output help = spritearc({"--help"}, fs);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("list"), std::string::npos);
    EXPECT_NE(help.out.find("check"), std::string::npos);
    const Output version = spritearc({"--version"}, fs);
    EXPECT_EQ(version.status, 0);
    const std::vector<std::string> v = lines(version.out);
    ASSERT_EQ(v.size(), 4u) << version.out;
    // Only the start of each line is compared, so a new version number or year does not break the
    // test.
    EXPECT_EQ(v[0].rfind("spritearc ", 0), 0u);
    EXPECT_EQ(v[1].rfind("Copyright (C) 20", 0), 0u);
    EXPECT_EQ(v[2].rfind("License MIT", 0), 0u);
    // Without a command, help is the general help, not that of help.
    EXPECT_EQ(spritearc({"help"}, fs).out, help.out);
    // Both ways of asking must give the same text, and it has to name the command; otherwise two
    // equal copies of the general help would pass unnoticed.
    for (const char* command : {"list", "check"}) {
        const Output viaHelp = spritearc({"help", command}, fs);
        const Output viaFlag = spritearc({command, "--help"}, fs);
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaFlag.status, 0);
        EXPECT_EQ(viaHelp.out, viaFlag.out) << command;
        EXPECT_NE(viaHelp.out.find(std::string("spritearc ") + command), std::string::npos);
    }
    EXPECT_NE(spritearc({"help", "list"}, fs).out.find("--json"), std::string::npos);
}

} // namespace
} // namespace s2b
