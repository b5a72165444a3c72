// What the commands write and what they say about it: no input of a command
// is written over, the manifest of an unpack is placed whole or not at all
// and says which files unpack could not write, the output directory is
// checked before any work, a selection that takes nothing is said, and
// option values are read as typed.
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "spritearc_run.hpp"
#include "unpacked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace s2b {
namespace {

using namespace s2b::testing;
using Output = SpritearcOutput;

// HERO (RLE), PAL000 (a bitmap whose picture unpack names PAL000.png) and
// B (a bitmap), over two palettes.
Bytes threeEntries() {
    Archive a;
    a.palettes.resize(2);
    a.entries = {rleOf("HERO.RLE", 2, {opaque({1, 2}), half({3, 4})}),
                 bitmapOf("PAL000.IMG", 2, 2, {1, 2, 3, 4}), bitmapOf("B.IMG", 3, 1, {5, 6, 7}, 1)};
    return build(a);
}

// An archive in in.arc, unpacked into d.
MemoryFileSystem unpackedThree() {
    MemoryFileSystem fs;
    fs.files["in.arc"] = threeEntries();
    const Output o = spritearc({"unpack", "-q", "-o", "d", "in.arc"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    return fs;
}

Manifest manifestIn(const MemoryFileSystem& fs, const std::string& dir) {
    const Bytes& text = fs.files.at(joinPath(dir, "manifest.json"));
    return parseManifest(std::string(text.begin(), text.end()));
}

// No input is written over --------------------------------------------------

struct KeptCase {
    const char* name;
    std::vector<std::string> args;
    std::string kept; // the input whose bytes must stay
    int status;
    std::string says; // the whole message, paths with '/'
};

class InputsNeverWritten : public ::testing::TestWithParam<KeptCase> {};

TEST_P(InputsNeverWritten, NoOutputReplacesAnInput) {
    const KeptCase& c = GetParam();
    MemoryFileSystem fs = unpackedThree();
    // A second archive where the first one's picture of HERO goes.
    fs.files["out/in/HERO.png"] = fs.files.at("in.arc");
    fs.directories.insert("out");
    fs.directories.insert("out/in");
    const Bytes before = fs.files.at(c.kept);
    const Output o = spritearc(c.args, fs);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(withSlashes(o.err), "spritearc: " + c.says + "\n");
    EXPECT_EQ(fs.files.at(c.kept), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputsNeverWritten,
    ::testing::Values(
        KeptCase{"PackOverItsManifest",
                 {"pack", "--force", "-o", "d/manifest.json", "d"},
                 "d/manifest.json",
                 2,
                 "d/manifest.json: is d/manifest.json, which this pack reads and never "
                 "replaces; give -o another path"},
        KeptCase{"PackOverAPicture",
                 {"pack", "-q", "--force", "-o", "d/B.png", "d"},
                 "d/B.png",
                 2,
                 "d/B.png: is d/B.png, which this pack reads and never replaces; give -o "
                 "another path"},
        KeptCase{"PalettesOverAnEntrysPicture",
                 {"palettes", "-o", "d", "in.arc"},
                 "d/PAL000.png",
                 2,
                 "d/PAL000.png: is entry 1 \"PAL000.IMG\"'s picture in d, which this command "
                 "never replaces; give -o another place"},
        KeptCase{"SheetMapOverTheManifest",
                 {"sheet", "-o", "d/manifest.png", "in.arc"},
                 "d/manifest.json",
                 2,
                 "d/manifest.json: is the manifest of an unpack in d, which this command never "
                 "replaces; give -o another place"},
        KeptCase{"UnpackOverALaterArchive",
                 {"unpack", "-q", "--into", "out", "in.arc", "out/in/HERO.png"},
                 "out/in/HERO.png",
                 4,
                 "out/in/HERO.png: is the archive out/in/HERO.png, which this unpack reads "
                 "and never replaces"},
        KeptCase{"GalleryOverALaterArchive",
                 {"gallery", "-o", "out", "in.arc", "out/in/HERO.png"},
                 "out/in/HERO.png",
                 4,
                 "out/in/HERO.png: is the archive out/in/HERO.png, which this unpack reads "
                 "and never replaces"}),
    [](const ::testing::TestParamInfo<KeptCase>& p) { return std::string(p.param.name); });

// The palette files of an unpack with --palettes may hold edits.
TEST(InputsNeverWritten, PalettesOverAnUnpacksPaletteFiles) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = threeEntries();
    ASSERT_EQ(spritearc({"unpack", "-q", "--palettes", "-o", "e", "in.arc"}, fs).status, 0);
    fs.files["e/PAL000.gpl"].push_back('\n'); // an edit
    const Bytes edited = fs.files.at("e/PAL000.gpl");
    const Output o = spritearc({"palettes", "--format", "gpl", "-o", "e", "in.arc"}, fs);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, nativeSeparators("spritearc: e/PAL000.gpl: is the gpl file of palette 0 in "
                                      "e, which this command never replaces; give -o another "
                                      "place\n"));
    EXPECT_EQ(fs.files.at("e/PAL000.gpl"), edited);
    // Elsewhere, the same files are written.
    EXPECT_EQ(spritearc({"palettes", "-o", "p", "in.arc"}, fs).status, 0);
    EXPECT_EQ(fs.files.count("p/PAL001.png"), 1u);
    // Nor does pack's archive replace a palette file it reads.
    fs.files.at("e/PAL000.gpl") = fs.files.at("p/PAL000.gpl");
    const Bytes gpl = fs.files.at("e/PAL000.gpl");
    const Output p = spritearc({"pack", "--force", "-o", "e/PAL000.gpl", "e"}, fs);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, nativeSeparators("spritearc: e/PAL000.gpl: is e/PAL000.gpl, which this pack "
                                      "reads and never replaces; give -o another path\n"));
    EXPECT_EQ(fs.files.at("e/PAL000.gpl"), gpl);
}

// An unpack that could not write every file ------------------------------------

TEST(FailedUnpack, ItsManifestListsWhatIsNotOnDiskAndPackRefusesIt) {
    MemoryFileSystem fs = unpackedThree();
    fs.files["d/B.png"] = {1, 2, 3}; // an older picture of B
    fs.failCreate.insert("d/B.png");
    Output o = spritearc({"unpack", "-q", "--force", "-o", "d", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, nativeSeparators("spritearc: d/B.png: cannot be written\n"));
    EXPECT_EQ(manifestIn(fs, "d").unwritten, std::vector<std::string>{"B.png"});
    o = spritearc({"pack", "-o", "x.arc", "d"}, fs);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, nativeSeparators("spritearc: d/manifest.json: unpack could not write B.png, "
                                      "which it names: the files there are not this manifest's; "
                                      "unpack again\n"));
    EXPECT_EQ(fs.files.count("x.arc"), 0u);

    // A palette file: named, and listed.
    fs.failCreate = {"d/PAL001.act"};
    o = spritearc({"unpack", "-q", "--force", "--palettes", "-o", "d", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    const Manifest m = manifestIn(fs, "d");
    EXPECT_EQ(m.unwritten, std::vector<std::string>{"PAL001.act"});
    ASSERT_EQ(m.palettes.size(), 2u);
    EXPECT_EQ(m.palettes[1].files.size(), 4u);
    EXPECT_EQ(spritearc({"pack", "-o", "x.arc", "d"}, fs).status, 3);

    // Once every file is written, the list is gone and pack takes it.
    fs.failCreate.clear();
    ASSERT_EQ(spritearc({"unpack", "-q", "--force", "--palettes", "-o", "d", "in.arc"}, fs).status,
              0);
    EXPECT_TRUE(manifestIn(fs, "d").unwritten.empty());
    EXPECT_EQ(spritearc({"pack", "-o", "x.arc", "d"}, fs).status, 0);
}

// A manifest of many entries goes to its file in several writes: read back,
// it is the whole text, and made again when a file could not be written.
// Where the disk fills up while it is written, the earlier one stays.
TEST(FailedUnpack, AManifestInManyWritesIsWholeOrNotPlaced) {
    Archive a;
    a.palettes.resize(1);
    a.entries.resize(1500, bitmapOf("", 1, 300, Bytes(300, 7)));
    for (size_t i = 0; i < a.entries.size(); ++i) {
        std::get<BitmapEntry>(a.entries[i]).name = nameField("B" + std::to_string(i));
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    ASSERT_EQ(spritearc({"unpack", "-q", "-o", "d", "in.arc"}, fs).status, 0);
    const Bytes whole = fs.files.at("d/manifest.json");
    ASSERT_GT(whole.size(), size_t{2} << 20); // several of unpack's writes
    const std::string text(whole.begin(), whole.end());
    EXPECT_EQ(manifestText(parseManifest(text)), text);

    fs.failCreate.insert("d/B1234.png");
    EXPECT_EQ(spritearc({"unpack", "-q", "--force", "-o", "d", "in.arc"}, fs).status, 4);
    Manifest m = manifestIn(fs, "d");
    EXPECT_EQ(m.unwritten, std::vector<std::string>{"B1234.png"});
    m.unwritten.clear();
    EXPECT_EQ(manifestText(m), text);
    fs.failCreate.clear();

    // Room for the images and half the manifest: it is never placed.
    const Bytes earlier = fs.files.at("d/manifest.json");
    uint64_t images = 0;
    for (const auto& [path, bytes] : fs.files) {
        images += path.rfind("d/B", 0) == 0 ? bytes.size() : 0;
    }
    fs.spaceLeft = images + whole.size() / 2;
    const Output o = spritearc({"unpack", "-q", "--force", "-o", "d", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    const std::string last = "spritearc: " + nativeSeparators("d/manifest.json") +
                             ": cannot be written: No space left on device\n";
    ASSERT_GE(o.err.size(), last.size());
    EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last);
    EXPECT_EQ(fs.files.at("d/manifest.json"), earlier);
}

// The output directory, checked before any work ----------------------------------

struct DirectoryCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(MemoryFileSystem&)> spoil;
    std::string says; // paths with '/'
};

class OutputDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(OutputDirectory, OneLineWithTheReasonAndNothingWritten) {
    const DirectoryCase& c = GetParam();
    MemoryFileSystem fs;
    fs.files["in.arc"] = threeEntries();
    fs.files["plain"] = {1};
    fs.directories.insert("out");
    c.spoil(fs);
    const Output o = spritearc(c.args, fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(withSlashes(o.err), "spritearc: " + c.says + "\n");
    EXPECT_EQ(fs.files.size(), 2u); // in.arc and plain
}

void nothing(MemoryFileSystem&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputDirectory,
    ::testing::Values(
        DirectoryCase{"UnpackNoDirectory",
                      {"unpack", "-o", "plain/x", "in.arc"},
                      nothing,
                      "plain/x: No such file or directory"},
        DirectoryCase{
            "UnpackAFile", {"unpack", "-o", "plain", "in.arc"}, nothing, "plain: Not a directory"},
        DirectoryCase{"UnpackTakesNoFiles",
                      {"unpack", "--palettes", "-o", "out", "in.arc"},
                      [](MemoryFileSystem& fs) { fs.failCreate.insert("out/manifest.json"); },
                      "out/manifest.json: cannot be written"},
        DirectoryCase{"ManyArchivesEachOnce",
                      {"unpack", "--into", "plain", "in.arc"},
                      nothing,
                      "plain/in: No such file or directory"},
        DirectoryCase{"PalettesNoDirectory",
                      {"palettes", "-o", "plain/x", "in.arc"},
                      nothing,
                      "plain/x: No such file or directory"},
        DirectoryCase{"SheetNoDirectory",
                      {"sheet", "-o", "plain/x/s.png", "in.arc"},
                      nothing,
                      "plain/x: No such file or directory"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& p) { return std::string(p.param.name); });

#ifndef _WIN32
// The system's reason, on the real file system.
TEST(OutputDirectory, TheSystemsReasonOnRealFiles) {
    namespace fsys = std::filesystem;
    const fsys::path dir = fsys::temp_directory_path() / ("s2b-out-" + std::to_string(getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    const Bytes archive = threeEntries();
    std::ofstream((dir / "in.arc").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    std::ofstream((dir / "plain").string()) << "x";
    const std::string out = (dir / "plain" / "x").string();
    const Output o = spritearc({"unpack", "-o", out, (dir / "in.arc").string()}, realFileSystem());
    fsys::remove_all(dir);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: " + out + ": Not a directory\n");
}
#endif

// A selection that takes nothing ---------------------------------------------------

class NoMatch : public ::testing::TestWithParam<std::string> {};

TEST_P(NoMatch, IsSaidWithStatus1AndWritesNothing) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = threeEntries();
    const Output o = spritearc({GetParam(), "--select", "hero walk", "in.arc"}, fs);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "spritearc: in.arc: no entry matches the selection (--select, --kind, --index)\n");
    EXPECT_EQ(fs.files.size(), 1u);
    EXPECT_TRUE(fs.directories.empty());
    // What does match is no news.
    EXPECT_EQ(spritearc({GetParam(), "--select", "hero*", "in.arc"}, fs).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoMatch, ::testing::Values("list", "unpack", "sheet"),
                         [](const auto& p) { return p.param; });

// Of several archives, as grep of several files: 1 only when none has a
// match; each archive without one is named all the same.
TEST(NoMatch, OfSeveralArchivesOnlyWhenNoneHasOne) {
    Archive tiles;
    tiles.palettes.resize(1);
    tiles.entries = {bitmapOf("TILE.IMG", 1, 1, {0})};
    for (const std::string command : {"list", "unpack"}) {
        SCOPED_TRACE(command);
        MemoryFileSystem fs;
        fs.files["in.arc"] = threeEntries();
        fs.files["tiles.arc"] = build(tiles);
        const std::string says =
            "spritearc: tiles.arc: no entry matches the selection (--select, --kind, --index)\n";
        Output o = spritearc({command, "--select", "hero*", "in.arc", "tiles.arc"}, fs);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, says);
        EXPECT_EQ(fs.files.count("tiles/manifest.json"), 0u);
        o = spritearc({command, "--select", "x*", "in.arc", "tiles.arc"}, fs);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
    }
}

// Option values as typed ---------------------------------------------------------

struct OptionCase {
    std::vector<std::string> args; // in.arc is there
    int status;
    std::string err; // its first line; empty: none
};

class OptionValues : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionValues, AreReadAsGnuToolsReadThem) {
    const OptionCase& c = GetParam();
    MemoryFileSystem fs;
    fs.files["in.arc"] = threeEntries();
    const Output o = spritearc(c.args, fs);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.err);
}

std::string optionCaseName(const ::testing::TestParamInfo<OptionCase>& p) {
    std::string line;
    for (const std::string& a : p.param.args) {
        line += a + " ";
    }
    return caseName(line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionValues,
    ::testing::Values(
        // Choices in any letter case.
        OptionCase{{"list", "--kind", "Bitmap", "in.arc"}, 0, ""},
        OptionCase{{"sheet", "--json-style", "ARRAY", "in.arc"}, 0, ""},
        OptionCase{{"palettes", "--format", "GPL,Png", "in.arc"}, 0, ""},
        OptionCase{{"list", "--kind", "Sprite", "in.arc"},
                   2,
                   "spritearc: --kind: invalid value 'Sprite' (one of rle, bitmap)"},
        // Numbers.
        OptionCase{{"unpack", "-j", "abc", "in.arc"},
                   2,
                   "spritearc: --jobs: invalid value 'abc' (not a whole number)"},
        OptionCase{{"sheet", "--padding", "-1", "in.arc"},
                   2,
                   "spritearc: --padding: invalid value '-1' (0 to 1024)"},
        // A flag takes no value.
        OptionCase{{"check", "--json=maybe", "in.arc"},
                   2,
                   "spritearc: option '--json' doesn't allow an argument"},
        // Unambiguous prefixes of long options, as getopt takes them.
        OptionCase{{"list", "--jso", "--k=rle", "in.arc"}, 0, ""},
        OptionCase{{"unpack", "--qu", "--pal", "--int", "x", "in.arc"}, 0, ""},
        OptionCase{{"--vers"}, 0, ""},
        OptionCase{{"unpack", "--in", "x", "in.arc"},
                   2,
                   "spritearc: option '--in' is ambiguous; possibilities: '--into' '--index'"},
        OptionCase{{"check", "--jsonx", "in.arc"}, 2, "spritearc: unrecognized option '--jsonx'"},
        // After "--", no option at all.
        OptionCase{{"list", "--", "--js"}, 2, "spritearc: --js: No such file or directory"}),
    optionCaseName);

// pack's status line and names ------------------------------------------------------

TEST(PackMessages, OneStatusLineThatSaysWhatItCounts) {
    Unpacked u = unpackInMemory(threeEntries());
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(
        spritearcMain({"spritearc", "pack", "-o", "x.arc", "d"}, out, err, u.fs, Terminal::Escapes),
        0);
    const std::string shown = err.str();
    // Each drawing says what it counts: the files read, then the entries
    // packed; the MB are those read.
    size_t drawings = 0;
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        const std::string line = shown.substr(at + 1, shown.find('\x1b', at) - at - 1);
        if (!line.empty()) {
            ++drawings;
            EXPECT_TRUE(line.find(" entries read, ") != std::string::npos ||
                        line.find(" entries packed, ") != std::string::npos)
                << line;
        }
    }
    EXPECT_GT(drawings, 0u);
    EXPECT_NE(shown.find("/3 entries read, "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MB read, "), std::string::npos) << shown;
}

TEST(PackMessages, NamesAsGivenControlBytesEscaped) {
    Unpacked u = unpackInMemory(threeEntries());
    const std::string name = "caf\xE9\x01.arc";
    u.fs.failCreate.insert(name);
    const Output o = spritearc({"pack", "-o", name, "d"}, u.fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: caf\xE9\\x01.arc: could not be written; nothing was put in its "
                     "place\n");
}

} // namespace
} // namespace s2b
