#include "png_read.hpp"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace s2b {

namespace {

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// The file's layout: the signature, then chunks of a 4-byte big-endian
// length, a 4-byte type, the data and a 4-byte CRC.
constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkHead = 8; // length and type
constexpr size_t kChunkCrc = 4;
constexpr uint16_t kSampleScale = 257; // a 16-bit sample of the 8-bit value c is c * 257

// Chunks libspng may hold at once beyond the image's rows: PLTE and tRNS
// are below 1 KiB; every other ancillary chunk is skipped before it.
constexpr size_t kChunkLimit = size_t{1} << 20;

// Adam7: where each pass's pixels start in a row and how far apart they are.
constexpr uint32_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassStep[7] = {8, 8, 4, 4, 2, 2, 1};

[[noreturn]] void fail(const std::string& text) {
    throw PngError(text);
}

[[noreturn]] void spngFail(int err) {
    if (err == SPNG_EMEM) {
        throw std::bad_alloc();
    }
    fail(std::string("not a PNG file that can be read: ") + spng_strerror(err));
}

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool isCritical(const uint8_t* type) {
    return (type[0] & 0x20) == 0; // an upper-case first letter
}

// The parts of the file that libspng is given: the signature and every
// chunk but the ancillary ones other than tRNS. A chunk that runs past the
// end is given as far as it goes, for libspng to refuse.
struct Stream {
    struct Span {
        const uint8_t* data;
        size_t size;
    };
    std::vector<Span> spans;
    size_t at = 0;     // the span being read
    size_t offset = 0; // in it
};

Stream chunksToRead(const uint8_t* data, size_t size) {
    Stream s;
    s.spans.push_back({data, std::min(size, kSignatureSize)});
    size_t pos = kSignatureSize;
    while (pos < size) {
        const size_t left = size - pos;
        if (left < kChunkHead) {
            s.spans.push_back({data + pos, left});
            break;
        }
        const uint8_t* type = data + pos + 4;
        const uint64_t whole = uint64_t{bigEndian32(data + pos)} + kChunkHead + kChunkCrc;
        const size_t n = whole > left ? left : static_cast<size_t>(whole);
        if (isCritical(type) || std::memcmp(type, "tRNS", 4) == 0) {
            s.spans.push_back({data + pos, n});
        }
        if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += n;
    }
    return s;
}

int readStream(spng_ctx*, void* user, void* dst, size_t length) {
    Stream& s = *static_cast<Stream*>(user);
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (length > 0) {
        if (s.at == s.spans.size()) {
            return SPNG_IO_EOF;
        }
        const Stream::Span& span = s.spans[s.at];
        const size_t n = std::min(length, span.size - s.offset);
        if (n > 0) {
            std::memcpy(out, span.data + s.offset, n);
        }
        out += n;
        length -= n;
        s.offset += n;
        if (s.offset == span.size) {
            ++s.at;
            s.offset = 0;
        }
    }
    return 0;
}

std::string pixelText(uint32_t x, uint32_t y) {
    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// One row's pixels as the caller gets them, from libspng's row.
struct RowConverter {
    PngHeader header;
    uint8_t depth = 8;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> index;

    // Indices of 1, 2, 4 or 8 bits, the first pixel in the high bits, to one
    // byte each, and their colours.
    void indexed(const uint8_t* raw, const PngRow& r) {
        const unsigned perByte = 8u / depth;
        const unsigned mask = (1u << depth) - 1;
        for (uint32_t x = r.x0; x < header.width; x += r.step) {
            const unsigned shift = 8 - depth * (1 + x % perByte);
            const uint8_t i = static_cast<uint8_t>(raw[x / perByte] >> shift & mask);
            if (i >= header.palette.size()) {
                fail(pixelText(x, r.y) + " has index " + std::to_string(i) + ", past the " +
                     std::to_string(header.palette.size()) + " colours of its palette");
            }
            const PngColour& c = header.palette[i];
            uint8_t* px = &rgba[4 * size_t{x}];
            px[0] = c.red;
            px[1] = c.green;
            px[2] = c.blue;
            px[3] = header.alphas[i];
            index[x] = i;
        }
    }

    // 16-bit samples, in the machine's byte order, to 8 bits where exact.
    void wide(const uint8_t* raw, const PngRow& r) {
        for (uint32_t x = r.x0; x < header.width; x += r.step) {
            uint16_t v[4];
            std::memcpy(v, raw + 8 * size_t{x}, sizeof v);
            for (int k = v[3] == 0 ? 3 : 0; k < 4; ++k) {
                if (v[k] % kSampleScale != 0) {
                    fail(pixelText(x, r.y) + " holds the 16-bit value " + std::to_string(v[k]) +
                         ", which is no 8-bit value (those are multiples of 257)");
                }
            }
            uint8_t* px = &rgba[4 * size_t{x}];
            for (int k = 0; k < 4; ++k) {
                px[k] = static_cast<uint8_t>(v[k] / kSampleScale);
            }
        }
    }
};

} // namespace

void readPng(const uint8_t* data, size_t size, uint32_t maxSide, PngRows& rows) {
    const Context ctx(spng_ctx_new(0));
    if (!ctx) {
        throw std::bad_alloc();
    }
    Stream stream = chunksToRead(data, size);
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
    int err = spng_set_png_stream(ctx.get(), readStream, &stream);
    spng_ihdr ihdr{};
    if (err == 0) {
        err = spng_get_ihdr(ctx.get(), &ihdr);
    }
    if (err != 0) {
        spngFail(err);
    }
    if (ihdr.width > maxSide || ihdr.height > maxSide) {
        fail(std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
             " pixels, more than " + std::to_string(maxSide) + " a side");
    }
    RowConverter conv;
    PngHeader& h = conv.header;
    h.width = ihdr.width;
    h.height = ihdr.height;
    h.indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    h.interlaced = ihdr.interlace_method != 0;
    conv.depth = ihdr.bit_depth;
    if (h.indexed) {
        spng_plte plte{};
        err = spng_get_plte(ctx.get(), &plte);
        if (err != 0) {
            spngFail(err);
        }
        for (size_t i = 0; i < plte.n_entries; ++i) {
            h.palette.push_back({plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
        }
        h.alphas.assign(h.palette.size(), 255);
        spng_trns trns{};
        if (spng_get_trns(ctx.get(), &trns) == 0) {
            std::copy_n(trns.type3_alpha, std::min<size_t>(trns.n_type3_entries, h.alphas.size()),
                        h.alphas.begin());
        }
    }
    rows.header(h);

    const int fmt = h.indexed              ? SPNG_FMT_PNG
                    : ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16
                                           : SPNG_FMT_RGBA8;
    const int flags = SPNG_DECODE_PROGRESSIVE | (h.indexed ? 0 : SPNG_DECODE_TRNS);
    err = spng_decode_image(ctx.get(), nullptr, 0, fmt, flags);
    if (err != 0) {
        spngFail(err);
    }
    const size_t width = h.width;
    const size_t rawBytes =
        h.indexed ? (width * conv.depth + 7) / 8 : width * (fmt == SPNG_FMT_RGBA16 ? 8 : 4);
    std::vector<uint8_t> raw(rawBytes);
    conv.rgba.resize(4 * width);
    if (h.indexed) {
        conv.index.resize(width);
    }
    for (;;) {
        spng_row_info info{};
        err = spng_get_row_info(ctx.get(), &info);
        if (err != 0) {
            spngFail(err);
        }
        err = spng_decode_row(ctx.get(), raw.data(), raw.size());
        if (err != 0 && err != SPNG_EOI) {
            spngFail(err);
        }
        PngRow r;
        r.y = info.row_num;
        if (h.interlaced) {
            r.x0 = kPassX0[info.pass];
            r.step = kPassStep[info.pass];
        }
        if (h.indexed) {
            conv.indexed(raw.data(), r);
            r.index = conv.index.data();
            r.rgba = conv.rgba.data();
        } else if (fmt == SPNG_FMT_RGBA16) {
            conv.wide(raw.data(), r);
            r.rgba = conv.rgba.data();
        } else {
            r.rgba = raw.data();
        }
        rows.row(r);
        if (err == SPNG_EOI) {
            return;
        }
    }
}

namespace {

// A whole image gathered from the rows.
class WholeImage final : public PngRows {
  public:
    explicit WholeImage(PngImage& img) : img_(img) {}

    void header(const PngHeader& h) override {
        img_.width = h.width;
        img_.height = h.height;
        img_.indexed = h.indexed;
        img_.palette = h.palette;
        img_.pixels.assign(size_t{h.width} * h.height * (h.indexed ? 1 : 4), 0);
    }

    void row(const PngRow& r) override {
        const size_t bytes = img_.indexed ? 1 : 4;
        const uint8_t* from = img_.indexed ? r.index : r.rgba;
        uint8_t* to = img_.pixels.data() + size_t{r.y} * img_.width * bytes;
        for (size_t x = r.x0; x < img_.width; x += r.step) {
            std::memcpy(to + x * bytes, from + x * bytes, bytes);
        }
    }

  private:
    PngImage& img_;
};

} // namespace

PngImage decodePng(const uint8_t* data, size_t size, uint32_t maxSide) {
    PngImage img;
    try {
        WholeImage whole(img);
        readPng(data, size, maxSide, whole);
    } catch (const PngError& e) {
        img.error = e.what();
    }
    return img;
}

} // namespace s2b
