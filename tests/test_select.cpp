// Picking entries (--select, --kind, --index) on list, unpack and sheet; a
// partial unpack packed back onto its original; list, check and unpack of
// several archives, one of them broken.
#include "archive_builder.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "select.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;
using nlohmann::json;
using Output = SpritearcOutput;

// 0 HERO.RLE, 1 hero2.RLE, 2 TILE.IMG, 3 Stone.img, 4 h\xE9ros.RLE
// (Latin-1 e acute), 5 EMPTY.IMG (no pixels).
Bytes pickArchive() {
    Archive a;
    a.palettes.resize(1);
    auto tile = [](const std::string& name, uint16_t w, uint16_t h) {
        BitmapEntry b;
        b.name = nameField(name);
        b.width = w;
        b.height = h;
        // Widened to size_t before multiplying, so that large sides do not overflow int. EMPTY.IMG
        // is 0 x 3, which leaves it no pixels at all.
        b.pixels.assign(size_t{w} * h, 7);
        return b;
    };
    // The place in this list is the index that --index and the expected results below go by;
    // moving an entry changes them throughout the tests.
    a.entries = {rleOf("HERO.RLE", 2, {opaque({1, 2})}),
                 rleOf("hero2.RLE", 1, {transparent(1)}),
                 tile("TILE.IMG", 3, 2),
                 tile("Stone.img", 2, 2),
                 rleOf("h\xE9ros.RLE", 1, {half({9})}),
                 tile("EMPTY.IMG", 0, 3)};
    return build(a);
}

// Runs list --json on the pick archive with the given options and returns the indices in the order
// printed. It also checks status and messages, so a caller compares the indices alone.
std::vector<int> listed(const std::vector<std::string>& options) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = pickArchive();
    std::vector<std::string> args = {"list", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("in.arc");
    const Output o = spritearc(args, fs);
    std::vector<int> indices;
    // Parsing throws if the output is not JSON, so a selection that takes nothing must still print
    // a document.
    const json doc = json::parse(o.out);
    for (const json& e : doc["entries"]) {
        indices.push_back(e["index"]);
    }
    // Nothing taken: said, with grep's status.
    EXPECT_EQ(o.status, indices.empty() ? 1 : 0) << o.err;
    // Messages are there exactly when no entry was taken. These checks are EXPECT, not ASSERT,
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(o.err.empty(), !indices.empty()) << o.err;
    return indices;
}

// Repeating an option widens the choice, while different options narrow each other. In the last
// row h* takes 0, 1 and 4, --kind rle keeps those three, and --index 1- drops 0, leaving 1 and 4.
// A range wholly past the last entry, such as 9-, is valid and takes nothing.
TEST(Select, ListPicksByNameKindAndIndex) {
    const struct {
        std::vector<std::string> options;
        std::vector<int> indices;
    } cases[] = {
        {{}, {0, 1, 2, 3, 4, 5}},
        {{"--select", "hero*"}, {0, 1}}, // any letter case
        {{"--select", "*.img"}, {2, 3, 5}},
        {{"--select", "h?ro.rle"}, {0}},
        {{"--select", "h\u00E9*"}, {4}}, // typed as UTF-8
        {{"--select", "[st]*"}, {2, 3}},
        {{"--select", "HERO.RLE", "--select", "stone.IMG"}, {0, 3}},
        {{"--select", "nothing"}, {}},
        {{"--kind", "rle"}, {0, 1, 4}},
        {{"--kind", "bitmap"}, {2, 3, 5}},
        {{"--index", "3"}, {3}},
        {{"--index", "1-3"}, {1, 2, 3}},
        {{"--index", "4-"}, {4, 5}},
        {{"--index", "0", "--index", "5-"}, {0, 5}},
        {{"--index", "9-"}, {}},
        {{"--select", "h*", "--kind", "rle", "--index", "1-"}, {1, 4}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& o : c.options) {
            label += o + " ";
        }
        // The trace names the options in failures raised inside listed() too, which has no label
        // of its own.
        SCOPED_TRACE(label);
        EXPECT_EQ(listed(c.options), c.indices);
    }
}

TEST(Select, IndexRangesAndTheirErrors) {
    // A range of one index is written back as the plain number, so 7-7 does not come back as typed
    // and cannot stand in the round trip below.
    EXPECT_EQ(indexRangeText(*parseIndexRange("7-7")), "7");
    for (const char* good : {"0", "3", "3-7", "10-", "65535"}) {
        const std::optional<IndexRange> r = parseIndexRange(good);
        // An ASSERT, since the next line dereferences r, which must not be empty.
        ASSERT_TRUE(r) << good;
        EXPECT_EQ(indexRangeText(*r), good);
    }
    // Refused are a missing start, a reversed range, anything left over after the range, a leading
    // space and a number that is too large.
    for (const char* bad : {"", "-", "-3", "7-3", "a", "3-x", "3--", "1-2-3", "999999", " 3"}) {
        EXPECT_FALSE(parseIndexRange(bad)) << bad;
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = pickArchive();
    // The type is spelled out on the first row because the element type of a braced list cannot be
    // deduced from rows that are bare braces themselves.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--index", "7-3", "in.arc"},
          {"unpack", "--kind", "sprite", "in.arc"},
          {"sheet", "--index", "x", "in.arc"}}) {
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 2);
        // rfind from position 0 tests for a prefix: the message must open with the option at
        // fault.
        EXPECT_EQ(o.err.rfind("spritearc: --", 0), 0u) << o.err;
    }
    // A pattern takes one value: the archives after it stay archives.
    const Output two = spritearc({"list", "--select", "T*", "in.arc", "in.arc"}, fs);
    EXPECT_EQ(two.status, 0) << two.err;
    // The summary line still counts all 6 entries of the archive, though T* leaves one row in the
    // table.
    const std::string one = "in.arc: 6 entries, 1 palette, 1,436 bytes\n"
                            "index  kind    width   height  palette  record  length  name\n"
                            "    2  bitmap      3 x 2             0    1146      47  TILE.IMG\n";
    EXPECT_EQ(two.out, one + "\n" + one);
}

// Follows one partial unpack through its files, its manifest and three packs: refused without the
// original, identical with it, and with a renamed entry. The steps share one file system, so their
// order matters.
TEST(Select, APartialUnpackWritesTheSelectedAndPacksOntoItsOriginal) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = pickArchive();
    // *.rle matches 0, 1 and 4, and 1- drops HERO.RLE, so entries 1 and 4 are written.
    const Output o = spritearc({"unpack", "--select", "*.rle", "--index", "1-", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> written;
    for (const auto& [path, bytes] : fs.files) {
        std::string shown = path; // with '/', whatever the platform's separator
        std::replace(shown.begin(), shown.end(), kDirSeparator, '/');
        written.push_back(shown);
    }
    // Two images for either picked entry, its picture and its mask, then the manifest. The list is
    // in the order the file system is walked, and includes the input archive.
    EXPECT_EQ(written, (std::vector<std::string>{"in.arc", "in/hero2.mask.png", "in/hero2.png",
                                                 "in/h\u00E9ros.mask.png", "in/h\u00E9ros.png",
                                                 "in/manifest.json"}));
    const Bytes& text = fs.files["in/manifest.json"];
    const Manifest m = parseManifest(std::string(text.begin(), text.end()));
    ASSERT_TRUE(m.selection);
    // The manifest keeps the options as they were typed, not the indices they came to; an option
    // that was not given stays empty.
    EXPECT_EQ(m.selection->select, std::vector<std::string>{"*.rle"});
    EXPECT_FALSE(m.selection->kind);
    EXPECT_EQ(m.selection->index, std::vector<std::string>{"1-"});
    // Left-out entries keep their place in the manifest, flagged and without a picture, so the
    // count is that of the whole archive.
    ASSERT_EQ(m.entries.size(), 6u);
    for (const ManifestEntry& e : m.entries) {
        // An entry without an index compares unequal to both numbers and so counts as not picked;
        // the -1 below serves the failure message alone.
        const bool picked = e.index == 1 || e.index == 4;
        EXPECT_EQ(e.leftOut, !picked) << e.index.value_or(-1);
        EXPECT_EQ(e.picture.has_value(), picked) << e.index.value_or(-1);
    }

    // Without the original, the left-out entries have no images.
    Output p = spritearc({"pack", "-o", "out.arc", "in"}, fs);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, nativeSeparators(
                         "spritearc: in/manifest.json: made by a partial unpack, which left out 4 "
                         "entries; give --base with the archive it was unpacked from, whose bytes "
                         "those entries keep\n"));
    // The refusal comes before any output file is made.
    EXPECT_EQ(fs.files.count("out.arc"), 0u);

    // With it, they are the original's: the archive comes back byte for byte.
    p = spritearc({"pack", "--base", "in.arc", "-o", "out.arc", "in"}, fs);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(fs.files["out.arc"], fs.files["in.arc"]);

    // An edited selected entry is packed anew; the left-out ones still come
    // from the original, renamed ones included.
    std::string edited(text.begin(), text.end());
    const size_t at = edited.find("\"name\": \"HERO.RLE\"");
    ASSERT_NE(at, std::string::npos);
    // The text replaced is 18 characters long, quotes included, and so is the one for the field
    // below. The manifest holds the name twice, as text and as hex bytes, and both are changed so
    // that they agree: 45 is E and 49 is I, which turns HERO into HIRO.
    edited.replace(at, 18, "\"name\": \"HIRO.RLE\"");
    edited.replace(edited.find("\"field\": \"4845524f"), 18, "\"field\": \"4849524f");
    fs.files["in/manifest.json"] = Bytes(edited.begin(), edited.end());
    // out.arc is still there from the pack before, hence --force.
    p = spritearc({"pack", "--base", "in.arc", "--force", "-o", "out.arc", "in"}, fs);
    ASSERT_EQ(p.status, 0) << p.err;
    const json back = json::parse(spritearc({"list", "--json", "out.arc"}, fs).out);
    const json orig = json::parse(spritearc({"list", "--json", "in.arc"}, fs).out);
    ASSERT_EQ(back["entries"].size(), 6u);
    EXPECT_EQ(back["entries"][0]["name"], "HIRO.RLE");
    // Starts at 1, since entry 0 is the renamed one; the others must match the original in name
    // and length.
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(back["entries"][i]["name"], orig["entries"][i]["name"]);
        EXPECT_EQ(back["entries"][i]["length"], orig["entries"][i]["length"]);
    }
}

TEST(Select, SheetTakesTheSelectedOnly) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = pickArchive();
    // Takes entries 2, 3 and 5. With no -o, the map is named after the archive, in.json.
    const Output o = spritearc({"sheet", "--kind", "bitmap", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Bytes& text = fs.files["in.json"];
    const json map = json::parse(std::string(text.begin(), text.end()));
    std::vector<std::string> names;
    // nlohmann's json keeps object keys sorted, so this order says nothing about the order of
    // frames in the file.
    for (const auto& [name, frame] : map["frames"].items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Stone", "TILE"})); // sorted by the reader
    // EMPTY was selected but has no pixels. The RLE entries that --kind passed over are not
    // reported here.
    ASSERT_EQ(map["left_out"].size(), 1u);
    EXPECT_EQ(map["left_out"][0]["filename"], "EMPTY");
}

TEST(ManyArchives, EachIntoItsOwnDirectoryWithTheWorstStatus) {
    Archive broken;
    broken.palettes.resize(1);
    // BAD.RLE has 5 cells in a row of width 1, which breaks the archive at its second entry;
    // OK.RLE before it stays readable.
    broken.entries = {rleOf("OK.RLE", 1, {opaque({1})}), rleOf("BAD.RLE", 1, {transparent(5)})};
    MemoryFileSystem fs;
    fs.files["a.arc"] = pickArchive();
    fs.files["sub/b.arc"] = build(broken);
    // A name without an extension: its default directory cannot be c, which is the archive itself,
    // so c_out is expected below.
    fs.files["c"] = pickArchive();
    fs.directories.insert("sub");

    const Output check = spritearc({"check", "a.arc", "sub/b.arc", "c"}, fs);
    EXPECT_EQ(check.status, 3);
    // One line for each archive, broken or not.
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 3);

    const Output list = spritearc({"list", "--json", "a.arc", "sub/b.arc", "gone.arc", "c"}, fs);
    EXPECT_EQ(list.status, 3);
    const json doc = json::parse(list.out);
    const json& docs = doc["archives"];
    // The documents follow the order of the arguments, and the missing archive keeps its place
    // with a null size.
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[0]["entries"].size(), 6u);
    EXPECT_EQ(docs[1]["archive"], "sub/b.arc");
    // The entry before the break is still listed, beside the error.
    EXPECT_EQ(docs[1]["entries"].size(), 1u);
    EXPECT_FALSE(docs[1]["error"].is_null());
    EXPECT_EQ(docs[2]["archive"], "gone.arc");
    EXPECT_TRUE(docs[2]["size"].is_null());
    EXPECT_EQ(docs[3]["archive"], "c");
    EXPECT_EQ(list.err.rfind("spritearc: gone.arc: ", 0), 0u) << list.err;

    // Default directories beside each archive.
    Output u = spritearc({"unpack", "-q", "a.arc", "sub/b.arc", "c"}, fs);
    EXPECT_EQ(u.status, 3);
    // The message for the broken archive is what check prints for it, newline included, behind the
    // program's name.
    EXPECT_EQ(u.err, "spritearc: " + spritearc({"check", "sub/b.arc"}, fs).out);
    EXPECT_EQ(fs.files.count("a/HERO.png"), 1u);
    EXPECT_EQ(fs.files.count("sub/b/OK.png"), 1u);
    EXPECT_EQ(fs.files.count("sub/b/manifest.json"), 1u);
    EXPECT_EQ(fs.files.count("c_out/HERO.png"), 1u);

    // --into DIR: one sub-directory each, named as the default.
    u = spritearc({"unpack", "--into", "out", "--select", "TILE*", "a.arc", "sub/b.arc", "c"}, fs);
    // Nothing in sub/b.arc matches TILE*, yet its break still sets the status, and its manifest is
    // written.
    EXPECT_EQ(u.status, 3);
    EXPECT_EQ(fs.files.count("out/a/TILE.png"), 1u);
    EXPECT_EQ(fs.files.count("out/a/HERO.png"), 0u);
    // The directory under --into takes the archive's name without its path: sub/b.arc goes to
    // out/b.
    EXPECT_EQ(fs.files.count("out/b/manifest.json"), 1u);
    EXPECT_EQ(fs.files.count("out/c_out/TILE.png"), 1u);

    // Whatever the glob matched: --into gives DIR/NAME for one archive too,
    // -o the directory itself, for one archive only.
    u = spritearc({"unpack", "--into", "one", "a.arc"}, fs);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(fs.files.count("one/a/HERO.png"), 1u);
    u = spritearc({"unpack", "-o", "solo", "a.arc"}, fs);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(fs.files.count("solo/HERO.png"), 1u);
    size_t before = fs.files.size();
    u = spritearc({"unpack", "-o", "out2", "a.arc", "c"}, fs);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.err, "spritearc: -o names the directory of one archive; give --into DIR to "
                     "unpack each of several into DIR/NAME\n");
    // An unchanged file count shows that the command was refused before anything was unpacked.
    EXPECT_EQ(fs.files.size(), before);
    EXPECT_EQ(spritearc({"unpack", "-o", "x", "--into", "y", "a.arc"}, fs).status, 2);

    // Two archives that would share a directory: nothing is done.
    fs.files["sub/a.arc"] = pickArchive();
    // Counted again after sub/a.arc is added, so that the check below sees just what the command
    // writes.
    before = fs.files.size();
    u = spritearc({"unpack", "--into", "two", "a.arc", "sub/a.arc"}, fs);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.err, "spritearc: a.arc and sub/a.arc would both unpack into " +
                         nativeSeparators("two/a") + "; unpack each with its own -o\n");
    EXPECT_EQ(fs.files.size(), before);
}

} // namespace
} // namespace s2b
