// The installed-style binary on the real file system: statuses that depend
// on the file system, and the outputs as image software reads them.
#include "archive_builder.hpp"
#include "filesys.hpp"
#include "forked_run.hpp"
#include "memory_fs.hpp"
#include "run.hpp"
#include "seams.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace s2b {
namespace {

namespace fs = std::filesystem;
using namespace s2b::testing;

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "s2b-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Let the owner write again where a test took the right away.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the tool with the arguments (already quoted) and returns its exit
    // status, or -1 when it did not exit normally.
    int tool(const std::string& args) const {
        const std::string cmd =
            std::string("'") + SPRITE2BMP_BINARY + "' " + args + " >'" + path("stdout") + "' 2>&1";
        const int raw = std::system(cmd.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }

    fs::path dir_;
};

// Colour c has the fields (c >> 3, (c & 7) << 3, 31 - (c >> 3)): all 256
// colours differ, so a pixel's colour tells its palette index.
Palette distinctPalette() {
    Palette p;
    for (int c = 0; c < 256; ++c) {
        p.colours[c] = rgb565(c >> 3, (c & 7) << 3, 31 - (c >> 3));
    }
    return p;
}

std::string colourOf(int c) {
    const int r = c >> 3, g = (c & 7) << 3, b = 31 - (c >> 3);
    std::ostringstream s;
    s << '(' << 8 * r + r / 4 << ',' << 4 * g + g / 16 << ',' << 8 * b + b / 4 << ')';
    return s.str();
}

Bytes sampleArchive() {
    RleEntry hero;
    hero.name = nameField("HERO.RLE");
    hero.width = 3;
    hero.height = 2;
    hero.rows = {concat({transparent(1), opaque({0x10, 0x11})}),
                 concat({half({0x20, 0x21}), opaque({0x22})})};
    BitmapEntry tile;
    tile.name = nameField("TILE.IMG");
    tile.width = 5;
    tile.height = 1;
    tile.pixels = {1, 2, 3, 4, 5};
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = {hero, tile};
    return build(a);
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

// Hardening ------------------------------------------------------------------

// The names in a directory.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The archive is read with one read: when it stands at one of its own
// output paths, or another name of it does, it stays as it is and that
// output counts as not written, while the other outputs are written.
TEST_F(Cli, TheArchiveIsNeverWrittenOver) {
    const Bytes archive = sampleArchive();
    fs::create_directory(path("x"));
    write("x/HERO.BMP", archive);
    EXPECT_EQ(tool("-o:" + quoted("x") + " " + quoted("x/HERO.BMP")), 4);
    EXPECT_EQ(read("x/HERO.BMP"), archive);
    EXPECT_EQ(read("x/HERO.MASK.BMP").size(), 1086u);
    EXPECT_EQ(read("x/TILE.BMP").size(), 1086u);

    write("y.arc", archive);
    fs::create_directory(path("y"));
    ASSERT_EQ(link(path("y.arc").c_str(), path("y/TILE.BMP").c_str()), 0);
    EXPECT_EQ(tool(quoted("y.arc")), 4);
    EXPECT_EQ(read("y.arc"), archive);
    EXPECT_EQ(read("y/TILE.BMP"), archive);
    EXPECT_EQ(read("y/HERO.BMP").size(), 1086u);
}

// Changes the archive file when the run creates its first output, long
// after the archive was read.
class ChangingArchive final : public FileSystem {
  public:
    ChangingArchive(std::string archive, std::function<void(const std::string&)> change)
        : archive_(std::move(archive)), change_(std::move(change)) {}
    std::unique_ptr<InputFile> openRead(const std::string& p, std::error_code& error) override {
        return realFileSystem().openRead(p, error);
    }
    void makeDirectory(const std::string& p) override { realFileSystem().makeDirectory(p); }
    std::unique_ptr<OutputFile> create(const std::string& p) override {
        if (!changed_) {
            changed_ = true;
            change_(archive_);
        }
        return realFileSystem().create(p);
    }
    void keepIntact(const KeptFiles& ids) override { realFileSystem().keepIntact(ids); }

  private:
    std::string archive_;
    std::function<void(const std::string&)> change_;
    bool changed_ = false;
};

TEST_F(Cli, NothingDoneToTheArchiveAfterTheReadChangesTheRun) {
    // Two pages and a bit, so that a cut inside the last page leaves whole
    // pages before it.
    RleEntry big;
    big.name = nameField("BIG.RLE");
    big.width = 64;
    big.height = 100;
    for (int y = 0; y < big.height; ++y) {
        big.rows.push_back(concat({opaque(Bytes(40, static_cast<uint8_t>(y))), transparent(24)}));
    }
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = {big};
    const Bytes archive = build(a);
    MemoryFileSystem memory;
    memory.files["in.arc"] = archive;
    ASSERT_EQ(exitStatus(run({"sprite2bmp", "in.arc"}, memory)), 0);

    struct Change {
        const char* what;
        std::function<void(const std::string&)> apply;
    };
    const size_t rowByte = archive.size() - 900; // inside the pixel data
    const Change changes[] = {
        {"cut inside its last page",
         [&](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), archive.size() - 10), 0); }},
        {"cut to nothing", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        {"a run code rewritten in place",
         [&](const std::string& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(rowByte));
             f.put(static_cast<char>(0xFD));
         }},
        {"removed", [](const std::string& p) { fs::remove(p); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string arc = path("in.arc");
        write("in.arc", archive);
        fs::remove_all(path("in"));
        ChangingArchive changing(arc, c.apply);
        EXPECT_EQ(exitStatus(run({"sprite2bmp", arc}, changing)), 0);
        EXPECT_TRUE(read("in/BIG.BMP") == memory.files["in/BIG.BMP"]);
        EXPECT_TRUE(read("in/BIG.MASK.BMP") == memory.files["in/BIG.MASK.BMP"]);
    }
}

// A link, a FIFO or a device at an output path is left exactly as it is and
// its output counts as not written; a linked output directory still works.
TEST_F(Cli, LinksAndSpecialFilesAreNeverWrittenThrough) {
    write("sprites.arc", sampleArchive());
    fs::create_directory(path("sprites"));
    write("victim", {'k', 'e', 'e', 'p'});
    fs::create_symlink(path("victim"), path("sprites/HERO.BMP"));
    fs::create_symlink(path("ghost"), path("sprites/HERO.MASK.BMP"));
    ASSERT_EQ(mkfifo(path("sprites/TILE.BMP").c_str(), 0600), 0);
    // timeout ends a run that would wait on the FIFO forever.
    const std::string cmd = "timeout 20 '" + std::string(SPRITE2BMP_BINARY) + "' " +
                            quoted("sprites.arc") + " >/dev/null 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 4);
    EXPECT_EQ(read("victim"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(fs::read_symlink(path("sprites/HERO.BMP")), path("victim"));
    EXPECT_EQ(fs::read_symlink(path("sprites/HERO.MASK.BMP")), path("ghost"));
    EXPECT_FALSE(fs::exists(path("ghost")));
    EXPECT_TRUE(fs::is_fifo(path("sprites/TILE.BMP")));
    EXPECT_EQ(listing(path("sprites")).size(), 3u);
    if (fs::exists("/dev/null")) {
        fs::create_directory(path("dev"));
        fs::create_symlink("/dev/null", path("dev/TILE.BMP"));
        EXPECT_EQ(tool("-o:" + quoted("dev") + " " + quoted("sprites.arc")), 4);
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }

    fs::create_directory(path("real"));
    fs::create_directory_symlink(path("real"), path("linked"));
    EXPECT_EQ(tool("-o:" + quoted("linked") + " " + quoted("sprites.arc")), 1);
    EXPECT_EQ(listing(path("real")),
              (std::set<std::string>{"HERO.BMP", "HERO.MASK.BMP", "TILE.BMP"}));
}

// An archive with one large bitmap between two small entries.
Bytes largeArchive(int width, int height) {
    BitmapEntry large;
    large.name = nameField("LARGE.IMG");
    large.width = static_cast<uint16_t>(width);
    large.height = static_cast<uint16_t>(height);
    large.pixels.resize(size_t{large.width} * large.height);
    for (size_t i = 0; i < large.pixels.size(); ++i) {
        large.pixels[i] = static_cast<uint8_t>(i * 7 / 3);
    }
    BitmapEntry small;
    small.name = nameField("SMALL.IMG");
    small.width = 3;
    small.height = 2;
    small.pixels = {1, 2, 3, 4, 5, 6};
    RleEntry hero;
    hero.name = nameField("HERO.RLE");
    hero.width = 2;
    hero.height = 1;
    hero.rows = {opaque({9, 8})};
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = {hero, large, small};
    return build(a);
}

const std::vector<std::string> kLargeOutputs = {"HERO.BMP", "HERO.MASK.BMP", "LARGE.BMP",
                                                "SMALL.BMP"};

// The archive changed while it is read (here: rewritten with another
// length right after a read, before the layer looks at the file again): it
// is read again, and a file that keeps changing is refused with status 2,
// nothing written. Large enough to be read on several threads.
std::string changingPath;
std::vector<Bytes> versions;
int readsSeen = 0;
int changesLeft = 0;
void changeAfterRead() {
    if (changesLeft > 0) {
        --changesLeft;
        const Bytes& next = versions[static_cast<size_t>(++readsSeen) % versions.size()];
        std::ofstream(changingPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(next.data()), static_cast<long>(next.size()));
    }
}

TEST_F(Cli, AnArchiveChangedWhileItIsReadIsReadAgainOrRefused) {
    versions = {largeArchive(3000, 3000), largeArchive(3000, 2990)};
    changingPath = path("in.arc");
    MemoryFileSystem memory;
    memory.files["in.arc"] = versions[1];
    ASSERT_EQ(exitStatus(run({"sprite2bmp", "in.arc"}, memory)), 0);
    for (const int changes : {1, 3, 100}) {
        SCOPED_TRACE(std::to_string(changes) + " changes");
        write("in.arc", versions[0]);
        fs::remove_all(path("in"));
        readsSeen = 0;
        changesLeft = changes;
        seams::afterArchiveRead = changeAfterRead;
        const int status = exitStatus(run({"sprite2bmp", changingPath}, realFileSystem()));
        seams::afterArchiveRead = nullptr;
        if (changes < 100) {
            EXPECT_EQ(status, 0);
            for (const std::string& name : kLargeOutputs) {
                EXPECT_TRUE(read("in/" + name) == memory.files["in/" + name]) << name;
            }
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_FALSE(fs::exists(path("in"))); // made by the run, and taken back
        }
    }
}

// An output that fails (here: past the file size limit, which no longer
// kills the run) leaves the file that stood at its path as it was; one that
// succeeds replaces it, keeping its permissions, and a second name of the
// old file keeps the old bytes.
TEST_F(Cli, AFailedOutputKeepsTheOldFile) {
    write("big.arc", largeArchive(600, 600));
    fs::create_directory(path("big"));
    const Bytes old = {'o', 'l', 'd'};
    for (const std::string& name : kLargeOutputs) {
        write("big/" + name, old);
    }
    ASSERT_EQ(link(path("big/SMALL.BMP").c_str(), path("other-name").c_str()), 0);
    fs::permissions(path("big/SMALL.BMP"), fs::perms(0640));
    // 64 KiB: the large picture does not fit, the others do.
    const std::string cmd = "ulimit -f 64; '" + std::string(SPRITE2BMP_BINARY) + "' " +
                            quoted("big.arc") + " >/dev/null 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 4);
    EXPECT_EQ(read("big/LARGE.BMP"), old);
    EXPECT_EQ(read("big/SMALL.BMP").size(), 1078u + 8);
    EXPECT_EQ(read("big/HERO.BMP").size(), 1078u + 4);
    EXPECT_EQ(read("other-name"), old);
    EXPECT_EQ(fs::status(path("big/SMALL.BMP")).permissions(), fs::perms(0640));
    EXPECT_EQ(listing(path("big")),
              std::set<std::string>(kLargeOutputs.begin(), kLargeOutputs.end()));
}

// Whether a file name is one of the layer's temporaries (".NAME.xxxxxx").
bool isTemporary(const std::string& name) {
    return name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.';
}

// A run over an empty or a full directory interrupted by SIGINT, SIGTERM or
// SIGHUP at every point where the file layer makes a file or gives one its
// path (the signal raised right there, in a forked run), and after a few
// random delays: the run ends by that signal, each output path holds the
// old file (or nothing, in the empty directory) or the new one, whole, and
// nothing else is left in the directory.
TEST_F(Cli, InterruptedRunsLeaveOldOrNewFilesOnly) {
    write("big.arc", largeArchive(1000, 1000)); // its large picture goes unnamed first
    ASSERT_EQ(tool(quoted("big.arc")), 0);
    std::map<std::string, Bytes> fresh;
    for (const std::string& name : kLargeOutputs) {
        fresh[name] = read("big/" + name);
    }
    const Bytes old = {'o', 'l', 'd'};
    const std::string arc = path("big.arc");
    auto convert = [&] { return exitStatus(run({"sprite2bmp", arc}, realFileSystem())); };
    // Files made and placed by a run: 4 and 1 into the empty directory, 5
    // and 4 over the full one.
    struct Point {
        seams::FileEvent at;
        int count[2];
    };
    const Point points[] = {{seams::FileEvent::Made, {4, 5}}, {seams::FileEvent::Placed, {1, 4}}};
    std::mt19937 random(12345);
    int runs = 0;
    for (const bool full : {false, true}) {
        std::vector<Interrupt> interrupts;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            for (const Point& p : points) {
                for (int nth = 1; nth <= p.count[full]; ++nth) {
                    interrupts.push_back({sig, p.at, nth, -1});
                }
            }
            for (int k = 0; k < 3; ++k) {
                interrupts.push_back({sig, seams::FileEvent::Made, 0, int(random() % 40)});
            }
        }
        for (const Interrupt& in : interrupts) {
            SCOPED_TRACE(describe(in) + (full ? ", over old files" : ""));
            fs::remove_all(path("big"));
            fs::create_directory(path("big"));
            for (const std::string& name : kLargeOutputs) {
                if (full) {
                    write("big/" + name, old);
                }
            }
            const int status = runForked(convert, in);
            ++runs;
            ASSERT_TRUE(endedAsAsked(status, in)) << status;
            for (const std::string& name : listing(path("big"))) {
                ASSERT_EQ(fresh.count(name), 1u) << name << " left behind";
                const Bytes now = read("big/" + name);
                EXPECT_TRUE(now == fresh[name] || (full && now == old))
                    << name << ": " << now.size();
            }
            if (full) {
                EXPECT_EQ(listing(path("big")).size(), kLargeOutputs.size());
            }
        }
    }
    EXPECT_EQ(runs, 2 * 3 * 3 + 3 * (4 + 1) + 3 * (5 + 4));
}

// SIGKILL cannot be caught: a run killed over old files can leave the
// temporary it was writing, beside an intact old file. The next run removes
// it, and leaves every path with the new file.
TEST_F(Cli, TheNextRunRemovesTheTemporariesOfAKilledRun) {
    write("sprites.arc", sampleArchive());
    ASSERT_EQ(tool(quoted("sprites.arc")), 0);
    const std::set<std::string> outputs = {"HERO.BMP", "HERO.MASK.BMP", "TILE.BMP"};
    std::map<std::string, Bytes> fresh;
    for (const std::string& name : outputs) {
        fresh[name] = read("sprites/" + name);
    }
    const std::string arc = path("sprites.arc");
    auto convert = [&] { return exitStatus(run({"sprite2bmp", arc}, realFileSystem())); };
    int leftBehind = 0;
    // Every file made over an old one is a temporary: each run leaves one.
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("killed at file " + std::to_string(nth));
        for (const std::string& name : outputs) {
            write("sprites/" + name, {'o', 'l', 'd'});
        }
        const int status = runForked(convert, {SIGKILL, seams::FileEvent::Made, nth, -1});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const std::set<std::string> left = listing(path("sprites"));
        leftBehind += static_cast<int>(std::count_if(left.begin(), left.end(), isTemporary));
        ASSERT_EQ(tool(quoted("sprites.arc")), 0);
        EXPECT_EQ(listing(path("sprites")), outputs);
        for (const std::string& name : outputs) {
            EXPECT_EQ(read("sprites/" + name), fresh[name]) << name;
        }
    }
    EXPECT_GE(leftBehind, 3);
}

} // namespace
} // namespace s2b
