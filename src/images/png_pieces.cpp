#include "png_pieces.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace s2b {

namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkOverhead = 12; // length, type, CRC
constexpr size_t kIhdrSize = 13;
constexpr uint8_t kFilterNone = 0;

// zlib's stream head: CMF (deflate, a 32 KiB window), then FLG, whose top
// two bits say how hard the compressor worked and whose low five make the
// pair a multiple of 31.
constexpr uint8_t kZlibCmf = 0x78;
constexpr size_t kZlibHeadSize = 2;
constexpr size_t kAdlerSize = 4;
constexpr int kWindowBits = 15; // given negated: raw deflate, the head is ours
constexpr int kMemLevel = 8;    // zlib's default, as libspng uses it
constexpr uInt kDictionaryBytes = 32 * 1024;
constexpr int kLibdeflateStrongest = 12; // libdeflate's levels go up to 12

std::array<uint8_t, kZlibHeadSize> zlibHead(int level) {
    const unsigned effort = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3; // 7-9, strongest
    unsigned flg = effort << 6;
    flg += 31 - (kZlibCmf * 256u + flg) % 31;
    return {kZlibCmf, static_cast<uint8_t>(flg)};
}

void putU32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// The image data [from, to) written out: filter bytes and pixels. Rows from
// a source that a cut falls inside are made whole in a row of their own
// first. Throws std::bad_alloc.
void imageData(const PngPixels& image, uint64_t from, uint64_t to, uint8_t* out) {
    const uint64_t rowBytes = uint64_t{image.width} * image.bytesPerPixel;
    const uint64_t line = rowBytes + 1;
    std::vector<uint8_t> cut;
    uint64_t at = from;
    while (at < to) {
        const uint64_t row = at / line;
        uint64_t col = at % line;
        if (col == 0) {
            *out++ = kFilterNone;
            ++at;
            col = 1;
        }
        const uint64_t n = std::min(line - col, to - at);
        if (image.rows == nullptr) {
            std::memcpy(out, image.pixels->data() + row * rowBytes + (col - 1),
                        static_cast<size_t>(n));
        } else if (n == rowBytes) {
            (*image.rows)(static_cast<uint32_t>(row), out);
        } else {
            cut.resize(static_cast<size_t>(rowBytes));
            (*image.rows)(static_cast<uint32_t>(row), cut.data());
            std::memcpy(out, cut.data() + (col - 1), static_cast<size_t>(n));
        }
        out += n;
        at += n;
    }
}

// Where a window's image data lies: its byte at image data offset from.
struct Window {
    const uint8_t* bytes = nullptr;
    uint64_t from = 0;
};

// One piece: its deflated bytes (with the zlib head in the first), the
// Adler-32 of its image data, and whether it could be made.
struct Piece {
    std::vector<uint8_t> bytes;
    uint32_t adler = 1;
    uint64_t length = 0; // of its image data
    std::string error;
};

// Bytes to work in that are not cleared first: each is written before it
// is read.
using Scratch = std::unique_ptr<uint8_t[]>;

// A deflated piece in a scratch buffer: its bytes, or why there are none.
struct Deflated {
    Scratch bytes;
    size_t size = 0;
    std::string error;
};

// zlib at its levels 0-9, primed with the dictionary; the piece ends with a
// sync flush, the last one with the final block. The deflated bytes go
// after what out holds: first into room for a tenth of the data or so (a
// piece of sprites deflates to less), and only when that is not enough
// into room for the worst case. Returns the error, or "". Throws
// std::bad_alloc.
std::string deflateWithZlib(const uint8_t* dictionary, uInt dictionaryBytes, const uint8_t* data,
                            uInt length, int level, bool last, std::vector<uint8_t>& out) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    if (dictionaryBytes > 0 && deflateSetDictionary(&z, dictionary, dictionaryBytes) != Z_OK) {
        throw std::bad_alloc();
    }
    // The bound holds the final block; a sync flush adds at most its empty
    // stored block and the bits before it.
    constexpr size_t kFlushBytes = 16;
    constexpr size_t kFirstRoom = 4096;
    const size_t head = out.size();
    const size_t worst = head + deflateBound(&z, length) + kFlushBytes;
    out.resize(std::min(worst, head + kFirstRoom + length / 8));
    size_t used = head;
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = length;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
        const int result = deflate(&z, flush);
        used = out.size() - z.avail_out;
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            return "PNG encoder: deflate failed";
        }
        // Done when all is in and, with room left, the flush or the end is
        // out.
        if (z.avail_in == 0 && (last ? result == Z_STREAM_END : z.avail_out > 0)) {
            break;
        }
        if (out.size() >= worst) {
            return "PNG encoder: deflate failed";
        }
        out.resize(worst);
    }
    out.resize(used);
    // All the pieces of an image may wait to be written: one that took
    // room for the worst case gives back what it did not use.
    if (out.capacity() - used > used / 8) {
        out.shrink_to_fit();
    }
    return "";
}

// The bit positions in a raw deflate stream of its last block's header and
// of the end of that block, found by inflating it (into out, length bytes).
struct LastBlock {
    uint64_t start = 0;
    uint64_t end = 0;
    bool found = false;
};

LastBlock lastBlockOf(const uint8_t* stream, size_t size, uint8_t* out, uInt length) {
    LastBlock b;
    z_stream z{};
    if (inflateInit2(&z, -kWindowBits) != Z_OK) {
        throw std::bad_alloc();
    }
    z.next_in = const_cast<uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out;
    z.avail_out = length;
    bool ended = false;
    for (;;) {
        const int result = inflate(&z, Z_BLOCK);
        if (result == Z_STREAM_END) {
            b.found = ended && z.total_out == length;
            break;
        }
        if (result != Z_OK) {
            break;
        }
        // At a block's end (128): the next block's header is here, or,
        // after the last block (64), the stream's end before its padding.
        // The bits taken in and not yet used are data_type's low six bits,
        // below its flags.
        const uint64_t at = uint64_t{z.total_in} * 8 - (static_cast<unsigned>(z.data_type) & 63);
        if ((z.data_type & 128) != 0) {
            if ((z.data_type & 64) != 0) {
                b.end = at;
                ended = true;
            } else {
                b.start = at;
            }
        }
    }
    inflateEnd(&z);
    return b;
}

// libdeflate at its strongest level; it takes no dictionary. A piece but
// the last is made to go on: its last block's final bit is cleared, and an
// empty stored block after it brings the stream to a byte's end, as a
// sync flush would. Throws std::bad_alloc.
Deflated deflateStrongest(uint8_t* data, uInt length, bool last) {
    Deflated d;
    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
        libdeflate_alloc_compressor(kLibdeflateStrongest), libdeflate_free_compressor);
    if (!c) {
        throw std::bad_alloc();
    }
    constexpr size_t kStoredBlock = 6; // at most 3 bits to a byte's end, then 4 bytes
    const size_t room = libdeflate_deflate_compress_bound(c.get(), length) + kStoredBlock;
    d.bytes.reset(new uint8_t[room]);
    d.size = libdeflate_deflate_compress(c.get(), data, length, d.bytes.get(), room - kStoredBlock);
    if (d.size == 0) {
        d.error = "PNG encoder: deflate failed";
        return d;
    }
    if (last) {
        return d;
    }
    // The piece's own data is not needed any more: it takes the inflated
    // bytes.
    const LastBlock b = lastBlockOf(d.bytes.get(), d.size, data, length);
    if (!b.found) {
        d.error = "PNG encoder: deflate failed";
        return d;
    }
    uint8_t* out = d.bytes.get();
    out[b.start / 8] &= static_cast<uint8_t>(~(1u << (b.start % 8))); // BFINAL 0
    // The stored block's header, 3 bits of 0 (not final, stored) from the
    // end on, then its length 0 and the length's complement on whole bytes.
    const size_t tail = static_cast<size_t>(b.end / 8);
    out[tail] &= static_cast<uint8_t>((1u << (b.end % 8)) - 1);
    size_t at = static_cast<size_t>((b.end + 3 + 7) / 8);
    for (size_t k = tail + 1; k < at; ++k) {
        out[k] = 0;
    }
    for (const uint8_t v : {0x00, 0x00, 0xFF, 0xFF}) {
        out[at++] = v;
    }
    d.size = at;
    return d;
}

// Deflates piece k of the image data, where a window holds it or from a
// copy made here; nothing is thrown. The piece keeps its deflated bytes
// alone (at the strongest level, the compressor's worst case is a scratch
// buffer of the task's, and the copy its own).
void deflatePiece(const PngPixels& image, const Window& window, int level, uint64_t total, size_t k,
                  Piece& piece) {
    const uint64_t from = k * kPngPieceBytes;
    const uint64_t to = std::min(total, from + kPngPieceBytes);
    const bool strongest = level == kStrongestDeflateLevel;
    const uint64_t start = strongest ? from : from - std::min<uint64_t>(from, kDictionaryBytes);
    const bool last = to == total;
    piece.length = to - from;
    try {
        Scratch data;
        const uint8_t* in =
            window.bytes != nullptr ? window.bytes + (start - window.from) : nullptr;
        if (in == nullptr || strongest) {
            data.reset(new uint8_t[static_cast<size_t>(to - start)]);
            if (in != nullptr) {
                std::memcpy(data.get(), in, static_cast<size_t>(to - start));
            } else {
                imageData(image, start, to, data.get());
            }
            in = data.get();
        }
        const uInt dictionary = static_cast<uInt>(from - start);
        const uInt length = static_cast<uInt>(to - from);
        piece.adler = static_cast<uint32_t>(adler32(1, in + dictionary, length));
        if (k == 0) {
            const auto zh = zlibHead(level);
            piece.bytes.assign(zh.begin(), zh.end());
        }
        if (!strongest) {
            piece.error =
                deflateWithZlib(in, dictionary, in + dictionary, length, level, last, piece.bytes);
            return;
        }
        const Deflated d = deflateStrongest(data.get(), length, last);
        if (!d.error.empty()) {
            piece.error = d.error;
            return;
        }
        piece.bytes.insert(piece.bytes.end(), d.bytes.get(), d.bytes.get() + d.size);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(piece.bytes);
        piece.error = "out of memory for the PNG file";
    }
}

// The file's chunks, each handed to the sink as it is made.
class ChunkWriter {
  public:
    explicit ChunkWriter(const PngByteSink& sink) : sink_(sink) {}

    bool signature() { return sink_(kSignature.data(), kSignature.size()); }

    // A chunk whose data is data (length bytes) and then more (moreLength).
    bool chunk(const char* type, const uint8_t* data, size_t length, const uint8_t* more = nullptr,
               size_t moreLength = 0) {
        uint8_t h[8];
        putU32(h, static_cast<uint32_t>(length + moreLength));
        std::memcpy(h + 4, type, 4);
        // (zlib's crc32 of no buffer is its start value, not the crc given.)
        uLong crc = crc32(0, h + 4, 4);
        if (length > 0) {
            crc = crc32(crc, data, static_cast<uInt>(length));
        }
        if (moreLength > 0) {
            crc = crc32(crc, more, static_cast<uInt>(moreLength));
        }
        uint8_t c[4];
        putU32(c, static_cast<uint32_t>(crc));
        return sink_(h, sizeof h) && (length == 0 || sink_(data, length)) &&
               (moreLength == 0 || sink_(more, moreLength)) && sink_(c, sizeof c);
    }

  private:
    const PngByteSink& sink_;
};

// The head of the file: signature, IHDR and PLTE.
bool writeHead(ChunkWriter& w, const PngPixels& image) {
    uint8_t ihdr[kIhdrSize] = {};
    putU32(ihdr, image.width);
    putU32(ihdr + 4, image.height);
    ihdr[8] = kPngBitDepth;
    ihdr[9] = image.colourType;
    if (!w.signature() || !w.chunk("IHDR", ihdr, sizeof ihdr)) {
        return false;
    }
    if (image.palette == nullptr) {
        return true;
    }
    std::vector<uint8_t> plte;
    for (const PngColour& c : *image.palette) {
        plte.insert(plte.end(), {c.red, c.green, c.blue});
    }
    return w.chunk("PLTE", plte.data(), plte.size());
}

// The window of the rows that the image data [from, to) holds a byte of
// (none for an image of pixels or of a row source).
Window askForRows(const PngPixels& image, uint64_t from, uint64_t to) {
    if (image.windows == nullptr) {
        return {};
    }
    const uint64_t line = uint64_t{image.width} * image.bytesPerPixel + 1;
    const uint32_t first = static_cast<uint32_t>(from / line);
    return {image.windows->window(first, static_cast<uint32_t>((to + line - 1) / line)),
            first * line};
}

// Pieces deflated side by side.
size_t piecesAtOnce(const PngPixels& image, size_t count) {
    if (image.windows == nullptr) {
        return count;
    }
    return std::max<size_t>(1, image.windows->piecesAtOnce);
}

} // namespace

PngWritten writePngInPieces(const PngPixels& image, int level, const TaskRunner& runner,
                            const PngByteSink& sink, const PngSizeHint& willTake) {
    const uint64_t total = pngImageDataBytes(image);
    const size_t count = static_cast<size_t>((total + kPngPieceBytes - 1) / kPngPieceBytes);
    const size_t atOnce = piecesAtOnce(image, count);
    const bool strongest = level == kStrongestDeflateLevel;
    PngWritten result;
    ChunkWriter w(sink);
    try {
        if (!writeHead(w, image)) {
            result.sinkFailed = true;
            result.error = "the file could not be written";
            return result;
        }
        uLong adler = 1;
        std::vector<Piece> pieces;
        for (size_t first = 0; first < count; first += atOnce) {
            const size_t n = std::min(atOnce, count - first);
            const uint64_t from = first * kPngPieceBytes;
            const Window window = askForRows(
                image, strongest ? from : from - std::min<uint64_t>(from, kDictionaryBytes),
                std::min(total, (first + n) * kPngPieceBytes));
            pieces.assign(n, Piece{});
            runTasks(runner, n, [&](size_t k) {
                deflatePiece(image, window, level, total, first + k, pieces[k]);
            });
            uint64_t rest = kChunkOverhead; // IEND
            for (const Piece& p : pieces) {
                if (!p.error.empty()) {
                    result.error = p.error;
                    return result;
                }
                rest += kChunkOverhead + p.bytes.size();
            }
            if (first + n == count && willTake) {
                willTake(rest + kAdlerSize);
            }
            for (size_t k = 0; k < n; ++k) {
                Piece& p = pieces[k];
                adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.length));
                uint8_t a[kAdlerSize];
                const bool last = first + k + 1 == count;
                putU32(a, static_cast<uint32_t>(adler));
                if (!w.chunk("IDAT", p.bytes.data(), p.bytes.size(), a, last ? kAdlerSize : 0)) {
                    result.sinkFailed = true;
                    result.error = "the file could not be written";
                    return result;
                }
                std::vector<uint8_t>().swap(p.bytes);
            }
        }
        if (!w.chunk("IEND", nullptr, 0)) {
            result.sinkFailed = true;
            result.error = "the file could not be written";
        }
    } catch (const std::bad_alloc&) {
        result.error = "out of memory for the PNG file";
    }
    return result;
}

PngFile encodePngInPieces(const PngPixels& image, int level, const TaskRunner& runner) {
    PngFile f;
    const PngWritten w =
        writePngInPieces(image, level, runner, appendTo(f.bytes),
                         [&f](uint64_t rest) { f.bytes.reserve(f.bytes.size() + rest); });
    if (!w.ok()) {
        std::vector<uint8_t>().swap(f.bytes);
        f.error = w.error;
    }
    return f;
}

PngByteSink appendTo(std::vector<uint8_t>& bytes) {
    return [&bytes](const uint8_t* data, size_t size) {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    };
}

uint64_t pngImageDataBytes(const PngPixels& image) {
    return (uint64_t{image.width} * image.bytesPerPixel + 1) * image.height;
}

} // namespace s2b
