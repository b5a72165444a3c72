/*
 * Turns decoded palette indices and mask values into RGBA bytes with straight alpha. decodeRgba
 * fills the caller's images through a sink, then rgbaImage allocates a tightly packed buffer and
 * putRgba fills it row by row, leaving the pixel work to putRgbaRow. An empty mask makes the whole
 * image opaque.
 */
#include "rgba.hpp"

#include "decode.hpp"

namespace s2b {

PngPalette pngPalette(const PaletteRgb& rgb) {
    PngPalette p;
    for (size_t i = 0; i < p.size(); ++i) {
        // The source is planar: index 5 takes its red from rgb[5], its green from
        // rgb[kColoursPerPalette + 5] and its blue another kColoursPerPalette further on.
        p[i] = {rgb[i], rgb[kColoursPerPalette + i], rgb[2 * kColoursPerPalette + i]};
    }
    return p;
}

void putRgbaRow(const uint8_t* picture, const uint8_t* mask, uint32_t width,
                const PngPalette& palette, uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x, out += 4) {
        const uint8_t alpha = mask != nullptr ? mask[x] : kMaskOpaque;
        // Zeroing the colour too keeps the output independent of the picture index under a
        // transparent pixel.
        if (alpha == kMaskTransparent) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        const PngColour& c = palette[picture[x]];
        out[0] = c.red;
        out[1] = c.green;
        out[2] = c.blue;
        out[3] = alpha;
    }
}

void putRgba(const EntryImages& im, const PngPalette& palette, uint8_t* out, size_t stride) {
    const bool masked = !im.mask.empty();
    for (uint32_t y = 0; y < im.height; ++y) {
        const size_t at = size_t{y} * im.width;
        putRgbaRow(im.picture.data() + at, masked ? im.mask.data() + at : nullptr, im.width,
                   palette, out + y * stride);
    }
}

std::vector<uint8_t> rgbaImage(const EntryImages& im, const PngPalette& palette) {
    std::vector<uint8_t> rgba(size_t{im.width} * im.height * 4);
    putRgba(im, palette, rgba.data(), size_t{im.width} * 4);
    return rgba;
}

std::vector<uint8_t> decodeRgba(const ArchiveView& img, const EntryRecord& e,
                                DecodeScratch& scratch, EntryImages& images) {
    EntryImageSink sink(images);
    decodeEntry(img, e, kDefaultTransparentIndex, scratch, sink);
    return rgbaImage(images, pngPalette(*e.palette));
}

} // namespace s2b
