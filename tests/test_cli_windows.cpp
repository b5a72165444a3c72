// The tool itself on the Windows file system: statuses, outputs that replace
// older files, paths that are never written, names in the system's code
// page, and the archive as the file layer sees it.
#include "archive_builder.hpp"
#include "filesys.hpp"
#include "memory_fs.hpp"
#include "run.hpp"
#include "seams.hpp"
#include "windows_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

// Every path of these tests goes through the ANSI calls, as the tool's own
// paths do.
class WindowsCli : public WindowsDirTest {
  protected:
    std::string quoted(const std::string& name) const { return "\"" + path(name) + "\""; }

    void makeDir(const std::string& name) const {
        ASSERT_TRUE(CreateDirectoryA(path(name).c_str(), nullptr)) << name;
    }

    bool exists(const std::string& name) const {
        return GetFileAttributesA(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // The names in a directory, sorted: temporary files would show here.
    std::vector<std::string> list(const std::string& name) const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        const HANDLE h = FindFirstFileA((path(name) + "\\*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) {
            return names;
        }
        do {
            const std::string n = found.cFileName;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        } while (FindNextFileA(h, &found));
        FindClose(h);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Starts the tool with the arguments (already quoted); its standard
    // output and error go to the file "console".
    PROCESS_INFORMATION start(const std::string& args) const {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const HANDLE console =
            CreateFileA(path("console").c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS, 0, nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = console;
        si.hStdError = console;
        std::string cmd = std::string("\"") + SPRITE2BMP_BINARY + "\" " + args;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                            &pi)) {
            pi.hProcess = nullptr;
        }
        CloseHandle(console);
        return pi;
    }

    // Runs the tool and returns its exit status, or -1 when it did not run.
    int tool(const std::string& args) const {
        const PROCESS_INFORMATION pi = start(args);
        if (pi.hProcess == nullptr) {
            return -1;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return static_cast<int>(status);
    }
};

// Colour c has the fields (c >> 3, (c & 7) << 3, 31 - (c >> 3)): all 256
// colours differ.
Palette distinctPalette() {
    Palette p;
    for (int c = 0; c < 256; ++c) {
        p.colours[c] = rgb565(c >> 3, (c & 7) << 3, 31 - (c >> 3));
    }
    return p;
}

RleEntry hero(const std::string& name = "HERO.RLE") {
    RleEntry e;
    e.name = nameField(name);
    e.width = 3;
    e.height = 2;
    e.rows = {concat({transparent(1), opaque({0x10, 0x11})}),
              concat({half({0x20, 0x21}), opaque({0x22})})};
    return e;
}

BitmapEntry tile(const std::string& name, uint8_t first) {
    return bitmapOf(name, 5, 1, {first, 2, 3, 4, 5});
}

Bytes archiveOf(std::vector<Entry> entries) {
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = std::move(entries);
    return build(a);
}

Bytes sampleArchive() {
    return archiveOf({hero(), tile("TILE.IMG", 1)});
}

// What the run makes of the archive on the in-memory file system, by output
// name ("HERO.BMP").
std::map<std::string, Bytes> inMemory(const Bytes& archive) {
    MemoryFileSystem memory;
    memory.files["x.arc"] = archive;
    EXPECT_EQ(exitStatus(run({"sprite2bmp", "x.arc"}, memory)), 0);
    std::map<std::string, Bytes> outputs;
    for (const auto& [name, bytes] : memory.files) {
        if (name != "x.arc") {
            outputs[name.substr(2)] = bytes;
        }
    }
    return outputs;
}

const std::vector<std::string> kSampleOutputs = {"HERO.BMP", "HERO.MASK.BMP", "TILE.BMP"};

TEST_F(WindowsCli, SilentRunAndStatuses) {
    write("sprites.arc", sampleArchive());
    EXPECT_EQ(tool(quoted("sprites.arc")), 0);
    EXPECT_EQ(list("sprites"), kSampleOutputs);
    for (const auto& [name, bytes] : inMemory(sampleArchive())) {
        EXPECT_EQ(read("sprites\\" + name), bytes) << name;
    }
    EXPECT_EQ(tool("-o:" + quoted("again") + " " + quoted("sprites.arc")), 1);
    EXPECT_EQ(read("again\\HERO.BMP"), read("sprites\\HERO.BMP"));

    EXPECT_EQ(tool(""), 2);
    EXPECT_EQ(tool(quoted("missing.arc")), 2);
    EXPECT_FALSE(exists("missing"));
    makeDir("folder.arc");
    EXPECT_EQ(tool(quoted("folder.arc")), 2);
    EXPECT_FALSE(exists("folder"));
    EXPECT_EQ(tool("NUL"), 2); // a device, not a file

    Bytes cut = sampleArchive();
    cut.resize(cut.size() - 4);
    write("cut.arc", cut);
    EXPECT_EQ(tool(quoted("cut.arc")), 3);
    EXPECT_EQ(list("cut"), (std::vector<std::string>{"HERO.BMP", "HERO.MASK.BMP"}));
    EXPECT_EQ(read("cut\\HERO.BMP"), read("sprites\\HERO.BMP"));
    // A file that is no archive leaves no empty directory behind.
    write("README.md", {'#', ' ', 'h', 'i', '\n'});
    EXPECT_EQ(tool(quoted("README.md")), 3);
    EXPECT_FALSE(exists("README"));

    // A directory at one output path: the others are written.
    makeDir("dir");
    makeDir("dir\\HERO.BMP");
    EXPECT_EQ(tool("-o:" + quoted("dir") + " " + quoted("sprites.arc")), 4);
    EXPECT_EQ(list("dir"), kSampleOutputs);
    EXPECT_TRUE(list("dir\\HERO.BMP").empty());
    EXPECT_EQ(read("dir\\TILE.BMP"), read("sprites\\TILE.BMP"));
    // The output directory cannot be made.
    EXPECT_EQ(tool("-o:" + quoted("no\\such\\dir") + " " + quoted("sprites.arc")), 4);

    EXPECT_TRUE(read("console").empty()) << "the tool wrote to its console";
}

// An output takes its path's place only when it is complete, so an output
// that cannot be put there leaves the older file as it was.
TEST_F(WindowsCli, OlderFilesAreReplacedWholeOrLeftAsTheyWere) {
    write("sprites.arc", sampleArchive());
    makeDir("sprites");
    const Bytes old = {'o', 'l', 'd'};
    write("sprites\\HERO.BMP", old);
    write("sprites\\TILE.BMP", old);
    ASSERT_EQ(tool(quoted("sprites.arc")), 0);
    const std::map<std::string, Bytes> fresh = inMemory(sampleArchive());
    EXPECT_EQ(read("sprites\\HERO.BMP"), fresh.at("HERO.BMP"));
    EXPECT_EQ(read("sprites\\TILE.BMP"), fresh.at("TILE.BMP"));
    EXPECT_EQ(list("sprites"), kSampleOutputs);

    // Another program holds the picture open without letting it be
    // deleted: it cannot be replaced.
    write("sprites\\HERO.BMP", old);
    const HANDLE held = CreateFileA(path("sprites\\HERO.BMP").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    CloseHandle(held);
    EXPECT_EQ(read("sprites\\HERO.BMP"), old);
    EXPECT_EQ(read("sprites\\HERO.MASK.BMP"), fresh.at("HERO.MASK.BMP"));
    EXPECT_EQ(list("sprites"), kSampleOutputs);

    // A read-only file is not replaced.
    write("sprites\\TILE.BMP", old);
    ASSERT_TRUE(SetFileAttributesA(path("sprites\\TILE.BMP").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    EXPECT_EQ(read("sprites\\TILE.BMP"), old);
    EXPECT_EQ(read("sprites\\HERO.BMP"), fresh.at("HERO.BMP"));
    EXPECT_EQ(list("sprites"), kSampleOutputs);
    SetFileAttributesA(path("sprites\\TILE.BMP").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The archive is never replaced, by any of its names: that output counts as
// not written and the run goes on.
TEST_F(WindowsCli, TheArchiveIsNeverAnOutput) {
    const Bytes archive = sampleArchive();
    makeDir("x");
    write("x\\HERO.BMP", archive);
    EXPECT_EQ(tool("-o:" + quoted("x") + " " + quoted("x\\HERO.BMP")), 4);
    EXPECT_EQ(read("x\\HERO.BMP"), archive);
    EXPECT_EQ(list("x"), kSampleOutputs);

    // Another name of the same file (a hard link) at an output path.
    write("sprites.arc", archive);
    makeDir("sprites");
    ASSERT_TRUE(
        CreateHardLinkA(path("sprites\\TILE.BMP").c_str(), path("sprites.arc").c_str(), nullptr));
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    EXPECT_EQ(read("sprites.arc"), archive);
    EXPECT_EQ(read("sprites\\TILE.BMP"), archive);
    EXPECT_EQ(read("sprites\\HERO.BMP"), inMemory(archive).at("HERO.BMP"));
}

// A device name is no file, also with an extension: nothing is written
// there, and the other outputs are.
TEST_F(WindowsCli, DeviceNamesAreNotWritten) {
    write("sprites.arc", archiveOf({tile("NUL.IMG", 1), hero("CON.RLE"), tile("TILE.IMG", 1)}));
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    EXPECT_EQ(list("sprites"), (std::vector<std::string>{"TILE.BMP"}));
}

// A symbolic link or a junction at an output path stays as it is, and what
// it leads to is not written.
TEST_F(WindowsCli, ReparsePointsAreNotWrittenThrough) {
    write("sprites.arc", sampleArchive());
    makeDir("sprites");
    makeDir("elsewhere");
    const Bytes old = {'o', 'l', 'd'};
    write("elsewhere\\target.bmp", old);
    CreateSymbolicLinkA(path("sprites\\HERO.BMP").c_str(), path("elsewhere\\target.bmp").c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesA(path("sprites\\HERO.BMP").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "no symbolic links on this system";
    }
    EXPECT_EQ(tool(quoted("sprites.arc")), 4);
    EXPECT_EQ(read("elsewhere\\target.bmp"), old);
    EXPECT_NE(GetFileAttributesA(path("sprites\\HERO.BMP").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
              0u);
    EXPECT_EQ(list("sprites"), kSampleOutputs);
}

// Names are handed to the ANSI calls byte for byte, the output directory's
// as the files': a byte 0x80-0xFF names the same character in both.
TEST_F(WindowsCli, NamesInTheSystemCodePage) {
    if (GetACP() == CP_UTF8) {
        GTEST_SKIP() << "the system code page is UTF-8, where a lone 0x80 is no character";
    }
    write("sprites.arc", archiveOf({hero("\x80\xE9.RLE"), tile("\xFF.IMG", 1)}));
    EXPECT_EQ(tool("-o:" + quoted("out\x80") + " " + quoted("sprites.arc")), 1);
    EXPECT_EQ(list("out\x80"),
              (std::vector<std::string>{"\x80\xE9.BMP", "\x80\xE9.MASK.BMP", "\xFF.BMP"}));
    // The default output directory: the archive path without its extension.
    write("\x80.arc", sampleArchive());
    EXPECT_EQ(tool(quoted("\x80.arc")), 0);
    EXPECT_EQ(list("\x80"), kSampleOutputs);
}

// Windows does not tell names apart by letter case: two entries whose names
// differ only in case give one file, and the later entry's picture is in it.
TEST_F(WindowsCli, NamesDifferingOnlyInCaseShareAFile) {
    const Bytes archive = archiveOf({tile("tile.IMG", 1), tile("TILE.IMG", 9)});
    write("sprites.arc", archive);
    EXPECT_EQ(tool(quoted("sprites.arc")), 0);
    const std::vector<std::string> names = list("sprites");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, names[0].c_str(), -1, "TILE.BMP", -1),
        CSTR_EQUAL);
    EXPECT_EQ(read("sprites\\TILE.BMP"), inMemory(archive).at("TILE.BMP"));
}

Bytes randomPixels(std::mt19937& rnd, size_t n) {
    Bytes b(n);
    for (uint8_t& p : b) {
        p = static_cast<uint8_t>(rnd());
    }
    return b;
}

// A bitmap larger than a write block goes out as gathered spans, an RLE
// picture and mask block by block: every file is the one the in-memory run
// makes.
TEST_F(WindowsCli, LargeOutputsMatchTheInMemoryRun) {
    std::mt19937 rnd(7);
    BitmapEntry tall;
    tall.name = nameField("TALL.IMG");
    tall.width = 1501; // 3 bytes of padding
    tall.height = 1700;
    tall.pixels = randomPixels(rnd, size_t{tall.width} * tall.height);
    BitmapEntry narrow;
    narrow.name = nameField("NARROW.IMG");
    narrow.width = 9; // rows of 12 bytes, many to a block
    narrow.height = 65535;
    narrow.pixels = randomPixels(rnd, size_t{narrow.width} * narrow.height);
    RleEntry wide;
    wide.name = nameField("WIDE.RLE");
    wide.width = 3001;
    wide.height = 400;
    for (int y = 0; y < wide.height; ++y) {
        wide.rows.push_back(concat({transparent(255), opaque(randomPixels(rnd, 253)),
                                    half(randomPixels(rnd, 255)), transparent(y % 255)}));
    }
    const Bytes archive = archiveOf({tall, narrow, wide});
    write("big.arc", archive);
    ASSERT_EQ(tool(quoted("big.arc")), 0);
    const std::map<std::string, Bytes> expected = inMemory(archive);
    ASSERT_EQ(expected.size(), 4u);
    for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(read("big\\" + name) == bytes) << name;
    }
    EXPECT_EQ(list("big").size(), 4u);
}

// A run ended from outside at any moment: each path holds the older file or
// the complete new one, never a part, and what it left beside them goes
// with the next run.
TEST_F(WindowsCli, AKilledRunLeavesTheOlderFileOrTheNewOne) {
    std::mt19937 rnd(11);
    std::vector<Entry> entries;
    for (const char* name : {"ONE.IMG", "TWO.IMG"}) {
        BitmapEntry big; // near the largest record that a 24-bit size allows
        big.name = nameField(name);
        big.width = 4000;
        big.height = 4000;
        big.pixels = randomPixels(rnd, size_t{big.width} * big.height);
        entries.push_back(big);
    }
    const Bytes archive = archiveOf(entries);
    write("big.arc", archive);
    const std::map<std::string, Bytes> fresh = inMemory(archive);
    const Bytes old = {'o', 'l', 'd'};
    makeDir("big");
    // The runs are ended at moments spread over the time a whole run takes.
    const ULONGLONG begin = GetTickCount64();
    ASSERT_EQ(tool(quoted("big.arc")), 0);
    const ULONGLONG whole = GetTickCount64() - begin;
    constexpr int kRuns = 16;
    int replaced = 0;
    size_t left = 0; // temporaries found after an ended run
    for (int k = 1; k <= kRuns; ++k) {
        for (const auto& [name, bytes] : fresh) {
            write("big\\" + name, old);
        }
        const PROCESS_INFORMATION pi = start(quoted("big.arc"));
        ASSERT_NE(pi.hProcess, nullptr);
        const DWORD wait = static_cast<DWORD>(whole * k / kRuns);
        if (WaitForSingleObject(pi.hProcess, wait) == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        for (const auto& [name, bytes] : fresh) {
            const Bytes now = read("big\\" + name);
            EXPECT_TRUE(now == old || now == bytes) << name << " after " << wait << " of " << whole
                                                    << " ms: " << now.size() << " bytes";
            replaced += now == bytes;
        }
        left += list("big").size() - fresh.size();
    }
    std::printf("%d of %d files replaced before their runs were ended, %zu temporaries left\n",
                replaced, 2 * kRuns, left);
    // The temporaries the ended runs left beside their files go with the
    // next run that writes those files.
    ASSERT_EQ(tool(quoted("big.arc")), 0);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : fresh) {
        names.push_back(name);
    }
    EXPECT_EQ(list("big"), names) << left << " temporaries were left";
}

// The archive's length comes from the 64-bit call, and its identity from its
// volume and file index, the same by every name.
// The archive rewritten with another length right after a read: it is
// read again, and one that keeps changing is refused with status 2,
// nothing written.
std::string changingPath;
std::vector<Bytes> versions;
int changesLeft = 0;
void changeAfterRead() {
    if (changesLeft > 0) {
        const Bytes& next = versions[static_cast<size_t>(changesLeft--) % versions.size()];
        std::ofstream(changingPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(next.data()), static_cast<long>(next.size()));
    }
}

TEST_F(WindowsCli, AnArchiveChangedWhileItIsReadIsReadAgainOrRefused) {
    versions = {archiveOf({hero(), tile("TILE.IMG", 1)}), sampleArchive()};
    versions[0].push_back(0); // a byte after the last entry
    changingPath = path("in.arc");
    for (const int changes : {1, 100}) {
        SCOPED_TRACE(std::to_string(changes) + " changes");
        write("in.arc", versions[0]);
        std::filesystem::remove_all(path("in"));
        changesLeft = changes;
        seams::afterArchiveRead = changeAfterRead;
        const int status = exitStatus(run({"sprite2bmp", changingPath}, realFileSystem()));
        seams::afterArchiveRead = nullptr;
        if (changes == 1) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(list("in"), kSampleOutputs);
            EXPECT_EQ(read("in\\TILE.BMP"), inMemory(versions[1])["TILE.BMP"]);
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_TRUE(list("in").empty());
        }
    }
}

TEST_F(WindowsCli, TheArchiveAsTheFileLayerSeesIt) {
    for (const uint64_t length : {uint64_t{1} << 31, (uint64_t{1} << 32) + 5}) {
        const HANDLE h = CreateFileA(path("huge.arc").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Sparse where the file system can: nothing is written.
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(length);
        const bool sized = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
        CloseHandle(h);
        ASSERT_TRUE(sized);
        const std::unique_ptr<InputFile> in = realFileSystem().openRead(path("huge.arc"));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->length(), length);
    }
    // Too long to be an archive: nothing is read and nothing written.
    EXPECT_EQ(tool(quoted("huge.arc")), 3);
    EXPECT_TRUE(list("huge").empty());

    write("a.arc", {1, 2, 3});
    write("c.arc", {1, 2, 3});
    ASSERT_TRUE(CreateHardLinkA(path("b.arc").c_str(), path("a.arc").c_str(), nullptr));
    const FileId a = realFileSystem().openRead(path("a.arc"))->id();
    EXPECT_TRUE(a.known);
    EXPECT_TRUE(sameFile(a, realFileSystem().openRead(path("b.arc"))->id()));
    EXPECT_FALSE(sameFile(a, realFileSystem().openRead(path("c.arc"))->id()));
    EXPECT_EQ(realFileSystem().openRead(path("")), nullptr); // a directory
    EXPECT_EQ(realFileSystem().openRead("NUL"), nullptr);
}

} // namespace
} // namespace s2b
