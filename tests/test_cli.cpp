// The installed-style binary on the real file system: statuses that depend
// on the file system, and the outputs as image software reads them (the file
// layer's own tests are in test_files_sprite2bmp.cpp).
#include "archive_builder.hpp"
#include "cli_fixture.hpp"
#include "filesys.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace s2b {
namespace {

using namespace s2b::testing;

std::string colourOf(int c) {
    const int r = c >> 3, g = (c & 7) << 3, b = 31 - (c >> 3);
    std::ostringstream s;
    s << '(' << 8 * r + r / 4 << ',' << 4 * g + g / 16 << ',' << 8 * b + b / 4 << ')';
    return s.str();
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

TEST_F(Cli, SilentRunAndStatuses) {
    write("sprites.arc", sampleArchive());
    EXPECT_EQ(tool(quoted("sprites.arc")), 0);
    EXPECT_TRUE(fs::is_regular_file(path("sprites/HERO.BMP")));
    EXPECT_TRUE(fs::is_regular_file(path("sprites/HERO.MASK.BMP")));
    EXPECT_TRUE(fs::is_regular_file(path("sprites/TILE.BMP")));
    EXPECT_EQ(fs::file_size(path("stdout")), 0u);
    EXPECT_EQ(tool("-o:" + quoted("again") + " " + quoted("sprites.arc")), 1);
    EXPECT_EQ(read("again/HERO.BMP"), read("sprites/HERO.BMP"));

    EXPECT_EQ(tool(""), 2);
    EXPECT_EQ(tool(quoted("missing.arc")), 2);
    EXPECT_FALSE(fs::exists(path("missing")));
    fs::create_directory(path("folder.arc"));
    EXPECT_EQ(tool(quoted("folder.arc")), 2);
    EXPECT_FALSE(fs::exists(path("folder")));
    ASSERT_EQ(mkfifo(path("pipe.arc").c_str(), 0600), 0);
    EXPECT_EQ(tool(quoted("pipe.arc")), 2); // never blocks on the open

    Bytes cut = sampleArchive();
    cut.resize(cut.size() - 4);
    write("cut.arc", cut);
    EXPECT_EQ(tool(quoted("cut.arc")), 3);
    EXPECT_EQ(read("cut/HERO.BMP"), read("sprites/HERO.BMP"));
    EXPECT_FALSE(fs::exists(path("cut/TILE.BMP")));
    EXPECT_EQ(fs::file_size(path("stdout")), 0u);

    // A file that is no archive leaves no empty directory behind.
    write("README.md", {'#', ' ', 'h', 'i', '\n'});
    write("notes", {'h', 'i', '\n'});
    EXPECT_EQ(tool(quoted("README.md")), 3);
    EXPECT_EQ(tool(quoted("notes")), 3);
    EXPECT_FALSE(fs::exists(path("README")));
    EXPECT_FALSE(fs::exists(path("notes_out")));
}

TEST_F(Cli, OutputsThatCannotBeWritten) {
    write("sprites.arc", sampleArchive());
    // A directory stands at one output path: the others are written.
    fs::create_directories(path("sprites/HERO.BMP"));
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    EXPECT_TRUE(fs::is_directory(path("sprites/HERO.BMP")));
    EXPECT_EQ(read("sprites/HERO.MASK.BMP").size(), 1086u);
    EXPECT_EQ(read("sprites/TILE.BMP").size(), 1086u);
    // The output directory cannot be made.
    EXPECT_EQ(tool("-o:" + quoted("no/such/dir") + " " + quoted("sprites.arc")), 4);
    write("plain", {1, 2, 3});
    EXPECT_EQ(tool("-o:" + quoted("plain") + " " + quoted("sprites.arc")), 4);
    EXPECT_EQ(read("plain"), (Bytes{1, 2, 3}));
    // A directory that cannot be written (root writes anyway: skip there).
    if (geteuid() != 0) {
        fs::create_directory(path("locked"));
        fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(tool("-o:" + quoted("locked") + " " + quoted("sprites.arc")), 4);
        EXPECT_TRUE(fs::is_empty(path("locked")));
    }
}

TEST_F(Cli, UnselectedOutputsAreLeftAlone) {
    write("sprites.arc", sampleArchive());
    fs::create_directory(path("sprites"));
    write("sprites/HERO.BMP", {'o', 'l', 'd'});
    EXPECT_EQ(tool("-f:4 " + quoted("sprites.arc")), 1);
    EXPECT_EQ(read("sprites/HERO.BMP"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(read("sprites/HERO.MASK.BMP").size(), 1086u);
    EXPECT_FALSE(fs::exists(path("sprites/TILE.BMP")));
}

// ImageMagick reads the files as a user's image software would: BMP3 is its
// name for a BMP with the 40-byte information header. Without ImageMagick the
// test skips itself on a developer's machine, but fails in CI (CI set, as CI
// services set it, to anything but empty, 0 or false).
TEST_F(Cli, ImageSoftwareReadsPictureAndMask) {
    if (std::system("identify -version >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        const bool inCi =
            ci != nullptr && *ci != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
        ASSERT_FALSE(inCi) << "ImageMagick is not installed, and CI=" << ci
                           << " needs this test to run";
        GTEST_SKIP() << "ImageMagick is not installed";
    }
    write("sprites.arc", sampleArchive());
    ASSERT_EQ(tool(quoted("sprites.arc")), 0);
    const auto describe = [&](const std::string& name) {
        return capture("identify -format '%w %h %z %[type] %m' " + quoted(name));
    };
    const auto pixels = [&](const std::string& name) {
        // One line per pixel, top row first: "x,y: (r,g,b) ...".
        std::istringstream lines(capture("convert " + quoted(name) + " txt:-"));
        std::string line, out;
        std::getline(lines, line); // header
        while (std::getline(lines, line)) {
            const size_t open = line.find('('), close = line.find(')');
            out +=
                line.substr(0, line.find(':')) + " " + line.substr(open, close - open + 1) + "\n";
        }
        return out;
    };
    const auto colormap = [&](const std::string& name) {
        return capture("identify -verbose " + quoted(name) + " | grep -c 'Colormap entries: 256'");
    };

    EXPECT_EQ(describe("sprites/HERO.BMP"), "3 2 8 Palette BMP3");
    EXPECT_EQ(colormap("sprites/HERO.BMP"), "1\n");
    // Top row: transparent (index 255), then 0x10, 0x11; bottom row: 0x20..0x22.
    EXPECT_EQ(pixels("sprites/HERO.BMP"), "0,0 " + colourOf(255) + "\n1,0 " + colourOf(0x10) +
                                              "\n2,0 " + colourOf(0x11) + "\n0,1 " +
                                              colourOf(0x20) + "\n1,1 " + colourOf(0x21) +
                                              "\n2,1 " + colourOf(0x22) + "\n");
    EXPECT_EQ(describe("sprites/HERO.MASK.BMP").substr(0, 6), "3 2 8 ");
    EXPECT_EQ(pixels("sprites/HERO.MASK.BMP"), "0,0 (0,0,0)\n1,0 (255,255,255)\n2,0 (255,255,255)\n"
                                               "0,1 (128,128,128)\n1,1 (128,128,128)\n"
                                               "2,1 (255,255,255)\n");
    EXPECT_EQ(describe("sprites/TILE.BMP"), "5 1 8 Palette BMP3");
    EXPECT_EQ(pixels("sprites/TILE.BMP"), "0,0 " + colourOf(1) + "\n1,0 " + colourOf(2) + "\n2,0 " +
                                              colourOf(3) + "\n3,0 " + colourOf(4) + "\n4,0 " +
                                              colourOf(5) + "\n");
}

// Large outputs go through the real file layer in blocks and, for bitmaps,
// in spans of many rows, with their space set aside first: every file the
// tool writes is the same as the run on the in-memory file system makes,
// and holds no more space than its bytes need.
TEST_F(Cli, LargeOutputsMatchTheInMemoryRun) {
    std::mt19937 rnd(7);
    auto pixels = [&rnd](size_t n) {
        Bytes b(n);
        for (uint8_t& p : b) {
            p = static_cast<uint8_t>(rnd());
        }
        return b;
    };
    BitmapEntry tall;
    tall.name = nameField("TALL.IMG");
    tall.width = 1501; // 3 bytes of padding
    tall.height = 1700;
    tall.pixels = pixels(size_t{tall.width} * tall.height);
    RleEntry wide;
    wide.name = nameField("WIDE.RLE");
    wide.width = 3001;
    wide.height = 400;
    for (int y = 0; y < wide.height; ++y) {
        wide.rows.push_back(concat(
            {transparent(255), opaque(pixels(253)), half(pixels(255)), transparent(y % 255)}));
    }
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = {tall, wide};
    const Bytes archive = build(a);
    write("big.arc", archive);
    ASSERT_EQ(tool(quoted("big.arc")), 0);

    MemoryFileSystem memory;
    memory.files["big.arc"] = archive;
    ASSERT_EQ(exitStatus(run({"sprite2bmp", "big.arc"}, memory)), 0);
    ASSERT_EQ(memory.files.size(), 4u);
    for (const auto& [name, bytes] : memory.files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read(name) == bytes);
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, bytes.size() + 65536);
    }

    // Again over large files of other bytes: each is replaced whole, and
    // the old one, held open here, keeps its bytes and loses its name.
    const Bytes junk(size_t{2} << 20, 'x');
    std::map<std::string, int> held;
    for (const auto& [name, bytes] : memory.files) {
        if (name != "big.arc") {
            write(name, junk);
            held[name] = open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held[name], 0);
        }
    }
    ASSERT_EQ(tool(quoted("big.arc")), 0);
    for (const auto& [name, fd] : held) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read(name) == memory.files[name]);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        Bytes old(junk.size() + 1);
        EXPECT_EQ(pread(fd, old.data(), old.size(), 0), static_cast<ssize_t>(junk.size()));
        old.pop_back();
        EXPECT_TRUE(old == junk);
        close(fd);
    }
}

} // namespace
} // namespace s2b
