// sprite2bmp's file layer on the real file system: the archive never
// written over, nor changed by what happens to it after the read; links and
// special files never written through; a failed output keeping the old file;
// interrupted and killed runs.
#include "archive_builder.hpp"
#include "cli_fixture.hpp"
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
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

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
