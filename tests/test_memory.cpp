// The memory the readers of PNG and palette files and unpack's writers take,
// measured: the operator new below counts the bytes the program holds and the
// most it held, for this test executable alone. Each reader is handed a file
// far larger than what it may hold, so that a reader whose bookkeeping grows
// with the file shows at once; unpack an entry whose RGBA image would take
// more than its picture and mask together.
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "palette_files.hpp"
#include "png_files.hpp"
#include "png_read.hpp"
#include "spritearc_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Each block carries its size in front of it, a whole alignment unit.
constexpr size_t kHead = alignof(std::max_align_t);

std::atomic<int64_t> held{0};
std::atomic<int64_t> mostHeld{0};

void* allocate(std::size_t n) {
    void* p = std::malloc(n + kHead);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(p, &n, sizeof n);
    const int64_t now = held += static_cast<int64_t>(n);
    int64_t most = mostHeld;
    while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
    }
    return static_cast<char*>(p) + kHead;
}

void release(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    char* block = static_cast<char*>(p) - kHead;
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    held -= static_cast<int64_t>(n);
    std::free(block);
}

} // namespace

void* testAllocate(std::size_t n) {
    return allocate(n);
}
void testRelease(void* p) noexcept {
    release(p);
}

#include "replaced_new.hpp"

namespace s2b {
namespace {

using namespace s2b::testing;

// The most the program held beyond what it held when this was made.
class Growth {
  public:
    Growth() : base_(held) { mostHeld = base_; }
    int64_t bytes() const { return mostHeld - base_; }

  private:
    int64_t base_;
};

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

PngFileForm smallGrey() {
    PngFileForm form;
    form.width = 4;
    form.height = 3;
    form.colourType = 0;
    form.samples.assign(12, 7);
    return form;
}

// Chunks the reader skips, millions of them, and a file of zeros: the
// reader keeps its place in the file and nothing for each chunk.
TEST(ReaderMemory, PngKeepsOnlyItsPlaceInTheFile) {
    constexpr size_t kIhdrEnd = 33; // signature and IHDR
    constexpr size_t kEmptyChunk = 12;
    constexpr size_t kChunks = 2'000'000;
    PngFileForm form = smallGrey();
    form.chunks = {{"tEXt", {}}};
    const Bytes one = layOutPngFile(form);
    Bytes file(one.begin(), one.begin() + kIhdrEnd);
    for (size_t i = 0; i < kChunks; ++i) {
        file.insert(file.end(), one.begin() + kIhdrEnd, one.begin() + kIhdrEnd + kEmptyChunk);
    }
    file.insert(file.end(), one.begin() + kIhdrEnd + kEmptyChunk, one.end());
    {
        const Growth g;
        const PngImage img = decodePng(file.data(), file.size(), 0xFFFF);
        ASSERT_TRUE(img.ok()) << img.error;
        EXPECT_EQ(img.pixels.size(), 48u);
        EXPECT_LT(g.bytes(), 64 * kKiB);
    }
    const Bytes zeros(64 * kMiB, 0);
    const Growth g;
    EXPECT_FALSE(decodePng(zeros.data(), zeros.size(), 0xFFFF).ok());
    EXPECT_LT(g.bytes(), 64 * kKiB);
}

// A GIMP palette of a megabyte, nearly all blank lines, is read one line
// at a time; a byte more is not read.
TEST(ReaderMemory, PaletteTextIsReadALineAtATime) {
    std::string colours;
    for (int c = 0; c < 256; ++c) {
        colours += "1 2 3\n";
    }
    const std::string head = "GIMP Palette\n";
    std::string text = head + std::string(kPaletteTextLimit - head.size() - colours.size(), '\n');
    text += colours;
    const Bytes file = bytesOf(text);
    ASSERT_EQ(file.size(), kPaletteTextLimit);
    {
        const Growth g;
        const PaletteRead r = readPaletteFile(PaletteFormat::Gpl, file.data(), file.size());
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_LT(g.bytes(), 16 * kKiB);
    }
    const Bytes over = bytesOf(text + "\n");
    EXPECT_EQ(readPaletteFile(PaletteFormat::Gpl, over.data(), over.size()).error,
              "1048577 bytes; a palette of 256 colours takes a few kilobytes, and a file over "
              "1048576 bytes is not read");
}

// pack refuses a palette file past its format's size before reading it.
TEST(ReaderMemory, PackChecksAPaletteFilesSizeBeforeReadingIt) {
    Archive a;
    a.palettes.resize(1);
    BitmapEntry tile;
    tile.name = nameField("TILE.IMG");
    tile.width = 2;
    tile.height = 1;
    tile.pixels = {1, 2};
    a.entries = {tile};
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    ASSERT_EQ(spritearc({"unpack", "--palettes", "-o", "d", "in.arc"}, fs).status, 0);
    const std::string names[] = {"d/PAL000.gpl", "d/PAL000.act", "d/PAL000.png"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        MemoryFileSystem edited = fs;
        edited.files[name].resize(64 * kMiB);
        const Growth g;
        const SpritearcOutput o = spritearc({"pack", "-o", "out.arc", "d"}, edited);
        EXPECT_EQ(o.status, 3);
        EXPECT_NE(o.err.find("67108864 bytes; "), std::string::npos) << o.err;
        EXPECT_LT(g.bytes(), 4 * kMiB);
    }
}

// A large entry's RGBA image is made row by row as its pieces are deflated:
// unpack --rgba holds the entry's picture and mask and little more, never
// the RGBA image (twice their size) whole.
TEST(WriterMemory, UnpackMakesALargeRgbaImageRowByRow) {
    constexpr int kWidth = 4096;
    constexpr int kHeight = 2048;
    constexpr int64_t kImages = int64_t{kWidth} * kHeight * 2; // picture and mask
    Archive a;
    a.palettes.resize(1);
    RleEntry big;
    big.name = nameField("BIG.RLE");
    big.width = kWidth;
    big.height = kHeight;
    big.data = transparent(0); // every row empty: all cells from the row below
    big.offsets.assign(kHeight, 0);
    a.entries = {big};
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const Growth g;
    const SpritearcOutput o = spritearc({"unpack", "--rgba", "-j", "2", "in.arc"}, fs);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fs.files.count("in/BIG.rgba.png"), 1u);
    EXPECT_LT(g.bytes(), kImages + 16 * kMiB);
}

} // namespace
} // namespace s2b
