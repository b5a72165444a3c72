// Runs that run out of memory: the Nth allocation of a run fails, for N = 1,
// 2, ... until a run gets through. After every run each output path holds
// either the file an earlier run left there or the complete new file, never
// a part of one, and the directory holds nothing else.
//
// The counting operator new below replaces the global one for this test
// executable alone.
#include "archive_builder.hpp"
#include "filesys.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// Armed: the allocation numbered failAt (counted from 1) throws.
std::atomic<long> allocations{0};
std::atomic<long> failAt{0};
std::atomic<bool> armed{false};

void* allocate(std::size_t n) {
    if (armed && ++allocations == failAt) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* testAllocate(std::size_t n) {
    return allocate(n);
}
void testRelease(void* p) noexcept {
    std::free(p);
}

#include "replaced_new.hpp"

namespace s2b {
namespace {

using namespace s2b::testing;
namespace fs = std::filesystem;

Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Small and large entries of both kinds: a large bitmap goes to its file as
// spans, a large RLE entry in many blocks.
Bytes testArchive() {
    Archive a;
    a.palettes.resize(2);
    RleEntry small;
    small.name = nameField("HERO.RLE");
    small.width = 3;
    small.height = 2;
    small.rows = {concat({transparent(1), opaque({0x10, 0x11})}),
                  concat({half({0x20, 0x21}), opaque({0x22})})};
    BitmapEntry tile;
    tile.name = nameField("TILE.IMG");
    tile.width = 5;
    tile.height = 3;
    tile.pal = 1;
    tile.pixels = Bytes(15, 0x42);
    BitmapEntry wall;
    wall.name = nameField("WALL.IMG");
    wall.width = 1021;
    wall.height = 700;
    wall.pixels.resize(size_t{1021} * 700);
    for (size_t i = 0; i < wall.pixels.size(); ++i) {
        wall.pixels[i] = static_cast<uint8_t>(i * 7);
    }
    RleEntry big;
    big.name = nameField("BIG.RLE");
    big.width = 1000;
    big.height = 900;
    for (int j = 0; j < big.height; ++j) {
        Bytes row;
        for (int x = 0; x < 1000; x += 250) {
            Bytes px(200, static_cast<uint8_t>(j + x));
            row = concat({row, opaque(px), transparent(30), half(Bytes(20, 0x33))});
        }
        big.rows.push_back(row);
    }
    a.entries = {small, tile, wall, big};
    return build(a);
}

// With one thread and with several: the parameter is the thread count.
class OutOfMemory : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "s2b-alloc.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        archive_ = dir_ / "sprites.arc";
        out_ = dir_ / "sprites";
        spill(archive_, testArchive());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::map<std::string, Bytes> outputs() const {
        std::map<std::string, Bytes> files;
        for (const fs::directory_entry& f : fs::directory_iterator(out_)) {
            files[f.path().filename().string()] = slurp(f.path());
        }
        return files;
    }

    int runArmed(long n) {
        FileSystem& real = realFileSystem();
        const std::vector<std::string> args{"sprite2bmp", archive_.string()};
        allocations = 0;
        failAt = n;
        armed = true;
        int status = -1;
        try {
            status = exitStatus(run(args, real, GetParam()));
        } catch (const std::bad_alloc&) {
            status = -2; // the run let it through
        }
        armed = false;
        return status;
    }

    fs::path dir_;
    fs::path archive_;
    fs::path out_;
};

TEST_P(OutOfMemory, EveryOutputIsTheOldFileOrTheWholeNewOne) {
    ASSERT_EQ(runArmed(0), 0);
    const std::map<std::string, Bytes> fresh = outputs();
    ASSERT_EQ(fresh.size(), 6u);
    std::map<std::string, Bytes> old;
    for (const auto& [name, bytes] : fresh) {
        old[name] = concat({Bytes{'o', 'l', 'd'}, Bytes(name.begin(), name.end())});
    }
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 100000) << "no run got through";
        for (const auto& [name, bytes] : old) {
            spill(out_ / name, bytes);
        }
        const int status = runArmed(n);
        const bool failed = allocations >= n;
        const std::map<std::string, Bytes> now = outputs();
        std::set<std::string> names;
        for (const auto& [name, bytes] : now) {
            names.insert(name);
            ASSERT_EQ(fresh.count(name), 1u) << "allocation " << n << ": stray file " << name;
            EXPECT_TRUE(bytes == old[name] || bytes == fresh.at(name))
                << "allocation " << n << ": " << name << " holds " << bytes.size() << " bytes";
        }
        ASSERT_EQ(names.size(), fresh.size()) << "allocation " << n << ": an output is gone";
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(now, fresh);
            break;
        }
        EXPECT_EQ(status, 3) << "allocation " << n;
    }
    EXPECT_GT(n, 10);
}

INSTANTIATE_TEST_SUITE_P(Threads, OutOfMemory, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return "Threads" + std::to_string(param.param);
                         });

} // namespace
} // namespace s2b
