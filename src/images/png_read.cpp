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

// The row buffers of a read at their widest: libspng's scanline, the one
// before it and its row of an interlaced pass, and the reader's row, each
// up to 8 bytes a pixel and a filter byte; then the reader's RGBA and index
// rows.
constexpr uint64_t kRowBuffers = 4;
constexpr uint64_t kWidestPixel = 8;         // RGBA at 16 bits
constexpr uint64_t kConvertedPixel = 5;      // RGBA at 8 bits and the index
constexpr uint64_t kInflateState = 64 << 10; // zlib's window and tables, libspng's context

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

// The parts of the file that libspng is given, found as it asks for bytes:
// the signature and every chunk but the ancillary ones other than tRNS. A
// chunk that runs past the end is given as far as it goes, for libspng to
// refuse. Only the place in the file is kept, whatever the file holds.
class Stream {
  public:
    Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Copies length bytes to out; false when the parts given end first.
    bool read(uint8_t* out, size_t length) {
        while (length > 0) {
            if (left_ == 0 && !nextPart()) {
                return false;
            }
            const size_t n = std::min(length, left_);
            std::memcpy(out, data_ + at_, n);
            out += n;
            length -= n;
            at_ += n;
            left_ -= n;
        }
        return true;
    }

  private:
    // Moves to the next part to give; false at the end.
    bool nextPart() {
        if (!started_) {
            started_ = true;
            left_ = std::min(size_, kSignatureSize);
            return left_ > 0;
        }
        while (!ended_ && at_ < size_) {
            const size_t rest = size_ - at_;
            if (rest < kChunkHead) {
                ended_ = true;
                left_ = rest;
                return true;
            }
            const uint8_t* type = data_ + at_ + 4;
            const uint64_t whole = uint64_t{bigEndian32(data_ + at_)} + kChunkHead + kChunkCrc;
            const size_t n = whole > rest ? rest : static_cast<size_t>(whole);
            ended_ = std::memcmp(type, "IEND", 4) == 0;
            if (isCritical(type) || std::memcmp(type, "tRNS", 4) == 0) {
                left_ = n;
                return true;
            }
            at_ += n;
        }
        return false;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;   // the next byte to give
    size_t left_ = 0; // of the part being given
    bool started_ = false;
    bool ended_ = false; // no part after the one being given
};

int readStream(spng_ctx*, void* user, void* dst, size_t length) {
    return static_cast<Stream*>(user)->read(static_cast<uint8_t*>(dst), length) ? 0 : SPNG_IO_EOF;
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
    Stream stream(data, size);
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
    // libspng ORs the pixels of a pass below 8 bits into the row it is
    // given, which must be clear of the row before.
    const bool clearRow = h.interlaced && h.indexed && conv.depth < 8;
    for (;;) {
        spng_row_info info{};
        err = spng_get_row_info(ctx.get(), &info);
        if (err == SPNG_EOI) {
            // The last row of an interlaced image whose last pass is not the
            // seventh (one row high, or narrow) comes without SPNG_EOI.
            return;
        }
        if (err != 0) {
            spngFail(err);
        }
        if (clearRow) {
            std::fill(raw.begin(), raw.end(), uint8_t{0});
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

uint64_t pngReaderMemory(uint32_t maxSide) {
    return kRowBuffers * (kWidestPixel * maxSide + 1) + kConvertedPixel * maxSide +
           2 * uint64_t{kChunkLimit} + kInflateState;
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
