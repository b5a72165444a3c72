#include "rgba.hpp"

#include "decode.hpp"

namespace s2b {

PngPalette pngPalette(const PaletteRgb& rgb) {
    PngPalette p;
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = {rgb[i], rgb[kColoursPerPalette + i], rgb[2 * kColoursPerPalette + i]};
    }
    return p;
}

void putRgba(const EntryImages& im, const PngPalette& palette, uint8_t* out, size_t stride) {
    const bool masked = !im.mask.empty();
    size_t i = 0;
    for (uint32_t y = 0; y < im.height; ++y) {
        uint8_t* px = out + y * stride;
        for (uint32_t x = 0; x < im.width; ++x, ++i, px += 4) {
            const uint8_t alpha = masked ? im.mask[i] : kMaskOpaque;
            if (alpha == kMaskTransparent) {
                px[0] = px[1] = px[2] = px[3] = 0;
                continue;
            }
            const PngColour& c = palette[im.picture[i]];
            px[0] = c.red;
            px[1] = c.green;
            px[2] = c.blue;
            px[3] = alpha;
        }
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
