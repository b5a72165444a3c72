/*
 * Turns 8-bit pixel data into a complete PNG file held in memory, using libspng. The three public
 * functions differ only in the pixel layout and palette they pass to encode, which does all the
 * checking and encoding. libspng hands the finished file over piece by piece to appendToOutput,
 * which gathers it in an Output that encode then moves into the result. Refused input and libspng
 * errors come back as a PngFile with its error text set and no bytes.
 */
#include "png.hpp"

#include <spng.h>

#include <memory>
#include <new>
#include <utility>

namespace s2b {

namespace {

constexpr uint8_t kBitDepth = 8;

// With 8-bit samples, bytesPerPixel equals the number of channels; encode derives the expected
// buffer size from it.
struct PixelLayout {
    uint8_t colourType;
    uint32_t bytesPerPixel;
};

constexpr PixelLayout kIndexed{SPNG_COLOR_TYPE_INDEXED, 1};
constexpr PixelLayout kGrey{SPNG_COLOR_TYPE_GRAYSCALE, 1};
constexpr PixelLayout kRgba{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4};

// Lets each early return in encode release the context.
struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Where libspng's stream callback puts the file's bytes.
struct Output {
    std::vector<uint8_t> bytes;
    // The callback can return only a code, so this flag tells encode that the I/O error was really
    // a failed allocation.
    bool outOfMemory = false;
};

// Called by libspng for each piece of the file. No exception may pass back
// into the C library: a failed allocation becomes an I/O error there.
int appendToOutput(spng_ctx*, void* user, void* data, size_t length) {
    auto* out = static_cast<Output*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    try {
        out->bytes.insert(out->bytes.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        out->outOfMemory = true;
        return SPNG_IO_ERROR;
    }
    return 0;
}

PngFile failure(std::string text) {
    PngFile f;
    f.error = std::move(text);
    return f;
}

PngFile spngFailure(int err) {
    return failure(std::string("PNG encoder: ") + spng_strerror(err));
}

// A non-null palette must go with kIndexed: it turns filtering off and adds the colour table.
PngFile encode(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
               const PixelLayout& layout, const PngPalette* palette, int level) {
    if (level < kMinDeflateLevel || level > kMaxDeflateLevel) {
        return failure("deflate level " + std::to_string(level) + " is not in " +
                       std::to_string(kMinDeflateLevel) + "-" + std::to_string(kMaxDeflateLevel));
    }
    if (width == 0 || height == 0) {
        return failure("a PNG image cannot be " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels: both must be at least 1");
    }

    const Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        return spngFailure(SPNG_EMEM);
    }
    Output out;
    // The context keeps the address of out, so out must stay in place until encoding ends. Each
    // later setup step runs only while err is 0, so the first failure is the one reported.
    int err = spng_set_png_stream(ctx.get(), appendToOutput, &out);
    if (err == 0) {
        err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
    }
    if (err == 0 && palette != nullptr) {
        // Palette images are best left unfiltered.
        err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    }
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = kBitDepth;
    ihdr.color_type = layout.colourType;
    if (err == 0) {
        // Refuses what PNG or libspng's limits cannot hold.
        err = spng_set_ihdr(ctx.get(), &ihdr);
    }
    if (err != 0) {
        return spngFailure(err);
    }

    // Width and height are now below 2^31: the product fits in 64 bits.
    const uint64_t needed = uint64_t{width} * height * layout.bytesPerPixel;
    // Rows are packed without padding and the size must match exactly: 3 x 2 pixels need 6 bytes
    // as grey or indexed, 24 as RGBA. A longer buffer is refused too.
    if (pixels.size() != needed) {
        return failure("a " + std::to_string(width) + " x " + std::to_string(height) +
                       " image needs " + std::to_string(needed) + " bytes of pixels, not " +
                       std::to_string(pixels.size()));
    }

    // The whole table is written, whether or not the pixels use every colour.
    if (palette != nullptr) {
        spng_plte plte{};
        plte.n_entries = kPngPaletteColours;
        for (int i = 0; i < kPngPaletteColours; ++i) {
            plte.entries[i].red = (*palette)[i].red;
            plte.entries[i].green = (*palette)[i].green;
            plte.entries[i].blue = (*palette)[i].blue;
        }
        err = spng_set_plte(ctx.get(), &plte);
        if (err != 0) {
            return spngFailure(err);
        }
    }

    // SPNG_FMT_PNG takes the pixels as already laid out in the header's format, and
    // SPNG_ENCODE_FINALIZE also writes the end of the file, so no further call is needed.
    err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
    // Tested before err, which is also set in this case and would give only a general I/O message.
    if (out.outOfMemory) {
        return failure("out of memory for the PNG file");
    }
    if (err != 0) {
        return spngFailure(err);
    }
    PngFile f;
    f.bytes = std::move(out.bytes);
    return f;
}

} // namespace

PngFile encodeIndexedPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& indices,
                         const PngPalette& palette, int level) {
    return encode(width, height, indices, kIndexed, &palette, level);
}

PngFile encodeGreyPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& values,
                      int level) {
    return encode(width, height, values, kGrey, nullptr, level);
}

// Four bytes per pixel in the order red, green, blue, alpha; PNG alpha is not premultiplied.
PngFile encodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                      int level) {
    return encode(width, height, rgba, kRgba, nullptr, level);
}

} // namespace s2b
