#include "bmp.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace s2b {

// BMP writer -----------------------------------------------------------------

namespace {

// Header fields (offsets into the 54 bytes).
constexpr size_t kBmpSignature = 0;      // 'B', 'M'
constexpr size_t kBmpFileSize = 2;       // 32-bit, per image
constexpr size_t kBmpPixelOffsetAt = 10; // 32-bit, 1078
constexpr size_t kBmpInfoSize = 14;      // 32-bit, 40
constexpr size_t kBmpWidth = 18;         // 16 bits stored + 16 bits zero
constexpr size_t kBmpHeight = 22;        // 16 bits stored + 16 bits zero
constexpr size_t kBmpPlanes = 26;        // 16-bit, 1
constexpr size_t kBmpBitCount = 28;      // 16-bit, 8
constexpr size_t kBmpImageSize = 34;     // 32-bit, per image
constexpr uint32_t kBmpInfoHeaderSize = 40;

void putLe32(BmpHeader& h, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void putPaletteEntry(BmpPalette& p, size_t n, int blue, int green, int red) {
    p[4 * n] = static_cast<uint8_t>(blue);
    p[4 * n + 1] = static_cast<uint8_t>(green);
    p[4 * n + 2] = static_cast<uint8_t>(red);
    p[4 * n + 3] = 0;
}

void putMaskColour(BmpPalette& p, size_t n, const Rgb& colour) {
    putPaletteEntry(p, n, colour.blue, colour.green, colour.red);
}

} // namespace

BmpHeader buildBmpHeader() {
    BmpHeader h{};
    h[kBmpSignature] = 'B';
    h[kBmpSignature + 1] = 'M';
    putLe32(h, kBmpPixelOffsetAt, kBmpPixelOffset);
    putLe32(h, kBmpInfoSize, kBmpInfoHeaderSize);
    h[kBmpPlanes] = 1;
    h[kBmpBitCount] = 8;
    return h;
}

int32_t rowSpaces(int32_t width) {
    return (4 - width % 4) % 4;
}

void fillBmpHeader(BmpHeader& bmp_header, const std::array<uint8_t, 4>& wh_hex, int32_t width,
                   int32_t height, int32_t spaces) {
    const uint32_t x = static_cast<uint32_t>(width + spaces) * static_cast<uint32_t>(height);
    putLe32(bmp_header, kBmpImageSize, x);
    putLe32(bmp_header, kBmpFileSize, x + kBmpPixelOffset);
    bmp_header[kBmpHeight] = wh_hex[0];
    bmp_header[kBmpHeight + 1] = wh_hex[1];
    bmp_header[kBmpWidth] = wh_hex[2];
    bmp_header[kBmpWidth + 1] = wh_hex[3];
}

BmpPalette colourPalette(const PaletteRgb& rgb) {
    BmpPalette p{};
    for (size_t n = 0; n < kColoursPerPalette; ++n) {
        putPaletteEntry(p, n, rgb[2 * kColoursPerPalette + n], rgb[kColoursPerPalette + n], rgb[n]);
    }
    return p;
}

BmpPalette maskPalette(const MaskColours& colours) {
    BmpPalette p{};
    putMaskColour(p, 0, colours.transparent);
    for (size_t n = 1; n < kColoursPerPalette - 1; ++n) {
        putMaskColour(p, n, colours.half);
    }
    putMaskColour(p, kColoursPerPalette - 1, colours.opaque);
    return p;
}

// Output streams -------------------------------------------------------------

uint64_t bmpFileSize(int32_t width, int32_t height) {
    const uint64_t row = static_cast<uint64_t>(width) + static_cast<uint64_t>(rowSpaces(width));
    return kBmpPixelOffset + row * static_cast<uint64_t>(height);
}

namespace {

// The widest row (65535 pixels and 3 bytes of padding), with room for the
// last block of its last run.
constexpr size_t kMaxRowCells = 65535 + 3;
constexpr size_t kRowRoom = kMaxRowCells + kRunBlock;
static_assert(kWriteBufferSize >= kRowRoom, "a row fits the block it ends");

// A bitmap larger than a write block goes to the file straight from where
// its rows are, many rows at a time: header, palette, then each row and its
// padding from zeros. kSpansPerCall is what one writev call takes on Linux.
constexpr size_t kSpansPerCall = 1024;

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};

void makeBuffer(std::unique_ptr<uint8_t[]>& buffer) {
    if (buffer == nullptr) {
        buffer.reset(new uint8_t[kRowRoom + kWriteBufferSize + kRowRoom]);
    }
}

// fileSize is what the file will hold; a file of more than one block is
// announced to the file system, which can then set its space aside at once
// instead of block by block.
void openStream(OutputStream& o, FileSystem& fs, const std::string& path, uint64_t fileSize,
                const std::unique_ptr<uint8_t[]>& buffer) {
    o.base = buffer.get() + kRowRoom;
    o.used = 0;
    o.file = fs.create(path);
    o.failed = o.file == nullptr;
    if (!o.failed && fileSize > kWriteBufferSize) {
        o.file->reserve(fileSize);
    }
}

void writeOut(OutputStream& o, size_t n) {
    if (!o.failed && n > 0 && !o.file->write(o.base, n)) {
        o.failed = true;
    }
}

// Writes the full block and moves the last `keep` bytes collected (all that
// lies past the block, and at most one row) to end where collecting goes on.
void writeBlock(OutputStream& o, size_t keep) {
    writeOut(o, kWriteBufferSize);
    o.used -= kWriteBufferSize;
    std::memcpy(o.base + o.used - keep, o.base + kWriteBufferSize + o.used - keep, keep);
}

void put(OutputStream& o, const uint8_t* data, size_t n) {
    while (n > 0) {
        const size_t chunk = std::min(n, kWriteBufferSize - o.used);
        std::memcpy(o.base + o.used, data, chunk);
        o.used += chunk;
        data += chunk;
        n -= chunk;
        if (o.used == kWriteBufferSize) {
            writeBlock(o, 0);
        }
    }
}

// Hands the spans to the file after the bytes collected so far.
void putSpans(OutputStream& o, const std::vector<ByteSpan>& spans) {
    writeOut(o, o.used);
    o.used = 0;
    if (!o.failed && !o.file->writeSpans(spans.data(), spans.size())) {
        o.failed = true;
    }
}

// Where the next row goes: room for kRowRoom bytes.
uint8_t* rowSlot(OutputStream& o) {
    return o.base + o.used;
}

// Takes the row of `cells` bytes decoded at rowSlot() into the file, and
// returns where it can be read as the row before.
const uint8_t* commitRow(OutputStream& o, size_t cells) {
    o.used += cells;
    if (o.used >= kWriteBufferSize) {
        writeBlock(o, cells);
    }
    return o.base + o.used - cells;
}

// Returns false when the file could not be written in full; it is then
// dropped, and its path keeps what it held before.
bool finish(OutputStream& o) {
    if (o.file == nullptr) {
        return false;
    }
    writeOut(o, o.used);
    o.used = 0;
    const bool closed = !o.failed && o.file->close();
    o.file.reset();
    return closed;
}

void putHeaderAndPalette(OutputStream& o, const BmpHeader& header, const BmpPalette& palette) {
    put(o, header.data(), header.size());
    put(o, palette.data(), palette.size());
}

} // namespace

// The BMP sink ------------------------------------------------------------------

BmpPair::BmpPair(FileSystem& fs, const std::vector<PaletteRgb>& rgb, const BmpPalette& maskPalette)
    : fs_(fs), maskPalette_(maskPalette), header_(buildBmpHeader()) {
    for (const PaletteRgb& p : rgb) {
        colourPalettes_.push_back(colourPalette(p));
    }
}

void BmpPair::setPaths(std::string picture, std::string mask) {
    picPath_ = std::move(picture);
    mskPath_ = std::move(mask);
}

Planes BmpPair::begin(const ImageInfo& info) {
    planes_.picture = !picPath_.empty() && info.palette != nullptr;
    planes_.mask = !mskPath_.empty() && info.kind == EntryKind::Rle;
    rowBytes_ = info.rowBytes;
    const int32_t spaces = rowSpaces(info.width);
    spaces_ = static_cast<size_t>(spaces);
    const uint64_t fileSize = bmpFileSize(info.width, info.height);
    inPlace_ = !info.rowsStay;
    asSpans_ = info.rowsStay && fileSize > kWriteBufferSize;
    const std::array<uint8_t, 4> wh_hex = {
        static_cast<uint8_t>(info.height), static_cast<uint8_t>(info.height >> 8),
        static_cast<uint8_t>(info.width), static_cast<uint8_t>(info.width >> 8)};
    fillBmpHeader(header_, wh_hex, info.width, info.height, spaces);

    // Everything is allocated before the first file is created, so that
    // once one exists only I/O can fail.
    if (planes_.picture) {
        makeBuffer(picBuffer_);
    }
    if (planes_.mask) {
        makeBuffer(mskBuffer_);
    }
    spans_.clear();
    if (asSpans_) {
        spans_.reserve(kSpansPerCall);
    }

    if (planes_.picture) {
        openStream(pic_, fs_, picPath_, fileSize, picBuffer_);
    }
    if (planes_.mask) {
        openStream(msk_, fs_, mskPath_, fileSize, mskBuffer_);
    }
    if (planes_.picture) {
        const BmpPalette& palette = colourPalettes_[static_cast<size_t>(info.pal)];
        if (asSpans_) {
            spans_.push_back({header_.data(), header_.size()});
            spans_.push_back({palette.data(), palette.size()});
        } else {
            putHeaderAndPalette(pic_, header_, palette);
        }
    }
    if (planes_.mask) {
        putHeaderAndPalette(msk_, header_, maskPalette_);
    }
    return planes_;
}

RowSlots BmpPair::rowSlots() {
    RowSlots slots;
    if (planes_.picture) {
        slots.pic = rowSlot(pic_);
    }
    if (planes_.mask) {
        slots.msk = rowSlot(msk_);
    }
    return slots;
}

Row BmpPair::putRow(int32_t, Row row) {
    if (asSpans_) {
        spans_.push_back({row.pic, rowBytes_});
        spans_.push_back({kZeros, spaces_});
        if (spans_.size() + 2 > kSpansPerCall) {
            putSpans(pic_, spans_);
            spans_.clear();
        }
        return row;
    }
    if (!inPlace_) {
        // Its bytes, then its padding.
        put(pic_, row.pic, rowBytes_);
        put(pic_, kZeros, spaces_);
        return row;
    }
    // Decoded in the slots: the row is all cells, padding included.
    Row kept;
    if (planes_.picture) {
        kept.pic = commitRow(pic_, rowBytes_);
    }
    if (planes_.mask) {
        kept.msk = commitRow(msk_, rowBytes_);
    }
    return kept;
}

void BmpPair::end() {
    if (asSpans_) {
        putSpans(pic_, spans_);
        spans_.clear();
    }
    if (planes_.picture && !finish(pic_)) {
        failed_ = true;
    }
    if (planes_.mask && !finish(msk_)) {
        failed_ = true;
    }
    planes_ = {};
}

} // namespace s2b
