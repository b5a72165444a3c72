// The Linux file layer on the real file system, through spritearc's
// commands: interrupted runs, the leftovers of killed runs, a renamed output
// directory, an archive that keeps changing while it is read.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "case_name.hpp"
#include "forked_run.hpp"
#include "in_flight.hpp"
#include "seams.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

namespace fsys = std::filesystem;

// Archives of `count` RLE entries of side x side pixels, and unpack and pack
// on the real file system in a directory of the test's own.
class RealFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fsys::path(::testing::TempDir()) /
               ("spritearc-files-" + std::to_string(getpid()) + "-" +
                caseName(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fsys::remove_all(dir_);
        fsys::create_directories(dir_);
    }
    void TearDown() override { fsys::remove_all(dir_); }

    std::string archive(int count, int side) const {
        Archive a;
        a.palettes.resize(1);
        for (int k = 0; k < count; ++k) {
            RleEntry r;
            r.name = nameField("S" + std::to_string(k) + ".RLE");
            r.width = static_cast<uint16_t>(side);
            r.height = static_cast<uint16_t>(side);
            uint32_t seed = static_cast<uint32_t>(k) * 2654435761u + 1;
            for (int j = 0; j < r.height; ++j) {
                std::vector<uint8_t> pixels;
                std::vector<Alpha> alpha;
                for (int i = 0; i < r.width; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    pixels.push_back(static_cast<uint8_t>(seed >> 16));
                    alpha.push_back(static_cast<Alpha>((i / 7 + j / 5) % 3));
                }
                r.rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
            }
            a.entries.push_back(r);
        }
        const std::string arc = (dir_ / ("in" + std::to_string(count) + ".arc")).string();
        spill(arc, build(a));
        return arc;
    }

    static int arc(const std::vector<std::string>& args) {
        std::ostringstream quiet;
        std::vector<std::string> all = {"spritearc"};
        all.insert(all.end(), args.begin(), args.end());
        return spritearcMain(all, quiet, quiet, realFileSystem());
    }

    static Bytes contents(const fsys::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void spill(const fsys::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static std::map<std::string, Bytes> tree(const fsys::path& d) {
        std::map<std::string, Bytes> files;
        for (const fsys::directory_entry& f : fsys::directory_iterator(d)) {
            files[f.path().filename().string()] = contents(f.path());
        }
        return files;
    }
    void fill(const fsys::path& out, const std::map<std::string, Bytes>& names) const {
        fsys::create_directories(out);
        for (const auto& [name, unused] : names) {
            spill(out / name, old_);
        }
    }

    fsys::path dir_;
    const Bytes old_ = {'o', 'l', 'd'};
};

// unpack interrupted by SIGINT, SIGTERM or SIGHUP at every point where the
// file layer makes a file or gives one its path (the signal raised right
// there, in a forked run), and after a few delays into a run of many files
// written while the workers encode: the run ends by that signal, and each
// file in the directory is the old one or the new one, whole; no partial
// file and no temporary name is left, whether the files are new or replace
// old ones. SIGKILL at the same points leaves nothing at a free path (every
// file is written unnamed), and the next run removes what it left beside an
// old file.
TEST_F(RealFiles, InterruptedUnpackLeavesWholeFilesOnly) {
    const std::string few = archive(4, 24);
    const std::string many = archive(300, 192);
    const fsys::path out = dir_ / "out";
    std::map<std::string, std::map<std::string, Bytes>> fresh;
    for (const std::string& a : {few, many}) {
        ASSERT_EQ(arc({"unpack", "--force", "-j", "8", "-o", (dir_ / "fresh").string(), a}), 0);
        fresh[a] = tree(dir_ / "fresh");
        fsys::remove_all(dir_ / "fresh");
    }
    const int files = static_cast<int>(fresh[few].size()); // 4 pictures, 4 masks, the manifest
    ASSERT_EQ(files, 9);
    int runs = 0;
    auto check = [&](const std::string& a, bool full, const Interrupt& in) {
        SCOPED_TRACE(describe(in) + (full ? ", over old files" : ""));
        fsys::remove_all(out);
        if (full) {
            fill(out, fresh[a]);
        }
        const int status = runForked(
            [&] {
                return arc({"unpack", "--force", "-j", "8", "-o", out.string(), a});
            },
            in);
        ++runs;
        ASSERT_TRUE(endedAsAsked(status, in)) << status;
        if (!fsys::exists(out)) {
            return; // ended before it made the directory
        }
        int temporaries = 0;
        for (const auto& [name, now] : tree(out)) {
            if (in.sig == SIGKILL && full && name[0] == '.') {
                ++temporaries;
                continue;
            }
            ASSERT_EQ(fresh[a].count(name), 1u) << name << " left behind";
            EXPECT_TRUE(now == fresh[a][name] || (full && now == old_))
                << name << ": " << now.size() << " bytes";
        }
        EXPECT_LE(temporaries, 1);
        if (in.sig == SIGKILL) {
            ASSERT_EQ(arc({"unpack", "--force", "-j", "8", "-o", out.string(), a}), 0);
            EXPECT_EQ(tree(out), fresh[a]);
        }
    };
    for (const bool full : {false, true}) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            // Each file is made unnamed, then placed: over an old file by a
            // name beside it (made too), then a rename.
            for (int nth = 1; nth <= (full ? 2 : 1) * files; ++nth) {
                check(few, full, {sig, seams::FileEvent::Made, nth, -1});
            }
            for (int nth = 1; nth <= files; ++nth) {
                check(few, full, {sig, seams::FileEvent::Placed, nth, -1});
            }
            if (sig != SIGKILL) {
                for (const int delayMs : {5, 20, 50}) {
                    check(many, full, {sig, seams::FileEvent::Made, 0, delayMs});
                }
            }
        }
    }
    EXPECT_EQ(runs, 4 * (9 + 9) + 4 * (18 + 9) + 2 * 3 * 3);
}

// A later run removes only the leftover temporaries it can lock: not one
// that a live run still holds, nor a file of the user's that merely looks
// like one.
TEST_F(RealFiles, LeftoverTemporariesThatALiveRunHoldsStay) {
    const std::string a = archive(2, 8);
    const fsys::path out = dir_ / "out";
    ASSERT_EQ(arc({"unpack", "--force", "-o", out.string(), a}), 0);
    const std::map<std::string, Bytes> fresh = tree(out);
    std::string held, abandoned;
    tempNameBeside((out / "S0.png").string(), "/", 1, held);
    tempNameBeside((out / "S0.png").string(), "/", 2, abandoned);
    const std::string users = (out / ".S0.png.backup").string();
    for (const std::string& p : {held, abandoned, users}) {
        spill(p, old_);
    }
    const int fd = open(held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);
    ASSERT_EQ(arc({"unpack", "--force", "-o", out.string(), a}), 0);
    EXPECT_TRUE(fsys::exists(held));
    EXPECT_FALSE(fsys::exists(abandoned));
    EXPECT_TRUE(fsys::exists(users));
    close(fd);
    ASSERT_EQ(arc({"unpack", "--force", "-o", out.string(), a}), 0);
    EXPECT_FALSE(fsys::exists(held));
    EXPECT_TRUE(fsys::exists(users));
    fsys::remove(users);
    EXPECT_EQ(tree(out), fresh);
}

// The output directory renamed while the run writes into it: the files go
// on into it under its new name, and no temporary is left, over old files
// too.
fsys::path renameFrom, renameTo;
std::atomic<int> placedFiles{0};
void renameAtThirdFile(seams::FileEvent e) {
    if (e == seams::FileEvent::Placed && ++placedFiles == 3) {
        fsys::rename(renameFrom, renameTo);
    }
}

TEST_F(RealFiles, ARenamedOutputDirectoryTakesTheFilesAlong) {
    const std::string a = archive(4, 24);
    ASSERT_EQ(arc({"unpack", "--force", "-o", (dir_ / "fresh").string(), a}), 0);
    const std::map<std::string, Bytes> fresh = tree(dir_ / "fresh");
    renameFrom = dir_ / "out";
    renameTo = dir_ / "moved";
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "over old files" : "into a new directory");
        fsys::remove_all(renameTo);
        if (full) {
            fill(renameFrom, fresh);
        }
        placedFiles = 0;
        seams::onFileEvent = renameAtThirdFile;
        const int status = arc({"unpack", "--force", "-o", renameFrom.string(), a});
        seams::onFileEvent = nullptr;
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(fsys::exists(renameFrom));
        EXPECT_EQ(tree(renameTo), fresh);
    }
}

// An archive that keeps changing while it is read (a byte added after each
// read) is refused with status 2, nothing written.
std::string growingArchive;
void growAfterRead() {
    std::ofstream(growingArchive, std::ios::binary | std::ios::app).put('\0');
}

TEST_F(RealFiles, AnArchiveThatKeepsChangingIsRefused) {
    growingArchive = archive(4, 24);
    seams::afterArchiveRead = growAfterRead;
    const SpritearcOutput o =
        spritearc({"unpack", "-o", (dir_ / "out").string(), growingArchive}, realFileSystem());
    seams::afterArchiveRead = nullptr;
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "spritearc: " + growingArchive +
                         ": it kept changing while it was read; nothing done\n");
    EXPECT_FALSE(fsys::exists(dir_ / "out"));
}

// pack writes its archive unnamed and gives it the path when complete: a
// pack killed before leaves nothing there, or the old archive as it was.
TEST_F(RealFiles, AKilledPackLeavesNothingAtItsPath) {
    const std::string a = archive(4, 24);
    const std::string unpacked = (dir_ / "sprites").string();
    ASSERT_EQ(arc({"unpack", "-o", unpacked, a}), 0);
    const std::string packed = (dir_ / "packed.arc").string();
    ASSERT_EQ(arc({"pack", "-o", packed, unpacked}), 0);
    const Bytes whole = contents(packed);
    for (const bool over : {false, true}) {
        for (const seams::FileEvent at : {seams::FileEvent::Made, seams::FileEvent::Placed}) {
            SCOPED_TRACE(std::string(over ? "over an old archive" : "on a free path") +
                         (at == seams::FileEvent::Made ? ", killed when made" : ", when placed"));
            fsys::remove(packed);
            if (over) {
                spill(packed, old_);
            }
            const int status = runForked(
                [&] {
                    return arc({"pack", "--force", "-o", packed, unpacked});
                },
                {SIGKILL, at, 1, -1});
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            if (at == seams::FileEvent::Placed) {
                EXPECT_EQ(contents(packed), whole);
            } else if (over) {
                EXPECT_EQ(contents(packed), old_);
            } else {
                EXPECT_FALSE(fsys::exists(packed));
            }
        }
    }
}

// The names in d that start with a '.', as temporaries do.
std::vector<std::string> hiddenNames(const fsys::path& d) {
    std::vector<std::string> found;
    for (const fsys::directory_entry& f : fsys::directory_iterator(d)) {
        if (f.path().filename().string()[0] == '.') {
            found.push_back(f.path().filename().string());
        }
    }
    return found;
}

// The commands that write beside a path outside an output directory: pack,
// and sheet with a page name without a directory part. A run killed by
// SIGKILL at each point where a file is made (unnamed, or under its
// temporary name, between which and the rename it stays) can leave a
// temporary beside an old file (on a file system without unnamed files, on
// a free path too); the next run of the same command removes it.
struct KilledWriter {
    const char* name;
    std::vector<std::string> args; // run in the test's directory
    std::vector<std::string> outputs;
    bool over; // old files stand at the outputs
};

std::vector<KilledWriter> killedWriters() {
    const std::vector<std::string> pack = {"packed.arc"};
    const std::vector<std::string> sheet = {"in2.png", "in2.json"};
    return {
        {"pack_over_an_old_archive",
         {"pack", "--force", "-o", "packed.arc", "sprites"},
         pack,
         true},
        {"pack_on_a_free_path", {"pack", "-o", "packed.arc", "sprites"}, pack, false},
        {"sheet_over_old_pages", {"sheet", "in2.arc"}, sheet, true},
        {"sheet_on_free_paths", {"sheet", "in2.arc"}, sheet, false},
    };
}

void PrintTo(const KilledWriter& w, std::ostream* os) {
    *os << w.name;
}

class KilledWriters : public RealFiles, public ::testing::WithParamInterface<KilledWriter> {
  protected:
    void SetUp() override {
        RealFiles::SetUp();
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        cwd_ = here;
        fsys::current_path(dir_);
    }
    void TearDown() override {
        fsys::current_path(cwd_);
        RealFiles::TearDown();
    }
    std::string cwd_;
};

TEST_P(KilledWriters, TheNextRunRemovesWhatAKilledRunLeft) {
    const KilledWriter& w = GetParam();
    const std::string a = archive(2, 8);
    ASSERT_EQ(fsys::path(a).filename(), "in2.arc");
    ASSERT_EQ(arc({"unpack", "-o", "sprites", "in2.arc"}), 0);
    // Each point where a file is made, until a run makes fewer.
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("killed at file made #" + std::to_string(nth));
        for (const std::string& out : w.outputs) {
            fsys::remove(out);
            if (w.over) {
                spill(out, old_);
            }
        }
        const int status =
            runForked([&] { return arc(w.args); }, {SIGKILL, seams::FileEvent::Made, nth, -1});
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            EXPECT_GT(static_cast<size_t>(nth), w.outputs.size()); // each output made once at least
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Forked too, so that this process never starts the threads that
        // free replaced files, which a later fork would find half begun.
        ASSERT_EQ(runForked([&] { return arc(w.args); }, {}), 0);
        EXPECT_EQ(hiddenNames(dir_), std::vector<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, KilledWriters, ::testing::ValuesIn(killedWriters()),
                         [](const auto& c) { return std::string(c.param.name); });

// pack without --force never replaces an archive, also one that another
// program puts at the path while pack works (here: the moment pack makes
// its file): the later one stays, with the message and status of one found
// at the start. With --force, pack's archive takes the path.
fsys::path lateArchive;
std::atomic<int> madeFiles{0};
void putALateArchive(seams::FileEvent e) {
    if (e == seams::FileEvent::Made && ++madeFiles == 1) {
        std::ofstream(lateArchive, std::ios::binary) << "theirs";
    }
}

TEST_F(RealFiles, PackWithoutForceKeepsAnArchiveThatAppearsMeanwhile) {
    const std::string a = archive(2, 8);
    const std::string unpacked = (dir_ / "sprites").string();
    ASSERT_EQ(arc({"unpack", "-o", unpacked, a}), 0);
    const std::string packed = (dir_ / "packed.arc").string();
    ASSERT_EQ(arc({"pack", "-o", packed, unpacked}), 0);
    const Bytes whole = contents(packed);
    lateArchive = packed;
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        fsys::remove(packed);
        madeFiles = 0;
        seams::onFileEvent = putALateArchive;
        std::vector<std::string> args = {"pack", "-o", packed, unpacked};
        if (force) {
            args.insert(args.begin() + 1, "--force");
        }
        const SpritearcOutput o = spritearc(args, realFileSystem());
        seams::onFileEvent = nullptr;
        if (force) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(contents(packed), whole);
        } else {
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.err, "spritearc: " + packed + ": exists; give --force to replace it\n");
            EXPECT_EQ(contents(packed), Bytes({'t', 'h', 'e', 'i', 'r', 's'}));
        }
        EXPECT_EQ(hiddenNames(dir_), std::vector<std::string>());
    }
}

// What pack finds at its path and never writes through, with the reason
// it gives; what stood there stays as it was.
struct Standing {
    const char* name;
    bool force;
    const char* reason;
};

void PrintTo(const Standing& s, std::ostream* os) {
    *os << s.name;
}

class PackRefusesWhatStands : public RealFiles, public ::testing::WithParamInterface<Standing> {};

TEST_P(PackRefusesWhatStands, GivingTheReason) {
    const Standing& s = GetParam();
    const std::string a = archive(2, 8);
    const std::string unpacked = (dir_ / "sprites").string();
    ASSERT_EQ(arc({"unpack", "-o", unpacked, a}), 0);
    const fsys::path out = dir_ / "packed.arc";
    const std::string kind = s.name;
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    } else if (kind == "directory") {
        fsys::create_directory(out);
    } else if (kind == "dangling_link") {
        fsys::create_symlink("nowhere.arc", out);
    } else {
        spill(dir_ / "target.arc", old_);
        fsys::create_symlink("target.arc", out);
    }
    const fsys::file_status before = fsys::symlink_status(out);
    std::vector<std::string> args = {"pack", "-o", out.string(), unpacked};
    if (s.force) {
        args.insert(args.begin() + 1, "--force");
    }
    const SpritearcOutput o = spritearc(args, realFileSystem());
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "spritearc: " + out.string() + ": could not be written (" + s.reason +
                         "); nothing was put in its place\n");
    EXPECT_EQ(fsys::symlink_status(out).type(), before.type());
    if (kind == "link_with_force") {
        EXPECT_EQ(contents(dir_ / "target.arc"), old_);
    }
    EXPECT_EQ(hiddenNames(dir_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PackRefusesWhatStands,
    ::testing::Values(Standing{"fifo", false, "Not a regular file"},
                      Standing{"directory", false, "Is a directory"},
                      Standing{"dangling_link", false, "Too many levels of symbolic links"},
                      Standing{"link_with_force", true, "Too many levels of symbolic links"}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace s2b
