/*
 * Builds PNG files for tests from a PngFileForm in two ways: layOutPngFile writes the filter
 * bytes, passes and chunks itself and uses zlib only to compress, while writePngFile hands the
 * same form to libspng. savedAs and indexedPng fill in a form from plain pixels and pass it to
 * writePngFile. In a form each sample takes one 16-bit element whatever the bit depth, row by row
 * with a pixel's channels side by side. Both writers put the form's extra chunks right after IHDR,
 * and both throw runtime_error when the library reports a failure.
 */
#include "png_files.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace s2b::testing {

namespace {

// Samples per pixel for PNG's colour types: grey (0) and palette index (3) have one, RGB (2)
// three, grey with alpha (4) two, and the rest is taken as RGBA.
int channels(int colourType) {
    switch (colourType) {
    case 0:
    case 3:
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    default:
        return 4;
    }
}

// The samples as libspng takes them: rows of the file's bit depth, 16-bit
// samples in the machine's byte order.
Bytes rawRows(const PngFileForm& s) {
    const size_t perRow = size_t{s.width} * static_cast<size_t>(channels(s.colourType));
    // Rounded up to whole bytes, since each row starts on a byte: 5 samples of 2 bits are 10 bits,
    // so 2 bytes.
    const size_t rowBytes = (perRow * static_cast<size_t>(s.bitDepth) + 7) / 8;
    Bytes raw(rowBytes * s.height, 0);
    for (size_t y = 0; y < s.height; ++y) {
        uint8_t* row = raw.data() + rowBytes * y;
        for (size_t i = 0; i < perRow; ++i) {
            // at() throws if the form has fewer samples than its size and colour type call for.
            const uint16_t v = s.samples.at(perRow * y + i);
            if (s.bitDepth == 16) {
                std::memcpy(row + 2 * i, &v, 2);
            } else if (s.bitDepth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                const size_t bit = i * static_cast<size_t>(s.bitDepth);
                // The first sample goes into the highest bits. At depth 2, sample 1 starts at bit
                // 2 and is shifted by 8 - 2 - 2 = 4, so 3 becomes 0x30. The OR relies on the
                // zeroed buffer and on values that fit the depth; a larger one would spill into
                // its neighbour.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bitDepth - bit % 8));
            }
        }
    }
    return raw;
}

// The CRC-32 that PNG asks for, one bit at a time.
uint32_t crc(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // is applied only for a set bit.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// PNG stores its numbers with the highest byte first: 13 becomes 00 00 00 0D.
void putBig32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void putChunk(Bytes& out, const char* type, const Bytes& data) {
    putBig32(out, static_cast<uint32_t>(data.size()));
    // Marks the type, behind the length: the CRC covers type and data but not the length, and the
    // length counts the data alone.
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBig32(out, crc(out.data() + at, out.size() - at));
}

void putBig16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A pass of the image: its first pixel and the steps between its pixels.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
// The seven Adam7 passes in file order. An image of 3 x 1 has pixels only in the first (x = 0),
// the fourth (x = 2) and the sixth (x = 1).
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass kWhole = {0, 0, 1, 1};

// The pass's rows, each a filter byte and its samples packed at the depth.
void putPassRows(Bytes& out, const PngFileForm& s, const Pass& p) {
    const size_t perPixel = static_cast<size_t>(channels(s.colourType));
    for (uint32_t y = p.y0; y < s.height; y += p.dy) {
        // A pass without columns must leave no trace in the data, not even filter bytes. One
        // without rows never enters the loop.
        if (p.x0 >= s.width) {
            return;
        }
        out.push_back(0); // filter None
        unsigned bits = 0;
        unsigned filled = 0;
        for (uint32_t x = p.x0; x < s.width; x += p.dx) {
            for (size_t c = 0; c < perPixel; ++c) {
                const uint16_t v = s.samples.at((size_t{y} * s.width + x) * perPixel + c);
                if (s.bitDepth == 16) {
                    putBig16(out, v);
                } else if (s.bitDepth == 8) {
                    out.push_back(static_cast<uint8_t>(v));
                } else {
                    // Samples are pushed in from the right, so the first ends up highest. Depths
                    // 1, 2 and 4 divide 8, so the count meets 8 exactly and no sample is split
                    // between bytes.
                    bits = bits << s.bitDepth | v;
                    filled += static_cast<unsigned>(s.bitDepth);
                    if (filled == 8) {
                        out.push_back(static_cast<uint8_t>(bits));
                        bits = filled = 0;
                    }
                }
            }
        }
        if (filled > 0) {
            // Moves the rest of a row up to the high bits: the 1-bit samples 1, 0, 1 make 5 with 3
            // bits filled, and 5 << 5 is 0xA0.
            out.push_back(static_cast<uint8_t>(bits << (8 - filled)));
        }
    }
}

} // namespace

// Collects the filtered rows of all passes first, because the passes of an interlaced image share
// one zlib stream, then writes the chunks in order.
Bytes layOutPngFile(const PngFileForm& s) {
    Bytes rows;
    if (s.interlaced) {
        for (const Pass& p : kAdam7) {
            putPassRows(rows, s, p);
        }
    } else {
        putPassRows(rows, s, kWhole);
    }
    // Room for the worst case; compress2 then sets packedSize to the length it really used, and
    // the resize cuts the rest off.
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    Bytes packed(packedSize);
    if (compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 9) !=
        Z_OK) {
        throw std::runtime_error("layOutPngFile: zlib failed");
    }
    packed.resize(packedSize);

    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBig32(ihdr, s.width);
    putBig32(ihdr, s.height);
    // The two zeros are the compression and filter methods, for which PNG defines no other value.
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(s.bitDepth), static_cast<uint8_t>(s.colourType),
                             0, 0, static_cast<uint8_t>(s.interlaced ? 1 : 0)});
    putChunk(file, "IHDR", ihdr);
    for (const auto& [type, data] : s.chunks) {
        putChunk(file, type.c_str(), data);
    }
    // The palette has to come before tRNS, and both before IDAT.
    if (s.colourType == 3) {
        Bytes plte;
        for (const PngColour& c : s.palette) {
            plte.insert(plte.end(), {c.red, c.green, c.blue});
        }
        putChunk(file, "PLTE", plte);
    }
    if (!s.alphas.empty()) {
        putChunk(file, "tRNS", s.alphas);
    } else if (s.transparent) {
        Bytes trns;
        // A grey image names its transparent value with one 16-bit number, an RGB image with
        // three, even at depth 8.
        for (int k = 0; k < (s.colourType == 0 ? 1 : 3); ++k) {
            putBig16(trns, (*s.transparent)[static_cast<size_t>(k)]);
        }
        putChunk(file, "tRNS", trns);
    }
    putChunk(file, "IDAT", packed);
    putChunk(file, "IEND", {});
    return file;
}

Bytes writePngFile(const PngFileForm& s) {
    // The unique_ptr frees the context on every way out, the throw included.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                       spng_ctx_free);
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = s.width;
    ihdr.height = s.height;
    ihdr.bit_depth = static_cast<uint8_t>(s.bitDepth);
    ihdr.color_type = static_cast<uint8_t>(s.colourType);
    ihdr.interlace_method = s.interlaced ? 1 : 0;
    // From here each step runs only while err is 0, so the first failure is the one reported
    // below.
    int err = spng_set_ihdr(ctx.get(), &ihdr);
    if (err == 0 && s.colourType == 3) {
        // libspng's structs have fixed arrays of 256 entries, so neither the palette nor the
        // alphas may be longer.
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(s.palette.size());
        for (size_t i = 0; i < s.palette.size(); ++i) {
            plte.entries[i] = {s.palette[i].red, s.palette[i].green, s.palette[i].blue, 0};
        }
        err = spng_set_plte(ctx.get(), &plte);
    }
    if (err == 0 && (!s.alphas.empty() || s.transparent)) {
        spng_trns trns{};
        if (s.colourType == 3) {
            trns.n_type3_entries = static_cast<uint32_t>(s.alphas.size());
            std::copy(s.alphas.begin(), s.alphas.end(), trns.type3_alpha);
        } else {
            // libspng has separate fields for grey and for red; both get the first value, and the
            // colour type decides which is used.
            trns.gray = (*s.transparent)[0];
            trns.red = (*s.transparent)[0];
            trns.green = (*s.transparent)[1];
            trns.blue = (*s.transparent)[2];
        }
        err = spng_set_trns(ctx.get(), &trns);
    }
    Bytes raw = rawRows(s);
    if (err == 0) {
        // Finalizing adds the end of the file, so that the buffer holds a complete PNG.
        err = spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
    }
    if (err != 0) {
        throw std::runtime_error(std::string("writePngFile: ") + spng_strerror(err));
    }
    size_t length = 0;
    // Taking the buffer makes it ours to release, with free() as it comes from malloc; the bytes
    // are copied out first.
    void* buf = spng_get_png_buffer(ctx.get(), &length, &err);
    Bytes file(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + length);
    std::free(buf);
    // The extra chunks, right after IHDR (8 + 25 bytes).
    Bytes extra;
    for (const auto& [type, data] : s.chunks) {
        const size_t at = extra.size();
        putBig32(extra, static_cast<uint32_t>(data.size()));
        extra.insert(extra.end(), type.begin(), type.end());
        extra.insert(extra.end(), data.begin(), data.end());
        // Skips the 4 length bytes of this chunk, which its CRC leaves out. The type must have
        // four characters, as it is inserted whole.
        putBig32(extra, crc(extra.data() + at + 4, extra.size() - at - 4));
    }
    // IHDR's 25 bytes are 4 of length, 4 of type, 13 of data and 4 of CRC. One insertion of all
    // the chunks keeps them in their order.
    file.insert(file.begin() + 33, extra.begin(), extra.end());
    return file;
}

// Takes 4 bytes per pixel, width * height pixels. Some forms drop information: the grey ones keep
// only red as the grey value, Rgb8 loses the alpha, and the two with a key colour keep only
// whether alpha is 0.
Bytes savedAs(Saved form, uint32_t width, uint32_t height, const Bytes& rgba,
              std::array<uint8_t, 3> key) {
    PngFileForm s;
    s.width = width;
    s.height = height;
    const size_t n = size_t{width} * height;
    auto each = [&](auto&& f) {
        for (size_t i = 0; i < n; ++i) {
            f(&rgba[4 * i]);
        }
    };
    switch (form) {
    case Saved::Rgba8:
    case Saved::Interlaced:
        s.interlaced = form == Saved::Interlaced;
        s.samples.assign(rgba.begin(), rgba.end());
        break;
    case Saved::Rgba16:
        s.bitDepth = 16;
        for (const uint8_t v : rgba) {
            // 257 is 0x0101, so the byte is doubled: 0xAB becomes 0xABAB, and 255 becomes 65535,
            // the full range.
            s.samples.push_back(static_cast<uint16_t>(v * 257));
        }
        break;
    case Saved::GreyAlpha:
        s.colourType = 4;
        each([&](const uint8_t* p) { s.samples.insert(s.samples.end(), {p[0], p[3]}); });
        break;
    case Saved::IndexedTrns: {
        s.colourType = 3;
        // Indices are handed out in order of first appearance. They are bytes, so the image may
        // have at most 256 different RGBA values.
        std::map<uint32_t, uint8_t> seen;
        each([&](const uint8_t* p) {
            // Alpha is part of the key, so one colour with two alphas gets two palette entries: 1,
            // 2, 3, 4 packs to 0x01020304.
            const uint32_t k = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3];
            if (seen.count(k) == 0) {
                seen[k] = static_cast<uint8_t>(s.palette.size());
                s.palette.push_back({p[0], p[1], p[2]});
                s.alphas.push_back(p[3]);
            }
            s.samples.push_back(seen[k]);
        });
        break;
    }
    case Saved::GreyTrns:
        s.colourType = 0;
        s.transparent = std::array<uint16_t, 3>{key[0], key[0], key[0]};
        // Clear pixels are stored as the key, whatever their colour was. The key must be a grey
        // that no visible pixel has, or that pixel would read as transparent too.
        each([&](const uint8_t* p) { s.samples.push_back(p[3] == 0 ? key[0] : p[0]); });
        break;
    case Saved::RgbTrns:
    case Saved::Rgb8:
        s.colourType = 2;
        if (form == Saved::RgbTrns) {
            s.transparent = std::array<uint16_t, 3>{key[0], key[1], key[2]};
        }
        each([&](const uint8_t* p) {
            // Never true for Rgb8, which has no key: there a pixel of alpha 0 keeps its own
            // colour.
            const bool clear = form == Saved::RgbTrns && p[3] == 0;
            for (int k = 0; k < 3; ++k) {
                s.samples.push_back(clear ? key[static_cast<size_t>(k)] : p[k]);
            }
        });
        break;
    }
    return writePngFile(s);
}

Bytes indexedPng(uint32_t width, uint32_t height, const std::vector<PngColour>& palette,
                 const Bytes& indices, int bitDepth) {
    PngFileForm s;
    s.width = width;
    s.height = height;
    s.colourType = 3;
    s.bitDepth = bitDepth;
    s.palette = palette;
    // One index per pixel even at low depths, as the packing comes later; each must fit bitDepth.
    s.samples.assign(indices.begin(), indices.end());
    return writePngFile(s);
}

} // namespace s2b::testing
