#include "png.hpp"
#include "png_pieces.hpp"

#include <spng.h>

#include <cstring>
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
    const PngByteSink& sink;
    bool outOfMemory = false;
    bool refused = false;
};

// Called by libspng for each piece of the file. No exception may pass back
// into the C library: a failed allocation becomes an I/O error there.
int toOutput(spng_ctx*, void* user, void* data, size_t length) {
    auto* out = static_cast<Output*>(user);
    try {
        if (!out->sink(static_cast<const uint8_t*>(data), length)) {
            out->refused = true;
            return SPNG_IO_ERROR;
        }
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
// memory), and IDAT chunk heads, which libspng puts every few KiB. A small
// image's file is reserved at this size once, so it is never copied as it
// grows.
uint64_t fileSizeBound(uint64_t rowBytes, uint32_t height) {
    const uint64_t raw = (rowBytes + 1) * height;
    const uint64_t deflated = raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 13;
    return deflated + deflated / 512 + kFixedChunksBound;
}

PngWritten failure(std::string text) {
    PngWritten w;
    w.error = std::move(text);
    return w;
}

PngWritten spngFailure(int err) {
    return failure(std::string("PNG encoder: ") + spng_strerror(err));
}

// Whether the image is written in pieces; the others are small and keep
// libspng's bytes.
bool inPieces(const PngPixels& image, int level) {
    return pngImageDataBytes(image) > kPngPieceBytes || level == kStrongestDeflateLevel;
}

// The image as libspng encodes it: small images, whose bytes stay as they
// have always been.
PngWritten writeWithSpng(const PngPixels& image, int level, const PngByteSink& sink) {
    Output out{sink}; // outlives the context that writes to it
    const Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        return spngFailure(SPNG_EMEM);
    }
    int err = spng_set_png_stream(ctx.get(), toOutput, &out);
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

    const std::vector<uint8_t>& pixels = *image.pixels;
    err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
    if (out.outOfMemory) {
        return failure("out of memory for the PNG file");
    }
    if (out.refused) {
        PngWritten w = failure("the file could not be written");
        w.sinkFailed = true;
        return w;
    }
    if (err != 0) {
        return spngFailure(err);
    }
    return {};
}

PngWritten writeImage(const PngPixels& image, int level, const TaskRunner& runner,
                      const PngByteSink& sink, const PngSizeHint& willTake);

// An image whose rows come from a source or in windows: in pieces as it is
// asked for, or a small one gathered whole for libspng.
PngWritten writeFromRows(const PngPixels& image, uint64_t needed, int level,
                         const TaskRunner& runner, const PngByteSink& sink,
                         const PngSizeHint& willTake) {
    if (inPieces(image, level)) {
        return writePngInPieces(image, level, runner, sink, willTake);
    }
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(static_cast<size_t>(needed));
        const size_t rowBytes = size_t{image.width} * image.bytesPerPixel;
        const uint8_t* data =
            image.windows != nullptr ? image.windows->window(0, image.height) : nullptr;
        for (uint32_t y = 0; y < image.height; ++y) {
            uint8_t* out = pixels.data() + rowBytes * y;
            if (data != nullptr) {
                std::memcpy(out, data + (rowBytes + 1) * y + 1, rowBytes); // past its filter byte
            } else {
                (*image.rows)(y, out);
            }
        }
    } catch (const std::bad_alloc&) {
        return failure("out of memory for the PNG file");
    }
    PngPixels whole = image;
    whole.rows = nullptr;
    whole.windows = nullptr;
    whole.pixels = &pixels;
    return writeImage(whole, level, runner, sink, willTake);
}

// Checks the image, then writes it the way its size calls for.
PngWritten writeImage(const PngPixels& image, int level, const TaskRunner& runner,
                      const PngByteSink& sink, const PngSizeHint& willTake) {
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
    if (image.rows != nullptr || image.windows != nullptr) {
        return writeFromRows(image, needed, level, runner, sink, willTake);
    }
    if (image.pixels->size() != needed) {
        return failure("a " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                       " image needs " + std::to_string(needed) + " bytes of pixels, not " +
                       std::to_string(image.pixels->size()));
    }
    if (inPieces(image, level)) {
        return writePngInPieces(image, level, runner, sink, willTake);
    }
    return writeWithSpng(image, level, sink);
}

// The file whole. A small image's is reserved at its bound first, a large
// one's at its size once its pieces are deflated.
PngFile encode(const PngPixels& image, int level, const TaskRunner& runner) {
    PngFile f;
    if (!inPieces(image, level) && image.width > 0 && image.height > 0) {
        try {
            f.bytes.reserve(static_cast<size_t>(
                fileSizeBound(uint64_t{image.width} * image.bytesPerPixel, image.height)));
        } catch (const std::bad_alloc&) {
            // Then the file grows as it is written.
        }
    }
    const PngWritten w = writeImage(image, level, runner, appendTo(f.bytes), [&f](uint64_t rest) {
        f.bytes.reserve(f.bytes.size() + rest);
    });
    if (!w.ok()) {
        std::vector<uint8_t>().swap(f.bytes);
        f.error = w.error;
    }
    return f;
}

} // namespace

void runTasks(const TaskRunner& runner, size_t count, const std::function<void(size_t)>& task) {
    if (runner) {
        runner(count, task);
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        task(k);
    }
}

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

PngWritten writeRgbaPngWindows(uint32_t width, uint32_t height, const PngRowWindows& windows,
                               int level, const TaskRunner& runner, const PngByteSink& sink) {
    return writeImage({width, height, kPngRgba, 4, nullptr, nullptr, nullptr, &windows}, level,
                      runner, sink, {});
}

} // namespace s2b
