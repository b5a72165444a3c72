// The PNG encoder, checked by decoding its files back with libspng.
#include "case_name.hpp"
#include "png.hpp"
#include "png_files.hpp"
#include "png_pieces.hpp"
#include "png_read.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace s2b {
namespace {

// Decoding ---------------------------------------------------------------------

struct Decoded {
    // The first libspng error met, 0 when every step passed. The fields below are only meaningful
    // when it is 0, so tests check it first.
    int error = 0;
    spng_ihdr ihdr{};
    std::vector<uint8_t> pixels; // as stored, no conversion
    bool hasPlte = false;
    spng_plte plte{};
};

// Runs the libspng calls as a chain in which each step starts only if error is still 0. The first
// failure is therefore what the caller sees, and later fields keep their defaults. The context
// reads from png's own buffer, which the caller keeps alive for the whole call.
Decoded decode(const std::vector<uint8_t>& png) {
    Decoded d;
    // The deleter frees the context on return, whichever step failed.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    size_t size = 0;
    d.error = spng_set_png_buffer(ctx.get(), png.data(), png.size());
    if (d.error == 0) {
        d.error = spng_get_ihdr(ctx.get(), &d.ihdr);
    }
    if (d.error == 0) {
        // The size has to come from libspng after the header is read, since it depends on the
        // width, height and colour type. The decode call is given the same format, so the buffer
        // fits exactly.
        d.error = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size);
    }
    if (d.error == 0) {
        d.pixels.resize(size);
        d.error = spng_decode_image(ctx.get(), d.pixels.data(), size, SPNG_FMT_PNG, 0);
    }
    if (d.error == 0) {
        // A PNG without a PLTE chunk makes this call return an error code, which is an answer here
        // and not a failure. It goes into hasPlte and leaves error at 0.
        d.hasPlte = spng_get_plte(ctx.get(), &d.plte) == 0;
    }
    return d;
}

// Reads four bytes, highest first, so 00 00 01 02 gives 258. There is no bounds check: callers
// make sure that pos + 4 lies within b. Each shifted byte is widened to uint32_t first, because a
// plain uint8_t becomes a signed int and a byte of 128 or more shifted by 24 would not fit it.
uint32_t bigEndian32(const std::vector<uint8_t>& b, size_t pos) {
    return uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 |
           b[pos + 3];
}

// The chunk types in file order, a run of IDAT chunks counted once; "bad"
// where the chunk layout does not add up to the file.
std::vector<std::string> chunkTypes(const std::vector<uint8_t>& png) {
    constexpr size_t kSignature = 8;
    constexpr size_t kChunkOverhead = 12; // length, type, CRC
    std::vector<std::string> types;
    // The signature is skipped, not compared, and CRCs are not checked here either; decode()
    // leaves both to libspng. A file of 8 bytes or fewer gives an empty list.
    size_t pos = kSignature;
    while (pos < png.size()) {
        // This test comes before the subtraction of kChunkOverhead below, which would wrap round
        // to a huge size_t if fewer than 12 bytes were left.
        if (png.size() - pos < kChunkOverhead) {
            types.push_back("bad");
            break;
        }
        const uint32_t length = bigEndian32(png, pos);
        std::string type;
        // The type follows the 4 length bytes, so it sits at pos + 4 to pos + 7.
        for (size_t k = pos + 4; k < pos + 8; ++k) {
            type += static_cast<char>(png[k]);
        }
        // Compares the length with what is left and does not add it to pos, so a huge length
        // cannot move pos past the end.
        if (length > png.size() - pos - kChunkOverhead) {
            types.push_back("bad");
            break;
        }
        // Only neighbouring IDAT chunks merge: IHDR, IDAT, IDAT, IEND gives IHDR, IDAT, IEND. An
        // IDAT that comes after some other chunk is listed again, so a split run shows up in the
        // comparison.
        if (type != "IDAT" || types.empty() || types.back() != "IDAT") {
            types.push_back(type);
        }
        pos += kChunkOverhead + length;
    }
    return types;
}

// Test images ------------------------------------------------------------------

// Every colour different, red and blue apart, so that order and channel
// mix-ups show.
PngPalette testPalette() {
    PngPalette p;
    for (size_t i = 0; i < p.size(); ++i) {
        // Entry 200 is (200, 55, 123), the blue being 1403 modulo 256. Since 7 is odd, the blues
        // also run through all 256 values without a repeat.
        p[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                static_cast<uint8_t>(i * 7 + 3)};
    }
    return p;
}

// Three rows are enough for every column of testMask() to hold all of its three values, so even
// the images of width 1 have transparent, half and opaque pixels.
constexpr uint32_t kHeight = 3;

// No two neighbouring pixels alike, rows unlike each other.
std::vector<uint8_t> testIndices(uint32_t width, uint32_t height) {
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Wraps modulo 256. Row 0 starts 250, 31, 68 and row 1 starts at 95, so indices near
            // both ends of the palette turn up even in narrow images.
            px.push_back(static_cast<uint8_t>(x * 37 + y * 101 + 250));
        }
    }
    return px;
}

std::vector<uint8_t> testMask(uint32_t width, uint32_t height) {
    constexpr uint8_t kValues[] = {0x00, 0x80, 0xFF};
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Each row starts two values further on than the one above: row 0 begins with 0x00,
            // row 1 with 0xFF and row 2 with 0x80. A swapped or shifted row therefore changes the
            // result.
            px.push_back(kValues[(x + 2 * y) % 3]);
        }
    }
    return px;
}

// The picture's colours with the mask's alpha, (0, 0, 0, 0) where transparent.
std::vector<uint8_t> testRgba(uint32_t width, uint32_t height) {
    const PngPalette pal = testPalette();
    const std::vector<uint8_t> idx = testIndices(width, height);
    const std::vector<uint8_t> mask = testMask(width, height);
    std::vector<uint8_t> px;
    for (size_t i = 0; i < idx.size(); ++i) {
        // Pixel 0 has mask 0 and becomes (0, 0, 0, 0). Pixel 1 of a row at least two wide has
        // index 31 and mask 0x80 and becomes (31, 224, 220, 128).
        const PngColour c = mask[i] == 0 ? PngColour{} : pal[idx[i]];
        px.insert(px.end(), {c.red, c.green, c.blue, mask[i]});
    }
    return px;
}

// Round trips ------------------------------------------------------------------

class PngRoundTrip : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {
  protected:
    uint32_t width() const { return std::get<0>(GetParam()); }
    int level() const { return std::get<1>(GetParam()); }

    // Decodes f and checks what every kind shares: the size, 8 bits, no
    // interlace, and the chunks.
    Decoded decodeChecked(const PngFile& f, uint8_t colourType,
                          const std::vector<std::string>& chunks) const {
        // These are EXPECT checks because the ASSERT macros return without a value and so cannot
        // stand in a function that returns a Decoded. After a failure the remaining checks still
        // run, and the caller gets whatever was decoded.
        EXPECT_TRUE(f.ok()) << f.error;
        const Decoded d = decode(f.bytes);
        EXPECT_EQ(d.error, 0) << spng_strerror(d.error);
        EXPECT_EQ(d.ihdr.width, width());
        EXPECT_EQ(d.ihdr.height, kHeight);
        EXPECT_EQ(d.ihdr.bit_depth, 8);
        EXPECT_EQ(d.ihdr.color_type, colourType);
        EXPECT_EQ(d.ihdr.interlace_method, SPNG_INTERLACE_NONE);
        EXPECT_EQ(chunkTypes(f.bytes), chunks);
        return d;
    }
};

// The IDAT chunks' data joined.
std::vector<uint8_t> idatData(const std::vector<uint8_t>& png, size_t* chunks = nullptr) {
    std::vector<uint8_t> deflated;
    size_t count = 0;
    // With at least 12 bytes left, the subtraction in the length check below cannot wrap.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t length = bigEndian32(png, pos);
        if (length > png.size() - pos - 12) {
            break;
        }
        if (std::string(png.begin() + static_cast<long>(pos) + 4,
                        png.begin() + static_cast<long>(pos) + 8) == "IDAT") {
            // The data begins 8 bytes into the chunk, after length and type, and the 4 CRC bytes
            // behind it are left out.
            deflated.insert(deflated.end(), png.begin() + static_cast<long>(pos) + 8,
                            png.begin() + static_cast<long>(pos) + 8 + length);
            ++count;
        }
        pos += 12 + length;
    }
    if (chunks != nullptr) {
        *chunks = count;
    }
    return deflated;
}

// The image data, the IDAT data inflated (zlib checks its Adler-32), of
// `rows` rows of rowBytes bytes and a filter byte each.
std::vector<uint8_t> imageData(const std::vector<uint8_t>& png, size_t rowBytes, size_t rows) {
    const std::vector<uint8_t> deflated = idatData(png);
    // The buffer has exactly the expected size: 3 rows of 4 bytes need (4 + 1) * 3 = 15.
    std::vector<uint8_t> raw((rowBytes + 1) * rows);
    uLongf size = static_cast<uLongf>(raw.size());
    // uncompress takes the room in size and puts the number of bytes written there. Too much data
    // makes the call itself fail, while too little passes it and is caught by comparing size with
    // the buffer.
    EXPECT_EQ(uncompress(raw.data(), &size, deflated.data(), static_cast<uLong>(deflated.size())),
              Z_OK);
    EXPECT_EQ(size, raw.size());
    return raw;
}

// The filter byte of every row.
std::vector<uint8_t> rowFilters(const std::vector<uint8_t>& png, size_t rowBytes, size_t rows) {
    const std::vector<uint8_t> raw = imageData(png, rowBytes, rows);
    std::vector<uint8_t> filters;
    for (size_t r = 0; r < rows; ++r) {
        // Rows lie rowBytes + 1 apart, so with 4 bytes a row the filter bytes are at 0, 5 and 10.
        filters.push_back(raw[r * (rowBytes + 1)]);
    }
    return filters;
}

// Every kind is written unfiltered: each row's filter byte is 0 (None).
TEST_P(PngRoundTrip, EveryRowOfEveryKindIsUnfiltered) {
    const std::vector<uint8_t> none(kHeight, 0);
    EXPECT_EQ(rowFilters(encodeIndexedPng(width(), kHeight, testIndices(width(), kHeight),
                                          testPalette(), level())
                             .bytes,
                         width(), kHeight),
              none);
    EXPECT_EQ(rowFilters(encodeGreyPng(width(), kHeight, testMask(width(), kHeight), level()).bytes,
                         width(), kHeight),
              none);
    // The row length is in bytes, not pixels. With plain width() the stride would be wrong and
    // pixel bytes would be taken for filter bytes.
    EXPECT_EQ(rowFilters(encodeRgbaPng(width(), kHeight, testRgba(width(), kHeight), level()).bytes,
                         4 * width(), kHeight),
              none);
}

TEST_P(PngRoundTrip, IndexedKeepsIndicesAndAllColoursInOrder) {
    const PngPalette pal = testPalette();
    const std::vector<uint8_t> idx = testIndices(width(), kHeight);
    const Decoded d = decodeChecked(encodeIndexedPng(width(), kHeight, idx, pal, level()),
                                    SPNG_COLOR_TYPE_INDEXED, {"IHDR", "PLTE", "IDAT", "IEND"});
    EXPECT_EQ(d.pixels, idx);
    // ASSERT ends the test here when there is no palette, since plte would then be all zeros and
    // the loop would report nearly every colour.
    ASSERT_TRUE(d.hasPlte);
    ASSERT_EQ(d.plte.n_entries, 256u);
    for (size_t i = 0; i < pal.size(); ++i) {
        EXPECT_EQ(d.plte.entries[i].red, pal[i].red) << i;
        EXPECT_EQ(d.plte.entries[i].green, pal[i].green) << i;
        EXPECT_EQ(d.plte.entries[i].blue, pal[i].blue) << i;
    }
}

TEST_P(PngRoundTrip, GreyKeepsMaskValues) {
    const std::vector<uint8_t> mask = testMask(width(), kHeight);
    const Decoded d = decodeChecked(encodeGreyPng(width(), kHeight, mask, level()),
                                    SPNG_COLOR_TYPE_GRAYSCALE, {"IHDR", "IDAT", "IEND"});
    // The colour type and the bit depth were checked in decodeChecked(), so the stored bytes can
    // be compared directly with the mask, one byte a pixel.
    EXPECT_EQ(d.pixels, mask);
    EXPECT_FALSE(d.hasPlte);
}

TEST_P(PngRoundTrip, RgbaKeepsEveryChannel) {
    const std::vector<uint8_t> rgba = testRgba(width(), kHeight);
    const Decoded d = decodeChecked(encodeRgbaPng(width(), kHeight, rgba, level()),
                                    SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {"IHDR", "IDAT", "IEND"});
    // The mask values 0x00, 0x80 and 0xFF are all present as alphas, so a coder that multiplied
    // colours by alpha or dropped half transparency would fail.
    EXPECT_EQ(d.pixels, rgba);
}

// Range leaves out its end, so the widths are 1 to 9, each run at both levels.
INSTANTIATE_TEST_SUITE_P(OddWidthsAndLevels, PngRoundTrip,
                         ::testing::Combine(::testing::Range(uint32_t{1}, uint32_t{10}),
                                            ::testing::Values(kMinDeflateLevel, kMaxDeflateLevel)),
                         [](const auto& c) {
                             // Test names must be unique and made of letters, digits and
                             // underscores, hence width and level are both spelled into the name.
                             return "width" + std::to_string(std::get<0>(c.param)) + "_level" +
                                    std::to_string(std::get<1>(c.param));
                         });

// One flat image encoded at both ends of the scale. If the level were ignored, both files would
// have the same size and one of the two bounds would fail. The last check encodes again with the
// same input and expects the same bytes.
TEST(PngLevel, ReachesDeflateAndEncodingRepeatsExactly) {
    constexpr uint32_t kSide = 256;
    const std::vector<uint8_t> flat(kSide * kSide, 7);
    const PngFile stored = encodeIndexedPng(kSide, kSide, flat, testPalette(), 0);
    const PngFile packed = encodeIndexedPng(kSide, kSide, flat, testPalette(), 9);
    ASSERT_TRUE(stored.ok() && packed.ok());
    // Level 0 stores every row (its filter byte and pixels) uncompressed.
    EXPECT_GT(stored.bytes.size(), kSide * (kSide + 1));
    // Level 0 needs more than 256 * 257 = 65792 bytes, while 65536 equal pixels must shrink below
    // 4096 at level 9.
    EXPECT_LT(packed.bytes.size(), kSide * kSide / 16);
    EXPECT_EQ(encodeIndexedPng(kSide, kSide, flat, testPalette(), 9).bytes, packed.bytes);
}

// Refusals ---------------------------------------------------------------------

enum class Kind { Indexed, Grey, Rgba };

// Lets the refusal table name an encoder by value. Each encoder is given px unchanged, so a wrong
// size reaches it as the table states it.
PngFile encodeAs(Kind kind, uint32_t width, uint32_t height, const std::vector<uint8_t>& px,
                 int level) {
    switch (kind) {
    case Kind::Indexed:
        return encodeIndexedPng(width, height, px, testPalette(), level);
    case Kind::Grey:
        return encodeGreyPng(width, height, px, level);
    // RGBA leaves the switch for the return at the end, so each path returns a file. A new Kind
    // without its own case would also be encoded as RGBA.
    case Kind::Rgba:
        break;
    }
    return encodeRgbaPng(width, height, px, level);
}

struct RefusalCase {
    const char* what;
    Kind kind;
    uint32_t width;
    uint32_t height;
    // The size of the zero-filled buffer handed over, set apart from width and height so that a
    // row of the table can make them disagree.
    size_t pixelBytes;
    int level;
    // A std::string and not a char pointer, because two of the expected texts are taken from
    // libspng at run time.
    std::string expected; // part of the error text
};

// Each row breaks one rule where it can, so the text shows which check refused it. For example,
// the rows with a bad level have exactly the right number of bytes: 4 for 2 x 2 indexed, 16 for 2
// x 2 RGBA.
TEST(PngRefusal, ClearErrorAndNoBytes) {
    const std::string tooWide = spng_strerror(SPNG_EWIDTH);
    const std::string tooHigh = spng_strerror(SPNG_EHEIGHT);
    const RefusalCase rows[] = {
        {"width 0", Kind::Indexed, 0, 4, 0, 6, "at least 1"},
        {"height 0", Kind::Grey, 4, 0, 0, 6, "at least 1"},
        {"both 0", Kind::Rgba, 0, 0, 0, 6, "at least 1"},
        {"level -1", Kind::Indexed, 2, 2, 4, -1, "deflate level -1"},
        {"level 10", Kind::Rgba, 2, 2, 16, 10, "deflate level 10"},
        {"pixels short", Kind::Indexed, 3, 3, 8, 6, "needs 9 bytes"},
        {"pixels long", Kind::Grey, 3, 3, 10, 6, "needs 9 bytes"},
        {"RGBA at one byte a pixel", Kind::Rgba, 2, 2, 4, 6, "needs 16 bytes"},
        // Beyond PNG's 2^31 - 1, refused before any pixel is looked at.
        {"width 2^31", Kind::Indexed, uint32_t{1} << 31, 1, 0, 6, tooWide},
        {"height 2^31", Kind::Grey, 1, uint32_t{1} << 31, 0, 6, tooHigh},
    };
    for (const RefusalCase& c : rows) {
        // The images of side 2^31 come with an empty buffer. The size limit has to be tested
        // before the byte count, or the error would be about missing bytes.
        const PngFile f =
            encodeAs(c.kind, c.width, c.height, std::vector<uint8_t>(c.pixelBytes), c.level);
        EXPECT_FALSE(f.ok()) << c.what;
        EXPECT_TRUE(f.bytes.empty()) << c.what;
        EXPECT_NE(f.error.find(c.expected), std::string::npos) << c.what << ": " << f.error;
    }
}

// Large images: the pieces ---------------------------------------------------

// Runs the tasks last first, as threads could finish them.
void backwards(size_t count, const std::function<void(size_t)>& task) {
    // The decrement sits in the condition because k is unsigned: a count of 3 runs 2, 1, 0, and a
    // count of 0 runs nothing.
    for (size_t k = count; k-- > 0;) {
        task(k);
    }
}

// Four threads taking the next task each.
void onFourThreads(size_t count, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment hands out each number once. Each thread stops at its first number
        // at or past count, so next ends at count + 4.
        for (size_t k = next++; k < count; k = next++) {
            task(k);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(work);
    }
    // The threads use next, count and task by reference, so they must be joined before this
    // function returns.
    for (std::thread& t : threads) {
        t.join();
    }
}

struct PiecesCase {
    const char* name;
    Kind kind;
    uint32_t width;
    uint32_t height;
};

class PngPiecesSizes : public ::testing::TestWithParam<PiecesCase> {
  protected:
    // Indexed and grey pixels take one byte and RGBA four. The encoder is told this figure, and
    // the test derives its row lengths from it.
    uint32_t bytesPerPixel() const { return GetParam().kind == Kind::Rgba ? 4 : 1; }

    std::vector<uint8_t> pixels() const {
        const PiecesCase& c = GetParam();
        switch (c.kind) {
        case Kind::Indexed:
            return testIndices(c.width, c.height);
        case Kind::Grey:
            return testMask(c.width, c.height);
        case Kind::Rgba:
            break;
        }
        return testRgba(c.width, c.height);
    }

    // Calls the piece writer directly, whatever the size of the image, so even the one-pixel case
    // goes through it and not through libspng.
    PngFile encode(const std::vector<uint8_t>& px, int level, const TaskRunner& runner) const {
        const PiecesCase& c = GetParam();
        // The image description holds a pointer to the palette. The static keeps it alive past
        // each call and builds it only once for all cases.
        static const PngPalette palette = testPalette();
        const uint8_t type = c.kind == Kind::Indexed ? kPngIndexed
                             : c.kind == Kind::Grey  ? kPngGrey
                                                     : kPngRgba;
        return encodePngInPieces({c.width, c.height, type, bytesPerPixel(),
                                  c.kind == Kind::Indexed ? &palette : nullptr, &px},
                                 level, runner);
    }
};

// Every reader sees the same pixels: libspng, and zlib over the IDAT data,
// one chunk a piece; the threads and the order the pieces are made in
// change no byte.
TEST_P(PngPiecesSizes, DecodeExactlyAndRepeatOnAnyThreads) {
    const PiecesCase& c = GetParam();
    const std::vector<uint8_t> px = pixels();
    for (const int level :
         {kMinDeflateLevel, kDefaultDeflateLevel, kMaxDeflateLevel, kStrongestDeflateLevel}) {
        // Made without a runner, this file is the reference for the two runs with other orders
        // further down.
        const PngFile f = encode(px, level, {});
        ASSERT_TRUE(f.ok()) << f.error;
        const Decoded d = decode(f.bytes);
        ASSERT_EQ(d.error, 0) << spng_strerror(d.error);
        EXPECT_EQ(d.ihdr.width, c.width);
        EXPECT_EQ(d.ihdr.height, c.height);
        EXPECT_EQ(d.ihdr.bit_depth, 8);
        EXPECT_EQ(d.ihdr.interlace_method, SPNG_INTERLACE_NONE);
        // EXPECT_TRUE with == and not EXPECT_EQ, so a mismatch reports only the level and does not
        // print megabytes of pixels. The same holds for raw below.
        EXPECT_TRUE(d.pixels == px) << "level " << level;
        if (c.kind == Kind::Indexed) {
            ASSERT_TRUE(d.hasPlte);
            ASSERT_EQ(d.plte.n_entries, 256u);
            // One entry is enough here, as PngRoundTrip compares the whole palette. Entry 200 has
            // the blue 123, which differs from its red and its green.
            EXPECT_EQ(d.plte.entries[200].blue, testPalette()[200].blue);
            EXPECT_EQ(chunkTypes(f.bytes),
                      (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        } else {
            EXPECT_EQ(chunkTypes(f.bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        }

        const size_t rowBytes = size_t{c.width} * bytesPerPixel();
        const std::vector<uint8_t> raw = imageData(f.bytes, rowBytes, c.height);
        // The image data as it must be before deflate: a filter byte 0 and then the pixels, for
        // each row.
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < c.height; ++y) {
            expected.push_back(0);
            expected.insert(expected.end(), px.begin() + static_cast<long>(y * rowBytes),
                            px.begin() + static_cast<long>((y + 1) * rowBytes));
        }
        EXPECT_TRUE(raw == expected) << "level " << level;
        size_t chunks = 0;
        idatData(f.bytes, &chunks);
        // Division rounded up. For 1024 x 1024 grey the data is 1025 * 1024 = 1049600 bytes, just
        // over one piece of 1048576, so two chunks are expected.
        EXPECT_EQ(chunks, (expected.size() + kPngPieceBytes - 1) / kPngPieceBytes);

        // Finishing in another order must not show in the file: the pieces have to be joined by
        // number and not by the time they are done.
        EXPECT_EQ(encode(px, level, backwards).bytes, f.bytes) << "level " << level;
        EXPECT_EQ(encode(px, level, onFourThreads).bytes, f.bytes) << "level " << level;

        // Rows asked for as the pieces need them, cut or whole, give the
        // file of the whole image; so do windows of the image data, a piece
        // or three at a time, asked for in order and written to a sink.
        if (c.kind == Kind::Rgba) {
            const std::vector<uint8_t> whole = encodeRgbaPng(c.width, c.height, px, level).bytes;
            // Hands out pixels only, without the filter byte, unlike the windows below. It reads
            // px and writes to out alone, so several threads may call it at once.
            const PngRowSource rows = [&](uint32_t y, uint8_t* out) {
                std::copy_n(px.begin() + static_cast<long>(y * rowBytes), rowBytes, out);
            };
            EXPECT_EQ(encodeRgbaPngRows(c.width, c.height, rows, level, onFourThreads).bytes, whole)
                << "level " << level;
            for (const size_t atOnce : {size_t{1}, size_t{3}}) {
                // Outlives the calls because the writer is given a pointer into it. The next
                // request clears and refills it, so a window is good only until then.
                std::vector<uint8_t> window;
                uint32_t lastFirst = 0;
                bool inOrder = true;
                const PngRowWindows windows{
                    [&](uint32_t first, uint32_t end) {
                        // A first row equal to the last one is allowed, as a row cut by a piece
                        // border is needed on both sides. The image 300001 x 1 has two pieces and
                        // only row 0 to ask for. The result is kept in a flag and checked after
                        // the writing.
                        inOrder = inOrder && first >= lastFirst && first < end && end <= c.height;
                        lastFirst = first;
                        window.clear();
                        for (uint32_t y = first; y < end; ++y) {
                            // Windows are image data as deflate takes it, so the filter byte
                            // belongs in front of each row here.
                            window.push_back(0);
                            const auto row = px.begin() + static_cast<long>(y * rowBytes);
                            window.insert(window.end(), row, row + static_cast<long>(rowBytes));
                        }
                        return window.data();
                    },
                    atOnce};
                std::vector<uint8_t> file;
                const PngWritten w =
                    writeRgbaPngWindows(c.width, c.height, windows, level, onFourThreads,
                                        [&](const uint8_t* data, size_t n) {
                                            // The sink gets the file in parts, in file order, and
                                            // appending them must give the same bytes as the file
                                            // made in memory.
                                            file.insert(file.end(), data, data + n);
                                            return true;
                                        });
                ASSERT_TRUE(w.ok()) << w.error;
                EXPECT_EQ(file, whole) << "level " << level << ", " << atOnce << " at once";
                EXPECT_TRUE(inOrder) << "level " << level << ", " << atOnce << " at once";
            }
        }
    }
}

// The sizes are chosen by image data, which is height * (row bytes + 1). For 1001 x 700 RGBA that
// is 4005 * 700 = 2803500 bytes, so three pieces; for 300001 x 1 it is 1200005, so two pieces
// inside one row. The names hold spaces, which gtest does not accept, so they go through
// caseName().
INSTANTIATE_TEST_SUITE_P(
    Sizes, PngPiecesSizes,
    ::testing::Values(PiecesCase{"one pixel", Kind::Indexed, 1, 1},
                      PiecesCase{"odd width", Kind::Rgba, 7, 3},
                      // (1023 + 1) * 1024 bytes: one piece, full.
                      PiecesCase{"one full piece", Kind::Grey, 1023, 1024},
                      // (1024 + 1) * 1024: the cut a byte into row 1023.
                      PiecesCase{"cut inside a row", Kind::Grey, 1024, 1024},
                      // (1023 + 1) * 2048: the cut just before a filter byte.
                      PiecesCase{"cut at a row", Kind::Grey, 1023, 2048},
                      PiecesCase{"three pieces of odd rows", Kind::Rgba, 1001, 700},
                      PiecesCase{"indexed in three pieces", Kind::Indexed, 1531, 1500},
                      PiecesCase{"a row longer than a piece", Kind::Rgba, 300001, 1},
                      PiecesCase{"one pixel a row", Kind::Grey, 1, 700000}),
    [](const auto& c) { return testing::caseName(c.param.name); });

// Past kPngPieceBytes of image data the encoders write in pieces, and the
// runner they are given deflates them; up to it libspng writes the file
// (the runner is not called).
TEST(PngPieces, LargeImagesOnlyAreWrittenInPieces) {
    const std::vector<uint8_t> full = testMask(1023, 1024); // exactly one piece of data
    const std::vector<uint8_t> over = testMask(1024, 1024);
    size_t runs = 0;
    // Counts the calls of the runner, not the tasks, and still runs the tasks, since the file
    // would be incomplete without them.
    const TaskRunner counting = [&runs](size_t count, const std::function<void(size_t)>& task) {
        ++runs;
        backwards(count, task);
    };
    const PngFile small = encodeGreyPng(1023, 1024, full, 6, counting);
    const PngFile large = encodeGreyPng(1024, 1024, over, 6, counting);
    ASSERT_TRUE(small.ok() && large.ok());
    // One call after two encodings: the large image used the runner once and the small one, with
    // exactly one piece of data, did not use it.
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(large.bytes,
              encodePngInPieces({1024, 1024, kPngGrey, 1, nullptr, &over}, 6, {}).bytes);
    EXPECT_EQ(decode(small.bytes).pixels, full);

    // The levels reach the pieces: stored at 0, smallest at 9.
    const PngFile stored = encodeGreyPng(1024, 1024, over, 0);
    const PngFile fast = encodeGreyPng(1024, 1024, over, 1);
    const PngFile strongest = encodeGreyPng(1024, 1024, over, 9);
    // The pixels plus one filter byte for each of the 1024 rows, so nothing was compressed at
    // level 0.
    EXPECT_GT(stored.bytes.size(), over.size() + 1024);
    EXPECT_LT(strongest.bytes.size(), fast.bytes.size());
}

// Reading --------------------------------------------------------------------

using testing::Bytes;
using testing::Saved;

// Greys with alphas 0 and 255, which every form holds (a transparent
// pixel's colour is the tRNS key, black, in the forms that use one).
const Bytes kBinaryAlpha = {8,  8,  8,  255, 16, 16, 16, 255, 0,   0,   0,   0,
                            24, 24, 24, 255, 0,  0,  0,  0,   255, 255, 255, 255};

struct ReadCase {
    const char* name;
    Saved form;
};

class PngRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PngRead, EveryFormGivesTheSameRgbaWithTrnsApplied) {
    // The same 3 x 2 picture is saved in the given form each time, so one expected array serves
    // all forms.
    const Bytes file = testing::savedAs(GetParam().form, 3, 2, kBinaryAlpha);
    const PngImage img = decodePng(file.data(), file.size(), 0xFFFF);
    ASSERT_TRUE(img.ok()) << img.error;
    // An indexed image comes back as palette positions, and its palette has no alpha. The RGBA
    // values are put together here in two steps: colours from the palette with alpha 0, then the
    // alphas from a second reading by rows.
    if (img.indexed) {
        Bytes rgba;
        for (const uint8_t i : img.pixels) {
            // at() throws for an index beyond the palette, where [] would read past it.
            const PngColour& c = img.palette.at(i);
            rgba.insert(rgba.end(), {c.red, c.green, c.blue, 0});
        }
        // The alpha of an indexed image comes with its rows.
        struct Alphas final : PngRows {
            Bytes a;
            void header(const PngHeader&) override {}
            void row(const PngRow& r) override {
                // The width of the test picture, fixed at 3. The fourth byte of each RGBA pixel is
                // the alpha.
                for (size_t x = 0; x < 3; ++x) {
                    a.push_back(r.rgba[4 * x + 3]);
                }
            }
        } alphas;
        readPng(file.data(), file.size(), 0xFFFF, alphas);
        // If too few rows came, the alphas left at 0 would differ from the 255 of the opaque
        // pixels, and the comparison would fail.
        for (size_t i = 0; i < alphas.a.size(); ++i) {
            rgba[4 * i + 3] = alphas.a[i];
        }
        EXPECT_EQ(rgba, kBinaryAlpha);
    } else {
        EXPECT_EQ(img.pixels, kBinaryAlpha);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PngRead,
                         ::testing::Values(ReadCase{"rgba8", Saved::Rgba8},
                                           ReadCase{"rgba16", Saved::Rgba16},
                                           ReadCase{"grey_alpha", Saved::GreyAlpha},
                                           ReadCase{"indexed_trns", Saved::IndexedTrns},
                                           ReadCase{"grey_trns", Saved::GreyTrns},
                                           ReadCase{"rgb_trns", Saved::RgbTrns},
                                           ReadCase{"interlaced", Saved::Interlaced}),
                         [](const auto& param) { return std::string(param.param.name); });

// Every form a writer may choose, read at every small size and a few odd
// larger ones: each pixel comes exactly once, as it was written. The files
// are laid out with zlib alone; 16-bit samples are exact 8-bit values.
struct LayoutCase {
    std::string name;
    int colourType;
    int bitDepth;
    bool interlaced;
};

// gtest finds this function by the type's namespace and uses it to print the parameter. Without
// it, failures would show the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Each pixel as the rows give it, and how many times it came.
struct Delivered final : PngRows {
    uint32_t width = 0;
    Bytes rgba, index;
    std::vector<int> times;
    // Has to come before the first row, as it sets the width and the array sizes that row() writes
    // with. Assigning also clears anything from an earlier image.
    void header(const PngHeader& h) override {
        width = h.width;
        const size_t n = size_t{h.width} * h.height;
        rgba.assign(4 * n, 0);
        index.assign(n, 0);
        times.assign(n, 0);
    }
    void row(const PngRow& r) override {
        // A row may carry only some of its pixels: with x0 4 and step 8 in a width of 13, these
        // are pixels 4 and 12. Its arrays are indexed by the x of the full image, not packed, so x
        // serves for both source and target.
        for (uint32_t x = r.x0; x < width; x += r.step) {
            const size_t at = size_t{r.y} * width + x;
            ++times[at];
            std::copy_n(r.rgba + 4 * size_t{x}, 4, &rgba[4 * at]);
            // index is null for images without a palette; 0 stands in, and the test compares index
            // only for indexed forms.
            index[at] = r.index != nullptr ? r.index[x] : 0;
        }
    }
};

// A sample of 0 to top that differs between neighbours, rows and sizes.
uint16_t sampleAt(uint32_t x, uint32_t y, size_t c, uint32_t w, unsigned top) {
    // The remainder keeps the sample within 0 to top. For x 1, y 0, c 0 and w 3 the sum is 7 + 9 +
    // 11 = 27, which stays 27 at top 255 and becomes 11 at top 15.
    return static_cast<uint16_t>((x * 7 + y * 13 + c * 5 + w * 3 + (x ^ y) * 11) % (top + 1));
}

class PngLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PngLayouts, EveryPixelComesOnceAsWritten) {
    const LayoutCase& c = GetParam();
    // Samples a pixel by PNG colour type: 2 is RGB, 4 grey with alpha, 6 RGBA; grey (0) and
    // indexed (3) have one.
    const size_t channels = c.colourType == 2   ? 3
                            : c.colourType == 4 ? 2
                            : c.colourType == 6 ? 4
                                                : 1;
    const bool indexed = c.colourType == 3;
    // An 8-bit value is written as v * 257 at 16 bits; a grey below 8 bits
    // reads as v * 255 / (2^depth - 1).
    const unsigned top = c.bitDepth == 16 ? 255 : (1u << c.bitDepth) - 1;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    // Small sizes matter most for interlacing: the second Adam7 pass starts at column 4, so a
    // width of 4 or less leaves it empty, and other passes drop out in the same way.
    for (uint32_t w = 1; w <= 9; ++w) {
        for (uint32_t h = 1; h <= 9; ++h) {
            sizes.emplace_back(w, h);
        }
    }
    sizes.insert(sizes.end(), {{13, 17}, {33, 5}, {5, 33}, {63, 2}, {1, 40}, {127, 1}});
    for (const auto& [w, h] : sizes) {
        // A new form for each size, so samples, palette and alphas start out empty.
        testing::PngFileForm form;
        form.width = w;
        form.height = h;
        form.colourType = c.colourType;
        form.bitDepth = c.bitDepth;
        form.interlaced = c.interlaced;
        if (indexed) {
            // Fills the palette to the full 2^depth entries, so every sample is a valid index.
            // Entry 3 is (124, 252, 9) with alpha 291 modulo 256 = 35.
            for (unsigned i = 0; i <= top; ++i) {
                form.palette.push_back({static_cast<uint8_t>(i * 41 + 1),
                                        static_cast<uint8_t>(255 - i),
                                        static_cast<uint8_t>(i * 3)});
                form.alphas.push_back(static_cast<uint8_t>(i * 97));
            }
        }
        Bytes rgba, index;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The last value is the alpha of a pixel that has none of its own. Grey and RGB
                // leave it at 255, while RGBA overwrites it with its fourth sample.
                uint8_t v[4] = {0, 0, 0, 255};
                for (size_t k = 0; k < channels; ++k) {
                    const uint16_t s = sampleAt(x, y, k, w, top);
                    form.samples.push_back(c.bitDepth == 16 ? static_cast<uint16_t>(s * 257) : s);
                    // Scales a low-depth grey up to 8 bits: at 2 bits a sample of 2 gives 2 * 255
                    // / 3 = 170. The division is exact, as 1, 3 and 15 all divide 255. An index is
                    // a position and not a brightness, so it is not scaled.
                    v[k] = static_cast<uint8_t>(c.bitDepth < 8 && !indexed ? s * 255 / top : s);
                }
                if (indexed) {
                    const PngColour& k = form.palette[v[0]];
                    index.push_back(v[0]);
                    rgba.insert(rgba.end(), {k.red, k.green, k.blue, form.alphas[v[0]]});
                } else if (channels < 3) {
                    // Grey, and its alpha.
                    rgba.insert(rgba.end(), {v[0], v[0], v[0], channels == 2 ? v[1] : v[3]});
                } else {
                    rgba.insert(rgba.end(), v, v + 4);
                }
            }
        }
        const std::string at = std::to_string(w) + " x " + std::to_string(h);
        const Bytes file = testing::layOutPngFile(form);
        Delivered got;
        // An error is recorded with its size and the loop goes on, so one run lists every size
        // that fails.
        try {
            readPng(file.data(), file.size(), 0xFFFF, got);
        } catch (const PngError& e) {
            ADD_FAILURE() << at << ": " << e.what();
            continue;
        }
        // Checked apart from the values, because a pixel that never came is 0 in rgba and could
        // match by chance, and one that came twice would not show there at all.
        EXPECT_EQ(got.times, std::vector<int>(size_t{w} * h, 1)) << at;
        EXPECT_EQ(got.rgba, rgba) << at;
        if (indexed) {
            EXPECT_EQ(got.index, index) << at;
        }
    }
}

std::vector<LayoutCase> layoutCases() {
    struct Form {
        const char* name;
        int colourType;
        std::vector<int> depths;
    };
    // The colour types with the bit depths PNG allows for each. These 15 forms, plain and
    // interlaced, make 30 cases.
    const Form forms[] = {{"grey", 0, {1, 2, 4, 8, 16}},
                          {"rgb", 2, {8, 16}},
                          {"indexed", 3, {1, 2, 4, 8}},
                          {"grey_alpha", 4, {8, 16}},
                          {"rgba", 6, {8, 16}}};
    std::vector<LayoutCase> cases;
    for (const Form& f : forms) {
        for (const int depth : f.depths) {
            for (const bool interlaced : {false, true}) {
                // Gives names such as grey_1 and grey_1_interlaced, which are unique and can serve
                // as test names unchanged.
                cases.push_back({std::string(f.name) + "_" + std::to_string(depth) +
                                     (interlaced ? "_interlaced" : ""),
                                 f.colourType, depth, interlaced});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Forms, PngLayouts, ::testing::ValuesIn(layoutCases()),
                         [](const auto& param) { return param.param.name; });

// The error text of a reading, empty when the file was read without one.
std::string readError(const Bytes& file) {
    const PngImage img = decodePng(file.data(), file.size(), 0xFFFF);
    return img.error;
}

TEST(PngRead, SixteenBitSamplesOnlyWhereExact) {
    testing::PngFileForm s;
    s.width = 3;
    s.height = 1;
    s.colourType = 0;
    s.bitDepth = 16;
    // 255 * 257 is 65535, which reads back as 255. The plain 128 is no multiple of 257, so the
    // reading must stop there and name the pixel.
    s.samples = {0, 255 * 257, 128}; // 128 unscaled, as a mask 0/128/255 saved as 16 bits
    EXPECT_EQ(readError(testing::writePngFile(s)),
              "pixel (2, 0) holds the 16-bit value 128, which is no 8-bit value (those are "
              "multiples of 257)");
    s.samples = {0, 255 * 257, 128 * 257};
    const Bytes exact = testing::writePngFile(s);
    const PngImage img = decodePng(exact.data(), exact.size(), 0xFFFF);
    ASSERT_TRUE(img.ok()) << img.error;
    // 128 * 257 = 32896 comes back as exactly 128, and grey is spread over the three colour
    // channels with alpha 255.
    EXPECT_EQ(img.pixels, Bytes({0, 0, 0, 255, 255, 255, 255, 255, 128, 128, 128, 255}));
    // The colour of a transparent pixel is not looked at.
    s.colourType = 4;
    s.width = 1;
    // A grey of 1234 lies between 4 * 257 and 5 * 257 and would be refused in a visible pixel. The
    // second sample is its alpha, 0, so the file is accepted.
    s.samples = {1234, 0};
    EXPECT_EQ(readError(testing::writePngFile(s)), "");
}

TEST(PngRead, AncillaryChunksAreSkippedUnread) {
    // A zTXt whose data does not inflate, a text chunk with a bad CRC's
    // worth of nonsense, and an unknown private chunk: none is looked at.
    testing::PngFileForm s;
    s.width = 2;
    s.height = 1;
    s.colourType = 0;
    s.samples = {7, 9};
    // Chunks with contents a reader would reject if it parsed them. The pixels must still come out
    // whole and without an error.
    s.chunks = {{"zTXt", Bytes({'C', 0, 0, 1, 2, 3, 4, 5})},
                {"iCCP", Bytes({'p', 0, 0, 0xFF, 0xFF})},
                {"prVt", Bytes(100, 0xEE)}};
    const Bytes file = testing::writePngFile(s);
    const PngImage img = decodePng(file.data(), file.size(), 0xFFFF);
    ASSERT_TRUE(img.ok()) << img.error;
    EXPECT_EQ(img.pixels, Bytes({7, 7, 7, 255, 9, 9, 9, 255}));
}

TEST(PngRead, RefusesBeforeRowsAndWhereTheDataEnds) {
    testing::PngFileForm s;
    s.width = 40;
    s.height = 40;
    s.colourType = 0;
    s.samples.assign(1600, 5);
    const Bytes whole = testing::writePngFile(s);
    // Cut inside its pixel data: the rows read before the end are handed
    // over, then the reading fails.
    struct Count final : PngRows {
        int rows = 0;
        void header(const PngHeader&) override {}
        void row(const PngRow&) override { ++rows; }
    } count;
    const Bytes cut(whole.begin(), whole.end() - 40);
    // readPng() reports failure by throwing PngError, whereas decodePng(), used through
    // readError(), returns it as text in the image.
    EXPECT_THROW(readPng(cut.data(), cut.size(), 0xFFFF, count), PngError);
    s.width = 70000;
    s.height = 1;
    // The samples match the new size, so the only thing wrong with the file is its width, which is
    // over the limit of 0xFFFF passed to the reader.
    s.samples.assign(70000, 0);
    EXPECT_EQ(readError(testing::writePngFile(s)), "70000 x 1 pixels, more than 65535 a side");
}

} // namespace
} // namespace s2b
