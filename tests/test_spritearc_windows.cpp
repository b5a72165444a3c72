// spritearc on the Windows file system: unpack's names (devices, case,
// the system code page) as files on disk, a second unpack over the first,
// pack's archive put in place beside its path, never at a device, and the
// temporaries of runs ended by force deleted by the next run.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "filesys.hpp"
#include "in_flight.hpp"
#include "palette_files.hpp"
#include "png.hpp"
#include "windows_dir.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class SpritearcWindows : public WindowsDirTest {
  protected:
    // The names in a directory as the system holds them (UTF-16), sorted:
    // a temporary file left behind would show here.
    std::vector<std::wstring> list(const std::string& name) const {
        std::vector<std::wstring> names;
        const std::filesystem::path where(path(name));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(where, ec)) {
            names.push_back(e.path().filename().wstring());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // spritearc in this process, on the real file system.
    Outcome spritearc(std::vector<std::string> args) const {
        args.insert(args.begin(), "spritearc");
        std::ostringstream out;
        std::ostringstream err;
        Outcome r;
        r.status = spritearcMain(args, out, err, realFileSystem());
        r.out = out.str();
        r.err = err.str();
        return r;
    }
};

RleEntry sprite(const std::string& name) {
    return rleOf(name, 2, {concat({transparent(1), opaque({7})}), opaque({8, 9})});
}

BitmapEntry tile(const std::string& name) {
    return bitmapOf(name, 2, 1, {1, 2});
}

Bytes archiveOf(std::vector<Entry> entries) {
    Archive a;
    a.palettes.resize(1);
    a.entries = std::move(entries);
    return build(a);
}

// Device names get their '_' and become files; names equal but for case get
// "~2"; a Latin-1 letter (0xC9, E with acute) is the same letter in the
// file's name on disk. A second unpack replaces every file and leaves no
// temporary one; pack --base gives the archive back.
TEST_F(SpritearcWindows, UnpackAndPackOnTheFileSystem) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the names are checked in code page 1252; this system has " << GetACP();
    }
    const Bytes archive = archiveOf({sprite("CON.RLE"), tile("aux.IMG"), sprite("LPT1.RLE"),
                                     tile("CAF\xC9.IMG"), sprite("HERO.RLE"), sprite("hero.RLE")});
    write("sprites.arc", archive);
    const std::vector<std::wstring> expected = {
        L"CAF\u00C9.png",   L"CON_.mask.png",  L"CON_.png",     L"HERO.mask.png",
        L"HERO.png",        L"LPT1_.mask.png", L"LPT1_.png",    L"aux_.png",
        L"hero~2.mask.png", L"hero~2.png",     L"manifest.json"};
    for (int run = 0; run < 2; ++run) {
        // The second replaces the first: that takes --force.
        std::vector<std::string> args = {"unpack", "--quiet", "-o", path("out")};
        if (run > 0) {
            args.push_back("--force");
        }
        args.push_back(path("sprites.arc"));
        const Outcome u = spritearc(args);
        EXPECT_EQ(u.status, 0) << u.err;
        std::vector<std::wstring> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(list("out"), sorted) << "run " << run;
    }

    const Outcome p =
        spritearc({"pack", "--base", path("sprites.arc"), "-o", path("again.arc"), path("out")});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read("again.arc"), archive);

    // An archive stands there: only --force replaces it, in place.
    write("again.arc", {'o', 'l', 'd'});
    EXPECT_NE(spritearc({"pack", "-o", path("again.arc"), path("out")}).status, 0);
    EXPECT_EQ(read("again.arc"), (Bytes{'o', 'l', 'd'}));
    const Outcome forced = spritearc(
        {"pack", "--force", "--base", path("sprites.arc"), "-o", path("again.arc"), path("out")});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read("again.arc"), archive);
    EXPECT_EQ(list(""), (std::vector<std::wstring>{L"again.arc", L"out", L"sprites.arc"}));
}

// A device name as pack's output, with or without an extension: the device
// is never written to and nothing is created.
TEST_F(SpritearcWindows, PackNeverWritesToADevice) {
    write("sprites.arc", archiveOf({sprite("HERO.RLE")}));
    ASSERT_EQ(spritearc({"unpack", "--quiet", "-o", path("out"), path("sprites.arc")}).status, 0);
    for (const char* device : {"NUL", "nul.arc", "CON.arc", "COM1.arc"}) {
        const Outcome r = spritearc({"pack", "--force", "-o", path(device), path("out")});
        EXPECT_EQ(r.status, 4) << device << ": " << r.err;
    }
    EXPECT_EQ(list(""), (std::vector<std::wstring>{L"out", L"sprites.arc"}));
}

// A run ended by force (Task Manager) leaves the temporary it was writing;
// the next run that writes the same file deletes it, whatever the case of
// its letters, both in its output directory and beside an output elsewhere.
// A temporary that a live run holds open stays until it is closed, and so
// do the temporaries of other names and a file of the user's that merely
// looks like one.
TEST_F(SpritearcWindows, TemporariesOfRunsEndedByForceGoUnlessHeldOpen) {
    write("sprites.arc", archiveOf({sprite("HERO.RLE")}));
    ASSERT_EQ(spritearc({"unpack", "--quiet", "-o", path("out"), path("sprites.arc")}).status, 0);
    ASSERT_TRUE(CreateDirectoryA(path("packed").c_str(), nullptr));
    const struct {
        const char* what;
        std::string output, otherCase, otherName;
        std::vector<std::string> args;
    } cases[] = {
        {"unpack into its output directory",
         "out\\HERO.png",
         "out\\hero.PNG",
         "out\\GHOST.png",
         {"unpack", "--quiet", "--force", "-o", path("out"), path("sprites.arc")}},
        {"pack beside its archive",
         "packed\\new.arc",
         "packed\\NEW.ARC",
         "packed\\old.arc",
         {"pack", "--force", "-o", path("packed\\new.arc"), path("out")}},
    };
    const auto exists = [](const std::string& p) {
        return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string abandoned, abandonedOtherCase, otherName, held;
        tempNameBeside(path(c.output), "\\", 1, abandoned);
        tempNameBeside(path(c.otherCase), "\\", 2, abandonedOtherCase);
        tempNameBeside(path(c.otherName), "\\", 3, otherName);
        tempNameBeside(path(c.output), "\\", 4, held);
        const std::string usersHidden =
            abandoned.substr(0, abandoned.size() - 6) + "backup"; // ".NAME.backup"
        for (const std::string& p : {abandoned, abandonedOtherCase, otherName, usersHidden}) {
            write(p.substr(dir_.size() + 1), {'o', 'l', 'd'});
        }
        // Open as a writing run holds it: for writing, shared for deletion only.
        const HANDLE h = CreateFileA(held.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Outcome r = spritearc(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(abandoned));
        EXPECT_FALSE(exists(abandonedOtherCase));
        EXPECT_TRUE(exists(held));
        EXPECT_TRUE(exists(otherName));
        EXPECT_TRUE(exists(usersHidden));
        // Nor marked for deletion under its writer: it is still there when
        // that lets go of it, and goes with the next run.
        CloseHandle(h);
        EXPECT_TRUE(exists(held));
        r = spritearc(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(held));
        EXPECT_TRUE(exists(otherName));
        EXPECT_TRUE(exists(usersHidden));
    }
}

// The console leaves an archive's '*' and '?' to the program: they name the
// files (never directories) they match, in the order of their names; a
// pattern that matches nothing is named in its error. --select's pattern is
// the option's own.
TEST_F(SpritearcWindows, ArchiveWildcardsAreExpandedByTheProgram) {
    write("b.arc", archiveOf({sprite("HERO.RLE")}));
    write("A.arc", archiveOf({tile("TILE.IMG")}));
    write("c.txt", {'x'});
    ASSERT_TRUE(CreateDirectoryA(path("d.arc").c_str(), nullptr));

    Outcome r = spritearc({"check", path("*.arc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(path("A.arc")), 0u) << r.out;
    EXPECT_NE(r.out.find("\n" + path("b.arc")), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

    r = spritearc({"list", "--select", "*.RLE", path("?.arc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HERO"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TILE"), std::string::npos) << r.out;

    r = spritearc({"check", path("*.none")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(path("*.none")), std::string::npos) << r.out;
}

// A path with letters of the code page (0xE9, e with acute, in 1252) is
// the same letters in every JSON field that holds it, as UTF-8: never a
// replacement character, and no _latin1 flag, which is for POSIX bytes.
TEST_F(SpritearcWindows, JsonPathsAreTheNamesLetters) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the name is checked in code page 1252; this system has " << GetACP();
    }
    write("\xE9t\xE9 sprites.arc", archiveOf({sprite("HERO.RLE"), tile("TILE.IMG")}));
    const std::string archive = path("\xE9t\xE9 sprites.arc");
    const std::string name = "\\\u00e9t\u00e9 sprites.arc";
    const auto endsWith = [](const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    const auto expectPath = [&](const nlohmann::json& object, const std::string& key,
                                const std::string& end) {
        EXPECT_TRUE(endsWith(object.at(key).get<std::string>(), end)) << object.at(key);
        EXPECT_FALSE(object.contains(key + "_latin1"));
    };
    Outcome r = spritearc({"check", "--json", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    expectPath(nlohmann::json::parse(r.out)["archives"][0], "archive", name);
    r = spritearc({"list", "--json", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    expectPath(nlohmann::json::parse(r.out), "archive", name);
    r = spritearc({"unpack", "--quiet", "-o", path("out"), archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes manifest = read("out\\manifest.json");
    expectPath(nlohmann::json::parse(manifest.begin(), manifest.end()), "archive", name);
    r = spritearc({"sheet", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes map = read("\xE9t\xE9 sprites.json");
    const nlohmann::json meta = nlohmann::json::parse(map.begin(), map.end())["meta"];
    EXPECT_EQ(meta["image"], "\u00e9t\u00e9 sprites.png");
    EXPECT_FALSE(meta.contains("image_latin1"));
    EXPECT_FALSE(read("\xE9t\xE9 sprites.png").empty());
}

// pack --new lists the folder through the system: a file name with a
// letter of the code page (0xE9, e with acute, in 1252) is read, and its
// entry named with '_' for the letter; the colours are remapped.
TEST_F(SpritearcWindows, PackNewReadsAFolderWithNamesOfTheCodePage) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the name is checked in code page 1252; this system has " << GetACP();
    }
    ASSERT_TRUE(CreateDirectoryA(path("art").c_str(), nullptr));
    PaletteColours colours{};
    colours[1] = PngColour{255, 255, 255};
    write("bw.gpl", paletteFile(PaletteFormat::Gpl, colours, "bw"));
    write("art\\Caf\xE9.png", encodeRgbaPng(2, 1, {200, 200, 200, 255, 30, 30, 30, 128}, 1).bytes);
    const Outcome r = spritearc({"pack", "--new", "--palette", path("bw.gpl"), path("art")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"CAF_.RLE\": 2 pixels remapped"), std::string::npos) << r.err;
    const Outcome listed = spritearc({"list", path("art.arc")});
    EXPECT_NE(listed.out.find("2 x 1"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("CAF_.RLE"), std::string::npos) << listed.out;
}

} // namespace
} // namespace s2b
