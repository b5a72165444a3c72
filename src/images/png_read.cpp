#include "png_read.hpp"

#include <spng.h>

#include <memory>
#include <new>

namespace s2b {

namespace {

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

PngImage failure(std::string text) {
    PngImage img;
    img.error = std::move(text);
    return img;
}

PngImage spngFailure(int err) {
    return failure(std::string("not a PNG file that can be read: ") + spng_strerror(err));
}

// Indices of 1, 2 or 4 bits, the first pixel in the high bits of a byte,
// spread to one byte each.
void unpackIndices(const std::vector<uint8_t>& packed, uint32_t width, uint32_t height,
                   uint8_t depth, std::vector<uint8_t>& out) {
    const size_t rowBytes = (size_t{width} * depth + 7) / 8;
    const unsigned perByte = 8u / depth;
    const unsigned mask = (1u << depth) - 1;
    out.resize(size_t{width} * height);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = packed.data() + rowBytes * y;
        for (size_t x = 0; x < width; ++x) {
            const unsigned shift = 8 - depth * (1 + static_cast<unsigned>(x % perByte));
            out[size_t{width} * y + x] = static_cast<uint8_t>(row[x / perByte] >> shift & mask);
        }
    }
}

} // namespace

PngImage decodePng(const uint8_t* data, size_t size, uint32_t maxSide) {
    const Context ctx(spng_ctx_new(0));
    if (!ctx) {
        return spngFailure(SPNG_EMEM);
    }
    int err = spng_set_png_buffer(ctx.get(), data, size);
    spng_ihdr ihdr{};
    if (err == 0) {
        err = spng_get_ihdr(ctx.get(), &ihdr);
    }
    if (err != 0) {
        return spngFailure(err);
    }
    PngImage img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    if (ihdr.width > maxSide || ihdr.height > maxSide) {
        img.error = std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                    " pixels, more than " + std::to_string(maxSide) + " a side";
        return img;
    }
    img.indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    const int fmt = img.indexed ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    const int flags = img.indexed ? 0 : SPNG_DECODE_TRNS;
    if (img.indexed) {
        spng_plte plte{};
        err = spng_get_plte(ctx.get(), &plte);
        if (err != 0) {
            return spngFailure(err);
        }
        img.palette.resize(plte.n_entries);
        for (size_t i = 0; i < plte.n_entries; ++i) {
            img.palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
        }
    }
    size_t length = 0;
    err = spng_decoded_image_size(ctx.get(), fmt, &length);
    if (err != 0) {
        return spngFailure(err);
    }
    std::vector<uint8_t> decoded(length);
    err = spng_decode_image(ctx.get(), decoded.data(), decoded.size(), fmt, flags);
    if (err != 0) {
        return spngFailure(err);
    }
    if (img.indexed && ihdr.bit_depth < 8) {
        unpackIndices(decoded, ihdr.width, ihdr.height, ihdr.bit_depth, img.pixels);
    } else {
        img.pixels = std::move(decoded);
    }
    return img;
}

} // namespace s2b
