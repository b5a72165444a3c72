#include "png.hpp"
#include "png_pieces.hpp"

#include <spng.h>

#include <memory>
#include <new>
#include <utility>

namespace s2b {

namespace {

// PNG's largest width and height.
constexpr uint32_t kMaxSide = 0x7FFFFFFF;

static_assert(kPngIndexed == SPNG_COLOR_TYPE_INDEXED && kPngGrey == SPNG_COLOR_TYPE_GRAYSCALE &&
              kPngRgba == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Where libspng's stream callback puts the file's bytes.
struct Output {
    std::vector<uint8_t> bytes;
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

// Bytes of a file beyond its IDAT data: signature, IHDR, PLTE and IEND with
// their lengths, types and CRCs (8 + 25 + 780 + 12), rounded up.
constexpr uint64_t kFixedChunksBound = 1024;

// An upper bound of the file's size: the rows with their filter bytes as
// deflate stores them at worst (zlib's bound for its default window and
// memory), and IDAT chunk heads, which libspng puts every few KiB. The
// output is reserved at this size once, so it is never copied as it grows;
// the part of a large reservation that is never written takes no memory.
uint64_t fileSizeBound(uint64_t rowBytes, uint32_t height) {
    const uint64_t raw = (rowBytes + 1) * height;
    const uint64_t deflated = raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 13;
    return deflated + deflated / 512 + kFixedChunksBound;
}

PngFile failure(std::string text) {
    PngFile f;
    f.error = std::move(text);
    return f;
}

PngFile spngFailure(int err) {
    return failure(std::string("PNG encoder: ") + spng_strerror(err));
}

// The image as libspng encodes it: small images, whose bytes stay as they
// have always been.
PngFile encodeWithSpng(const PngPixels& image, int level) {
    Output out; // outlives the context that writes to it
    const Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        return spngFailure(SPNG_EMEM);
    }
    int err = spng_set_png_stream(ctx.get(), appendToOutput, &out);
    if (err == 0) {
        err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
    }
    if (err == 0) {
        // No row filter, for every kind: palette indices have no gradients
        // to predict, and masks and RGBA sprites are long runs of equal
        // bytes, which deflate takes best as they are (measured on the
        // benchmark's sprites: masks and RGBA images a third smaller and
        // encoded faster than with libspng's adaptive filters).
        err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    }
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = kPngBitDepth;
    ihdr.color_type = image.colourType;
    if (err == 0) {
        err = spng_set_ihdr(ctx.get(), &ihdr);
    }
    if (err != 0) {
        return spngFailure(err);
    }

    const std::vector<uint8_t>& pixels = *image.pixels;
    const uint64_t bound = fileSizeBound(uint64_t{image.width} * image.bytesPerPixel, image.height);
    if (bound <= out.bytes.max_size()) {
        try {
            out.bytes.reserve(static_cast<size_t>(bound));
        } catch (const std::bad_alloc&) {
            // Then the output grows as libspng writes it.
        }
    }

    if (image.palette != nullptr) {
        spng_plte plte{};
        plte.n_entries = kPngPaletteColours;
        for (size_t i = 0; i < image.palette->size(); ++i) {
            plte.entries[i].red = (*image.palette)[i].red;
            plte.entries[i].green = (*image.palette)[i].green;
            plte.entries[i].blue = (*image.palette)[i].blue;
        }
        err = spng_set_plte(ctx.get(), &plte);
        if (err != 0) {
            return spngFailure(err);
        }
    }

    err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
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

PngFile encode(const PngPixels& image, int level, const TaskRunner& runner);

// An image whose rows come from a source: in pieces as it is asked for, or
// a small one gathered whole for libspng.
PngFile encodeFromRows(const PngPixels& image, uint64_t needed, int level,
                       const TaskRunner& runner) {
    if (pngImageDataBytes(image) > kPngPieceBytes || level == kStrongestDeflateLevel) {
        return encodePngInPieces(image, level, runner);
    }
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(static_cast<size_t>(needed));
        const size_t rowBytes = size_t{image.width} * image.bytesPerPixel;
        for (uint32_t y = 0; y < image.height; ++y) {
            (*image.rows)(y, pixels.data() + rowBytes * y);
        }
    } catch (const std::bad_alloc&) {
        return failure("out of memory for the PNG file");
    }
    PngPixels whole = image;
    whole.rows = nullptr;
    whole.pixels = &pixels;
    return encode(whole, level, runner);
}

// Checks the image, then encodes it the way its size calls for.
PngFile encode(const PngPixels& image, int level, const TaskRunner& runner) {
    if ((level < kMinDeflateLevel || level > kMaxDeflateLevel) && level != kStrongestDeflateLevel) {
        return failure("deflate level " + std::to_string(level) + " is not in " +
                       std::to_string(kMinDeflateLevel) + "-" + std::to_string(kMaxDeflateLevel) +
                       " or " + std::to_string(kStrongestDeflateLevel));
    }
    if (image.width == 0 || image.height == 0) {
        return failure("a PNG image cannot be " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " pixels: both must be at least 1");
    }
    if (image.width > kMaxSide) {
        return spngFailure(SPNG_EWIDTH);
    }
    if (image.height > kMaxSide) {
        return spngFailure(SPNG_EHEIGHT);
    }
    // Width and height are below 2^31: the product fits in 64 bits.
    const uint64_t needed = uint64_t{image.width} * image.height * image.bytesPerPixel;
    if (image.rows != nullptr) {
        return encodeFromRows(image, needed, level, runner);
    }
    if (image.pixels->size() != needed) {
        return failure("a " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                       " image needs " + std::to_string(needed) + " bytes of pixels, not " +
                       std::to_string(image.pixels->size()));
    }
    if (pngImageDataBytes(image) > kPngPieceBytes || level == kStrongestDeflateLevel) {
        return encodePngInPieces(image, level, runner);
    }
    return encodeWithSpng(image, level);
}

} // namespace

PngFile encodeIndexedPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& indices,
                         const PngPalette& palette, int level, const TaskRunner& runner) {
    return encode({width, height, kPngIndexed, 1, &palette, &indices}, level, runner);
}

PngFile encodeGreyPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& values,
                      int level, const TaskRunner& runner) {
    return encode({width, height, kPngGrey, 1, nullptr, &values}, level, runner);
}

PngFile encodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, int level,
                      const TaskRunner& runner) {
    return encode({width, height, kPngRgba, 4, nullptr, &rgba}, level, runner);
}

PngFile encodeRgbaPngRows(uint32_t width, uint32_t height, const PngRowSource& rows, int level,
                          const TaskRunner& runner) {
    return encode({width, height, kPngRgba, 4, nullptr, nullptr, &rows}, level, runner);
}

} // namespace s2b
