// spritearc unpack: the PNG files decoded back with libspng and compared with
// sprite2bmp's BMP files of the same archive, the file names, the same files
// for every thread count, a broken archive, and the manifest read back
// against the archive's bytes.
#include "arc_cli.hpp"
#include "archive_builder.hpp"
#include "forked_run.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "naming.hpp"
#include "run.hpp"
#include "spritearc_run.hpp"
#include "unpack.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace s2b {
namespace {

using namespace s2b::testing;

using Output = SpritearcOutput;

// A PNG file decoded: its colour type, size, pixel bytes as stored, PLTE.
struct DecodedPng {
    // No PNG colour type is negative, so a picture that failed to decode cannot pass for one of
    // the type a test expects.
    int colourType = -1;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    std::vector<std::array<uint8_t, 3>> palette;
    bool transparency = false; // a tRNS chunk
};

// Decodes without converting, so tests see the bytes the file really stores. Failures are recorded
// without stopping the test, since a function that returns a value cannot use gtest's ASSERT
// macros.
DecodedPng decodePng(const Bytes& file) {
    DecodedPng d;
    // The deleter frees the context on both ways out, the early return for a file without a header
    // included.
    const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    EXPECT_EQ(spng_set_png_buffer(ctx.get(), file.data(), file.size()), 0);
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) {
        ADD_FAILURE() << "no PNG";
        return d;
    }
    EXPECT_EQ(ihdr.bit_depth, 8);
    d.colourType = ihdr.color_type;
    d.width = ihdr.width;
    d.height = ihdr.height;
    // SPNG_FMT_PNG keeps the file's own layout: an indexed image gives one byte per pixel, its
    // palette index, and an 8-bit RGBA image four. A converting format would hide which index was
    // stored.
    size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size), 0);
    d.pixels.resize(size);
    EXPECT_EQ(spng_decode_image(ctx.get(), d.pixels.data(), size, SPNG_FMT_PNG, 0), 0);
    spng_plte plte{};
    // An image without a PLTE chunk makes this call fail, which is no error here: the palette just
    // stays empty.
    if (spng_get_plte(ctx.get(), &plte) == 0) {
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            d.palette.push_back({plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
        }
    }
    spng_trns trns{};
    d.transparency = spng_get_trns(ctx.get(), &trns) == 0;
    return d;
}

// An 8-bit BMP file: its pixel indices top row first, without padding, and
// its palette as red, green, blue.
struct DecodedBmp {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    std::vector<std::array<uint8_t, 3>> palette;
};

// Reads four bytes, lowest first; the caller must make sure that at + 3 lies inside the file. The
// bytes 36 04 00 00 (hex) give 0x436, or 1078. The top byte is widened before its shift because a
// value of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// Takes the layout for granted: a 14-byte file header, a 40-byte info header, then 256 palette
// entries of four bytes from byte 54. The pixel offset is read from the header, and the height is
// taken as positive, which in a BMP means that the bottom row is stored first.
DecodedBmp decodeBmp(const Bytes& file) {
    DecodedBmp d;
    const uint32_t offset = le32(file, 10);
    d.width = le32(file, 18);
    d.height = le32(file, 22);
    for (size_t i = 0; i < 256; ++i) {
        const size_t at = 54 + 4 * i;
        // A BMP palette entry is stored as blue, green, red and a fourth byte that is left out;
        // turning it round makes it comparable with PLTE.
        d.palette.push_back({file[at + 2], file[at + 1], file[at]});
    }
    // Stored rows are padded to a multiple of four bytes: a width of 5 gives 8 / 4 * 4 = 8, a
    // width of 4 gives 7 / 4 * 4 = 4.
    const size_t stride = (d.width + 3) / 4 * 4;
    for (uint32_t j = 0; j < d.height; ++j) {
        // Picture row j is stored row height - 1 - j: with three rows, the top one is read from
        // stored row 2. Copying just width bytes drops the padding.
        const size_t row = offset + stride * (d.height - 1 - j);
        d.pixels.insert(d.pixels.end(), file.begin() + static_cast<long>(row),
                        file.begin() + static_cast<long>(row + d.width));
    }
    return d;
}

// Returns a reference into the file system's map, good as long as that entry stays there. For a
// missing path the test is marked failed and the static empty file is returned, so the reference
// does not dangle.
const Bytes& fileAt(const MemoryFileSystem& fs, const std::string& path) {
    static const Bytes none;
    const auto it = fs.files.find(path);
    if (it == fs.files.end()) {
        ADD_FAILURE() << "no file " << path;
        return none;
    }
    return it->second;
}

Manifest manifestOf(const MemoryFileSystem& fs, const std::string& dir) {
    const Bytes& text = fileAt(fs, dir + "/manifest.json");
    return parseManifest(std::string(text.begin(), text.end()));
}

// Every image of the unpack in "in/" against sprite2bmp's BMP files of the
// same archive: the picture's indices and palette, the mask's values, and
// the RGBA image made of both.
void expectSameAsBmpRoute(const Bytes& archive) {
    // Without -o the images go to a directory named after the archive, so in.arc is unpacked into
    // "in/". That is the path used for both programs' files below.
    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    const Output o = spritearc({"unpack", "--rgba", "-j", "3", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The second program gets a file system of its own, so each one starts from the archive alone
    // and its files cannot be mixed with the other's.
    MemoryFileSystem bmpFs;
    bmpFs.files["in.arc"] = archive;
    ASSERT_EQ(exitStatus(run({"sprite2bmp", "in.arc"}, bmpFs)), 0);

    const Manifest m = manifestOf(fs, "in");
    for (const ManifestEntry& e : m.entries) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(e.picture);
        // Drops the four characters of ".png": the picture "R5.png" has its counterparts in
        // "R5.BMP" and "R5.MASK.BMP".
        const std::string base = e.picture->substr(0, e.picture->size() - 4);
        const DecodedPng pic = decodePng(fileAt(fs, "in/" + *e.picture));
        const DecodedBmp bmp = decodeBmp(fileAt(bmpFs, "in/" + base + ".BMP"));
        EXPECT_EQ(pic.colourType, SPNG_COLOR_TYPE_INDEXED);
        // The indexed picture must not carry transparency itself; that is held by the mask and the
        // RGBA image.
        EXPECT_FALSE(pic.transparency);
        EXPECT_EQ(pic.width, bmp.width);
        EXPECT_EQ(pic.height, bmp.height);
        EXPECT_EQ(pic.pixels, bmp.pixels);
        EXPECT_EQ(pic.palette, bmp.palette);
        // A bitmap entry has no alpha, so it must have neither of the other images even though
        // --rgba was given.
        if (!e.rle) {
            EXPECT_FALSE(e.mask);
            EXPECT_FALSE(e.rgba);
            continue;
        }
        ASSERT_TRUE(e.mask && e.rgba);
        const DecodedPng mask = decodePng(fileAt(fs, "in/" + *e.mask));
        EXPECT_EQ(mask.colourType, SPNG_COLOR_TYPE_GRAYSCALE);
        // The BMP mask's pixel indices are compared directly with the PNG's grey values, so both
        // have to use the same numbers for the same alpha.
        EXPECT_EQ(mask.pixels, decodeBmp(fileAt(bmpFs, "in/" + base + ".MASK.BMP")).pixels);
        const DecodedPng rgba = decodePng(fileAt(fs, "in/" + *e.rgba));
        EXPECT_EQ(rgba.colourType, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        // This has to stop the test on a mismatch, because the loop reads four bytes at 4 * i for
        // every pixel of the picture.
        ASSERT_EQ(rgba.pixels.size(), 4 * pic.pixels.size());
        for (size_t i = 0; i < pic.pixels.size(); ++i) {
            const uint8_t alpha = mask.pixels[i];
            // A fully transparent pixel must be four zero bytes, whatever colour its index has in
            // the picture. Any other pixel takes its colour through the palette and its alpha from
            // the mask.
            std::array<uint8_t, 4> want{};
            if (alpha != 0) {
                const auto& c = pic.palette[pic.pixels[i]];
                want = {c[0], c[1], c[2], alpha};
            }
            const std::array<uint8_t, 4> got{rgba.pixels[4 * i], rgba.pixels[4 * i + 1],
                                             rgba.pixels[4 * i + 2], rgba.pixels[4 * i + 3]};
            ASSERT_EQ(got, want) << "pixel " << i;
        }
    }
}

// Each component is kept within its bits of a 5-6-5 colour: below 32, 64 and 32. Index 1 gives (1,
// 3, 7) with salt 0 and (12, 14, 18) with salt 11, so an image written with the wrong palette
// shows. The colours recur every 64 indices.
Palette rampPalette(int salt) {
    Palette p;
    for (int i = 0; i < kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] =
            rgb565((i + salt) % 32, (i * 3 + salt) % 64, (i * 7 + salt) % 32);
    }
    return p;
}

// An RLE entry of the width whose rows hold every kind of run, the middle
// row short so that it takes cells from the row below it, and a bitmap
// entry of the same width on the other palette.
std::vector<Entry> entriesOfWidth(uint16_t w) {
    // The RLE entry uses palette 1, so an archive that takes these entries as they are needs at
    // least two palettes.
    RleEntry r;
    r.name = nameField("R" + std::to_string(w) + ".RLE");
    r.width = w;
    r.height = 3;
    r.pal = 1;
    for (int j = 0; j < 3; ++j) {
        std::vector<uint8_t> pixels;
        std::vector<Alpha> alpha;
        for (int i = 0; i < w; ++i) {
            // The value wraps at 256 in wide rows. The alpha changes with every pixel and each row
            // starts one step further on, so even at width 1 the three rows between them are given
            // all three alpha values.
            pixels.push_back(static_cast<uint8_t>(17 * j + 5 * i + 1));
            alpha.push_back(static_cast<Alpha>((i + j) % 3));
        }
        r.rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    // At width 5 this leaves four cells for row 2 to supply; at width 1 the single cell already
    // fills the row and nothing is borrowed.
    r.rows[1] = half({0x42}); // one cell; the rest from row 2
    BitmapEntry b;
    b.name = nameField("B" + std::to_string(w) + ".IMG");
    b.width = w;
    b.height = 2;
    for (int i = 0; i < 2 * w; ++i) {
        b.pixels.push_back(static_cast<uint8_t>(255 - 3 * i));
    }
    // The order matters to callers: some take element 0 as the RleEntry and element 1 as the
    // BitmapEntry with std::get, which throws on the wrong type.
    return {r, b};
}

TEST(Unpack, ImagesAreTheBmpRoutesForWidthsOneToNine) {
    // These widths go through every amount of BMP row padding, from three bytes at width 1 to none
    // at widths 4 and 8, and every remainder that a width can leave on division by four.
    for (uint16_t w = 1; w <= 9; ++w) {
        SCOPED_TRACE("width " + std::to_string(w));
        Archive a;
        a.palettes = {rampPalette(0), rampPalette(11)};
        a.entries = entriesOfWidth(w);
        expectSameAsBmpRoute(build(a));
    }
}

TEST(Unpack, SampleImagesAreTheBmpRoutes) {
    std::ifstream in(SPRITE2BMP_SAMPLE, std::ios::binary);
    const Bytes sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops here if the sample could not be read, which would leave it empty, or if it is not the
    // expected file. Replacing the sample means changing this number too.
    ASSERT_EQ(sample.size(), 10879u);
    expectSameAsBmpRoute(sample);
}

TEST(Unpack, FileNamesAreSafeAndUnique) {
    struct Case {
        std::string name;    // the name field's text
        std::string picture; // the picture file unpack writes
    };
    // The order of the cases is part of the test: of two names that differ in case alone, the
    // earlier keeps its plain form and the later one gets "~2".
    const std::vector<Case> cases = {
        {"HERO.RLE", "HERO.png"},
        {"hero.RLE", "hero~2.png"},         // differs only in case
        {"H\xC9RO.RLE", "H\xC3\x89RO.png"}, // Latin-1 as UTF-8
        {"h\xE9ro.RLE", "h\xC3\xA9ro~2.png"},
        {"A/B:C*D?.RLE", "A_B_C_D_.png"},
        {std::string("\x01X\x7F.RLE"), "_X_.png"},
        {".RLE", "_.png"}, // empty base name
        {"CON.RLE", "CON_.png"},
        {"lpt1.IMG", "lpt1_.png"},
    };
    Archive a;
    a.palettes.resize(1);
    for (const Case& c : cases) {
        RleEntry e;
        e.name = nameField(c.name);
        e.width = 1;
        e.height = 1;
        e.rows = {opaque({7})};
        // The extension decides which kind of entry is built. This matters for the count of files
        // below, as an RLE entry has a mask beside its picture and a bitmap has none.
        if (c.name.find(".IMG") != std::string::npos) {
            BitmapEntry b;
            b.name = e.name;
            b.width = 1;
            b.height = 1;
            b.pixels = {7};
            a.entries.push_back(b);
        } else {
            a.entries.push_back(e);
        }
    }
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const Output o = spritearc({"unpack", "-o", "out", "in.arc"}, fs);
    ASSERT_EQ(o.status, 0) << o.err;
    const Manifest m = manifestOf(fs, "out");
    ASSERT_EQ(m.entries.size(), cases.size());
    // Counts the files that must exist: the manifest, nine pictures and eight masks make 18, and
    // the archive itself the 19th. Two entries writing to one name would leave the map smaller
    // than that.
    size_t files = 1; // the manifest
    for (size_t i = 0; i < cases.size(); ++i) {
        const ManifestEntry& e = m.entries[i];
        ASSERT_TRUE(e.picture);
        EXPECT_EQ(*e.picture, cases[i].picture);
        EXPECT_EQ(fs.files.count("out/" + cases[i].picture), 1u) << cases[i].picture;
        files += 1;
        if (e.rle) {
            // The mask follows the picture's final name, suffix included: "hero~2.png" goes with
            // "hero~2.mask.png".
            const std::string stem = cases[i].picture.substr(0, cases[i].picture.size() - 4);
            EXPECT_EQ(e.mask, stem + ".mask.png");
            EXPECT_EQ(fs.files.count("out/" + stem + ".mask.png"), 1u);
            files += 1;
        }
    }
    EXPECT_EQ(fs.files.size(), 1 + files); // and the archive: no file shared
}

TEST(Unpack, FilesAreTheSameForEveryThreadCount) {
    Archive a;
    a.palettes = {rampPalette(3), rampPalette(9)};
    for (uint16_t i = 0; i < 40; ++i) {
        // The widths jump about between 1 and 300 (1, 38, 75 and so on), so neighbouring entries
        // differ much in the work they need.
        for (Entry& e : entriesOfWidth(static_cast<uint16_t>(1 + (i * 37) % 300))) {
            std::visit(
                [&](auto& x) {
                    // Both entries of a round get the same base name, "E5.RLE" and "E5" for
                    // instance, so the names made unique must also be the same on every run. The
                    // first letter still tells the kind, as entriesOfWidth starts RLE names with
                    // 'R'.
                    x.name = nameField("E" + std::to_string(i) + (x.name[0] == 'R' ? ".RLE" : ""));
                },
                e);
            a.entries.push_back(e);
        }
    }
    const Bytes archive = build(a);
    // Holds the whole file system after the run with one job, manifest included; the later runs
    // must match it byte for byte.
    decltype(MemoryFileSystem::files) first;
    for (const char* jobs : {"1", "8", "3"}) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archive;
        const Output o = spritearc({"unpack", "--rgba", "-j", jobs, "--level", "1", "in.arc"}, fs);
        ASSERT_EQ(o.status, 0) << o.err;
        if (first.empty()) {
            first = fs.files;
            // The archive, the manifest, and four files for each of the 40 rounds: picture, mask
            // and RGBA image of the RLE entry and the picture of the bitmap, 162 in all.
            EXPECT_EQ(first.size(), 1 + 1 + 40 * 4u);
        } else {
            EXPECT_TRUE(fs.files == first) << "-j " << jobs;
        }
    }
}

#if defined(__linux__)
// The threads of the process, counted each time a file is made.
class ThreadCounting final : public FileSystem {
  public:
    // Passes each call on to a file system that it does not own, which must therefore outlive it.
    explicit ThreadCounting(MemoryFileSystem& fs) : fs_(fs) {}
    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        return fs_.openRead(path, error);
    }
    void makeDirectory(const std::string& path) override { fs_.makeDirectory(path); }
    std::unique_ptr<OutputFile> create(const std::string& path) override {
        // Linux keeps one directory here for each thread of the process, so the number of entries
        // is the number of threads alive at this moment.
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        const long n = std::distance(begin(tasks), end(tasks));
        // Raises the maximum without a lock, as files may be created on several threads at once. A
        // failed exchange loads the current maximum into was, and the loop ends as soon as that is
        // no smaller than n.
        for (long was = most.load(); n > was && !most.compare_exchange_weak(was, n);) {
        }
        return fs_.create(path);
    }
    void keepIntact(const KeptFiles& ids) override { fs_.keepIntact(ids); }
    std::atomic<long> most{0};

  private:
    MemoryFileSystem& fs_;
};

// unpack's default -j follows the processors the process may run on: on
// one, one encoding thread beside the decoding one, the manifest's and
// this one, however many the machine has. (The pool's workers live from
// before the first file to after the last.)
TEST(Unpack, TheDefaultJobsFollowTheAffinity) {
    Archive a;
    a.palettes = {rampPalette(3), rampPalette(9)};
    a.entries = entriesOfWidth(5);
    const Bytes archive = build(a);
    // The work is done in a child process, so the narrowed affinity does not stay with the tests
    // that follow and their threads are not counted. The exit status carries the result: 2 if the
    // affinity could not be set, 3 if unpack failed.
    const int status = runForked(
        [&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            // This has to come before unpack starts: the number of jobs is taken from the
            // affinity, and threads created later inherit it.
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                return 2;
            }
            MemoryFileSystem memory;
            memory.files["in.arc"] = archive;
            ThreadCounting fs(memory);
            const Output o = spritearc({"unpack", "--quiet", "in.arc"}, fs);
            if (o.status != 0) {
                std::fputs(o.err.c_str(), stderr);
                return 3;
            }
            // At least two shows that the count saw a thread besides the main one. Anything
            // outside the range goes into the status: eight threads at once come out as 18.
            return fs.most >= 2 && fs.most <= 4 ? 0 : 10 + static_cast<int>(fs.most);
        },
        Interrupt{});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the most threads at once, when not 2 to 4";
}
#endif

// Entries whose files PNG's writer makes in pieces (each image over 1 MiB):
// an RLE entry with runs of every kind and a bitmap entry, 1100 x 1000.
Bytes largeEntries() {
    // 1100 x 1000 is 1,100,000 pixels, just over the 1,048,576 of a MiB at one byte each. Making
    // either side much smaller would take the images below that size and lose the point of these
    // entries.
    constexpr uint16_t kWidth = 1100;
    constexpr uint16_t kHeight = 1000;
    RleEntry r;
    r.name = nameField("BIG.RLE");
    r.width = kWidth;
    r.height = kHeight;
    for (int j = 0; j < kHeight; ++j) {
        std::vector<uint8_t> pixels;
        std::vector<Alpha> alpha;
        for (int i = 0; i < kWidth; ++i) {
            // Colours change every 7 columns and 3 rows, alpha every 50 columns and 40 rows, so
            // the rows hold long runs, unlike those of entriesOfWidth.
            pixels.push_back(static_cast<uint8_t>((i / 7 + j / 3) % 251));
            alpha.push_back(static_cast<Alpha>((i / 50 + j / 40) % 3));
        }
        r.rows.push_back(encodeRow(pixels.data(), alpha.data(), pixels.size()));
    }
    Bytes plain;
    for (int k = 0; k < kWidth * kHeight; ++k) {
        plain.push_back(static_cast<uint8_t>((k % kWidth) * 5 / 13 + k / kWidth));
    }
    Archive a;
    a.palettes = {rampPalette(5)};
    a.entries = {r, bitmapOf("PLAIN.IMG", kWidth, kHeight, plain)};
    return build(a);
}

TEST(Unpack, LargeEntriesAreTheBmpRoutesOnEveryThreadCount) {
    const Bytes archive = largeEntries();
    // Checks the pixels with three jobs; the loop below then compares the files themselves between
    // one job and five.
    expectSameAsBmpRoute(archive);
    decltype(MemoryFileSystem::files) first;
    for (const char* jobs : {"1", "5"}) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archive;
        const Output o = spritearc({"unpack", "--rgba", "-j", jobs, "in.arc"}, fs);
        ASSERT_EQ(o.status, 0) << o.err;
        if (first.empty()) {
            first = fs.files;
        } else {
            EXPECT_TRUE(fs.files == first) << "-j " << jobs;
        }
    }
}

// --compression names levels: fast is --level 1, default --level 6, and
// max libdeflate's strongest, whose files hold the same pixels; it and
// --level exclude each other.
TEST(Unpack, CompressionNamesLevels) {
    const Bytes archive = largeEntries();
    // Each call unpacks into a fresh file system and returns everything in it, so a comparison of
    // two results covers names, images and manifest together.
    auto files = [&](const std::vector<std::string>& options) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archive;
        std::vector<std::string> args = {"unpack", "-q", "--rgba"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("in.arc");
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 0) << o.err;
        return fs.files;
    };
    const auto byDefault = files({});
    EXPECT_TRUE(files({"--compression", "fast"}) == files({"--level", "1"}));
    EXPECT_TRUE(files({"--compression", "default"}) == byDefault);
    const auto strongest = files({"--compression", "max"});
    ASSERT_EQ(strongest.size(), byDefault.size());
    for (const auto& [path, bytes] : byDefault) {
        if (path.size() > 4 && path.substr(path.size() - 4) == ".png") {
            // The bytes must differ from the default's, or max would pass this test by doing
            // nothing; the decoded images below must nevertheless be equal.
            EXPECT_NE(strongest.at(path), bytes) << path;
            const DecodedPng a = decodePng(strongest.at(path));
            const DecodedPng b = decodePng(bytes);
            EXPECT_EQ(a.colourType, b.colourType) << path;
            EXPECT_TRUE(a.pixels == b.pixels) << path;
            EXPECT_EQ(a.palette, b.palette) << path;
        }
    }

    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    // An unknown name, then both options together in either order, the last time with the sheet
    // command. Each must be refused as a usage error before any work is done.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"unpack", "--compression", "best", "in.arc"},
          {"unpack", "--compression", "max", "--level", "9", "in.arc"},
          {"sheet", "--level", "1", "--compression", "fast", "in.arc"}}) {
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 2) << args[1] << " " << args[2];
        EXPECT_EQ(o.err.rfind("spritearc: ", 0), 0u) << o.err;
    }
}

TEST(Unpack, ABrokenArchiveUnpacksTheEntriesBeforeTheBreak) {
    Archive a;
    a.palettes.resize(2);
    a.entries = entriesOfWidth(4);
    // A copy of the good entry with one row spoilt, placed between the two others: R4 comes before
    // the break and B4 after it.
    RleEntry bad = std::get<RleEntry>(a.entries[0]);
    bad.name = nameField("BAD.RLE");
    bad.rows[0] = transparent(5); // more than the row's 4 cells
    a.entries.insert(a.entries.begin() + 1, bad);
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    const Output o = spritearc({"unpack", "in.arc"}, fs);
    EXPECT_EQ(o.status, 3);
    std::ostringstream checkOut;
    ASSERT_EQ(spritearcMain({"spritearc", "check", "in.arc"}, checkOut, checkOut, fs), 3);
    // unpack must report the break in the very words of check, with the program's name in front.
    EXPECT_EQ(o.err, "spritearc: " + checkOut.str());
    EXPECT_EQ(fs.files.count("in/R4.png"), 1u);
    EXPECT_EQ(fs.files.count("in/R4.mask.png"), 1u);
    EXPECT_EQ(fs.files.count("in/BAD.png"), 0u);
    // B4 is sound in itself but lies behind the break, so it must not be written.
    EXPECT_EQ(fs.files.count("in/B4.png"), 0u);
    const Manifest m = manifestOf(fs, "in");
    ASSERT_EQ(m.entries.size(), 1u);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->entry, 1);
    EXPECT_EQ(m.error->reason, "row 0 yields 5 pixels, more than its 4 cells");

    // Cut inside the palette block: no entry, the head as far as it goes.
    MemoryFileSystem cut;
    cut.files["in.arc"] = Bytes(405, 0x11);
    // One palette is declared, so reading must go on past the head and into the palettes, where
    // the file of 405 bytes ends.
    cut.files["in.arc"][kPalCountPos] = 1;
    EXPECT_EQ(spritearc({"unpack", "in.arc"}, cut).status, 3);
    const Manifest early = manifestOf(cut, "in");
    ASSERT_TRUE(early.error);
    // The break comes before the first entry, so there is no entry number to give.
    EXPECT_FALSE(early.error->entry);
    EXPECT_EQ(early.head, Bytes(400, 0x11));
    EXPECT_TRUE(early.palettes.empty());
}

// Two digits for each byte, the high half first: 0xA5 becomes "a5". Comparing such text makes a
// failed check of raw bytes readable.
std::string hex(const Bytes& b) {
    std::string s;
    for (const uint8_t v : b) {
        s += "0123456789abcdef"[v >> 4];
        s += "0123456789abcdef"[v & 15];
    }
    return s;
}

TEST(Unpack, ManifestHoldsEveryByteTheImagesDoNot) {
    // Fills the bytes that no field accounts for, so each gap read back from the manifest can be
    // recognised. It is static so that the lambda below can use it without a capture.
    static constexpr uint8_t kGap = 0xA5;
    Archive a;
    a.palettes = {rampPalette(1), rampPalette(2)};
    a.gap = kGap;
    a.trailer = {1, 2, 3, 4};
    RleEntry r = std::get<RleEntry>(entriesOfWidth(5)[0]);
    BitmapEntry b = std::get<BitmapEntry>(entriesOfWidth(5)[1]);
    b.pal = 1;
    BitmapEntry moved = b; // pal at the data start, over the first row
    moved.name = nameField("MOVED.IMG");
    // With a size of 0 the palette number falls on the first two pixels. Those are set to 1 and 0,
    // which read lowest byte first is the 1 that pal already holds, so the same bytes serve as
    // both.
    moved.size = 0;
    moved.pixels[0] = 1; // pal 1 stored there
    moved.pixels[1] = 0;
    RleEntry empty;
    empty.name = nameField("EMPTY.RLE");
    empty.width = 7;
    a.entries = {r, b, moved, empty};
    const Bytes archive = build(a);
    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    ASSERT_EQ(spritearc({"unpack", "-j", "2", "in.arc"}, fs).status, 0);
    const Manifest m = manifestOf(fs, "in");

    auto gap = [](size_t n) { return Bytes(n, kGap); };
    EXPECT_EQ(m.archive, "in.arc");
    EXPECT_EQ(m.size, archive.size());
    EXPECT_EQ(m.head, gap(400));
    EXPECT_EQ(m.paletteCountGap, gap(3));
    ASSERT_EQ(m.palettes.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(m.palettes[k].colours, a.palettes[k].colours);
        EXPECT_EQ(m.palettes[k].gap, gap(13));
    }
    EXPECT_EQ(m.entriesDeclared, 4);
    EXPECT_EQ(m.entryCountGap, gap(2));
    EXPECT_EQ(m.trailer, a.trailer);
    EXPECT_FALSE(m.error);
    ASSERT_EQ(m.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const ManifestEntry& e = m.entries[i];
        const Bytes record = entryBytes(a.entries[i], kGap);
        EXPECT_EQ(e.index, static_cast<int>(i));
        // The first 32 bytes of the record must come back exactly, whatever follows the name's
        // text in them.
        EXPECT_EQ(hex(Bytes(e.field.value().begin(), e.field.value().end())),
                  hex(Bytes(record.begin(), record.begin() + 32)));
        EXPECT_EQ(e.sizeGap, gap(13));
        EXPECT_EQ(e.heightGap, gap(2));
        EXPECT_EQ(e.widthGap, gap(10));
    }
    const ManifestEntry& rle = m.entries[0];
    EXPECT_TRUE(rle.rle);
    EXPECT_EQ(rle.name, "R5.RLE");
    EXPECT_EQ(rle.palette, 1);
    EXPECT_EQ(rle.dataGap, gap(16));
    EXPECT_EQ(rle.offsetGaps, gap(3));
    EXPECT_EQ(rle.tail, gap(2));
    EXPECT_EQ(rle.picture, "R5.png");
    EXPECT_EQ(rle.mask, "R5.mask.png");
    EXPECT_FALSE(rle.rgba);

    const ManifestEntry& bitmap = m.entries[1];
    EXPECT_FALSE(bitmap.rle);
    // Two rows of five pixels and the four gap bytes between them make up the 14. The palette
    // number comes right after, which is why it opens the tail checked below.
    EXPECT_EQ(bitmap.size, 14u);
    EXPECT_EQ(bitmap.rowGaps, gap(4));
    EXPECT_EQ(bitmap.tail, (Bytes{1, 0, kGap, kGap, kGap})); // pal where size puts it
    EXPECT_FALSE(bitmap.mask);
    EXPECT_EQ(m.entries[2].size, 0u);
    // Here the palette number lies among the pixels, so the tail holds nothing but gap bytes.
    EXPECT_EQ(m.entries[2].tail, gap(5));

    // An entry without rows has nothing to draw, yet it keeps its place and its width in the
    // manifest, so that no byte of its record is lost.
    const ManifestEntry& none = m.entries[3];
    EXPECT_EQ(none.width, 7);
    EXPECT_EQ(none.height, 0);
    EXPECT_FALSE(none.picture);
    EXPECT_FALSE(none.mask);
    EXPECT_TRUE(none.offsetGaps.empty());
    EXPECT_EQ(fs.files.count("in/EMPTY.png"), 0u);
}

TEST(Unpack, AnEntryTooLargeForMemoryIsSkipped) {
    Archive a;
    a.palettes.resize(2);
    a.entries = entriesOfWidth(8);
    RleEntry huge;
    huge.name = nameField("HUGE.RLE");
    huge.width = 65535;
    huge.height = 65535;
    huge.data = transparent(0); // every row empty: all cells from the row below
    // All rows point at the same empty row, so the archive stays small although each image would
    // need 65535 x 65535 = 4,294,836,225 pixels.
    huge.offsets.assign(65535, 0);
    a.entries.insert(a.entries.begin() + 1, huge);
    MemoryFileSystem fs;
    fs.files["in.arc"] = build(a);
    UnpackOptions options;
    options.archive = "in.arc";
    // Setting the limit to 1 MiB makes the outcome independent of the memory of the machine. The
    // small entries on either side fit well within it.
    options.imageMemory = 1 << 20;
    std::ostringstream err;
    EXPECT_EQ(exitStatus(unpackArchive(options, err, fs)), 4);
    EXPECT_EQ(err.str(), "spritearc: entry 1 \"HUGE.RLE\": its 65535 x 65535 images do not fit "
                         "in memory; its files are skipped\n");
    EXPECT_EQ(fs.files.count("in/HUGE.png") + fs.files.count("in/HUGE.mask.png"), 0u);
    EXPECT_EQ(fs.files.count("in/R8.png") + fs.files.count("in/B8.png"), 2u);
    const Manifest m = manifestOf(fs, "in");
    ASSERT_EQ(m.entries.size(), 3u);
    // Skipping an entry is not a break in the archive: the status tells of the missing files, but
    // all three entries are listed and the one after HUGE is still written.
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.entries[1].picture, "HUGE.png"); // the file is missing, as any not written
}

TEST(Unpack, UsageAndFilesThatCannotBeWritten) {
    MemoryFileSystem fs;
    Archive a;
    a.palettes.resize(2);
    a.entries = entriesOfWidth(2);
    fs.files["in.arc"] = build(a);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"unpack"},
                                                 {"unpack", "-j", "0", "in.arc"},
                                                 {"unpack", "--level", "10", "in.arc"},
                                                 {"unpack", "--colour", "in.arc"}}) {
        const Output o = spritearc(args, fs);
        EXPECT_EQ(o.status, 2) << args.back();
        EXPECT_EQ(o.err.rfind("spritearc: ", 0), 0u) << o.err;
    }
    // An archive that cannot be opened shares status 2 with the usage errors; a file that cannot
    // be written gives 4, as below.
    EXPECT_EQ(spritearc({"unpack", "missing.arc"}, fs).status, 2);

    // The picture cannot be created: the others and the manifest are written.
    fs.failCreate.insert("deep/er/R2.png");
    const Output o = spritearc({"unpack", "-o", "deep/er", "in.arc"}, fs);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, nativeSeparators("spritearc: deep/er/R2.png: cannot be written\n"));
    // The failure concerns one file and not the entry: the mask of the same sprite is still
    // written.
    EXPECT_EQ(fs.files.count("deep/er/R2.mask.png"), 1u);
    EXPECT_EQ(fs.files.count("deep/er/B2.png"), 1u);
    EXPECT_EQ(fs.files.count("deep/er/manifest.json"), 1u);
}

// The status line on each kind of terminal: none on a file or pipe, escape
// codes clearing the line where the terminal takes them, else spaces; it is
// gone from the screen at the end either way.
TEST(Unpack, ProgressLineOnEachKindOfTerminal) {
    Archive a;
    a.palettes.resize(2);
    a.entries = entriesOfWidth(2);
    const std::string clearEscape = "\r\x1b[K";
    for (const Terminal t : {Terminal::None, Terminal::Plain, Terminal::Escapes}) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = build(a);
        std::ostringstream out;
        std::ostringstream err;
        // Calls the program's main function directly, as the kind of terminal is passed as its
        // last argument.
        ASSERT_EQ(spritearcMain({"spritearc", "unpack", "in.arc"}, out, err, fs, t), 0);
        const std::string shown = err.str();
        if (t == Terminal::None) {
            EXPECT_EQ(shown, "");
            continue;
        }
        const size_t drawn = shown.find("entries written, ");
        ASSERT_NE(drawn, std::string::npos) << shown;
        // The line starts by going back to the first column, so each drawing covers the one before
        // instead of following it.
        EXPECT_EQ(shown[0], '\r');
        if (t == Terminal::Escapes) {
            ASSERT_GE(shown.size(), clearEscape.size());
            EXPECT_EQ(shown.substr(shown.size() - clearEscape.size()), clearEscape);
        } else {
            EXPECT_EQ(shown.find('\x1b'), std::string::npos);
            // The last line is overwritten with as many spaces.
            const size_t last = shown.rfind('\r', shown.size() - 2);
            // The output ends in a carriage return, the text, a carriage return, spaces and a last
            // carriage return. In "\rabc  \r   \r" last is 6 and before is 0; the text between
            // them is trimmed to "abc", so three spaces must follow.
            const size_t before = shown.rfind('\r', last - 1);
            ASSERT_NE(before, std::string::npos) << shown;
            std::string line = shown.substr(before + 1, last - before - 1);
            line.erase(line.find_last_not_of(' ') + 1); // what a longer line before left
            EXPECT_EQ(shown.substr(last), "\r" + std::string(line.size(), ' ') + "\r");
        }
    }
}

// Files of large entries are written by several workers at once; the
// messages for those that cannot be written still come in entry order.
TEST(Unpack, MessagesComeInEntryOrderOnEveryThreadCount) {
    Archive a;
    a.palettes.resize(1);
    for (int k = 0; k < 8; ++k) {
        BitmapEntry b;
        b.name = nameField("B" + std::to_string(k) + ".IMG");
        b.width = 1100; // over a megabyte: a batch of its own
        b.height = 1000;
        // B1's noise takes its worker longest; the others are one colour.
        uint32_t seed = 1;
        // A fixed starting value gives the same noise on every run. The unsigned arithmetic wraps
        // by definition, and the byte is taken from the upper half of the number, since the low
        // bits of such a generator repeat quickly.
        for (int i = 0; i < b.width * b.height; ++i) {
            seed = seed * 1103515245u + 12345u;
            b.pixels.push_back(k == 1 ? static_cast<uint8_t>(seed >> 16) : uint8_t{7});
        }
        a.entries.push_back(b);
    }
    const Bytes archive = build(a);
    // One job gives the order for comparison; with eight there can be a worker for each bitmap, so
    // B4 and B6 may fail long before B1 does.
    for (const char* jobs : {"1", "8"}) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archive;
        // The set's own order plays no part: the messages must follow the entries, B1, B4 and then
        // B6.
        fs.failCreate = {"in/B6.png", "in/B1.png", "in/B4.png"};
        const Output o = spritearc({"unpack", "-j", jobs, "in.arc"}, fs);
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(o.err, nativeSeparators("spritearc: in/B1.png: cannot be written\n"
                                          "spritearc: in/B4.png: cannot be written\n"
                                          "spritearc: in/B6.png: cannot be written\n"))
            << "-j " << jobs;
        // B7 comes after all three failures, so its presence and the manifest's show that the run
        // went on to the end.
        EXPECT_EQ(fs.files.count("in/B7.png") + fs.files.count("in/manifest.json"), 2u);
    }
}

} // namespace
} // namespace s2b
