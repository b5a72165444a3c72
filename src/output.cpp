#include "output.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace s2b {

// Naming ---------------------------------------------------------------------

EntryPath entryPath(const std::string& outputDir, const NameField& field) {
    EntryPath p;
    p.name = outputDir;
    p.name += kDirSeparator;
    p.name.append(field.begin(), field.end());
    const auto dot = std::find(field.begin(), field.end(), '.');
    const size_t d = static_cast<size_t>(dot - field.begin());
    p.name_pos = outputDir.size() + d + 2;
    return p;
}

EntryKind entryKind(const EntryPath& path) {
    const bool rle = path.name_pos < path.name.size() && path.name[path.name_pos] == kRleKindLetter;
    return rle ? EntryKind::Rle : EntryKind::Bitmap;
}

std::string baseName(const NameField& field) {
    const auto end = std::find_if(field.begin(), field.end(),
                                  [](uint8_t ch) { return ch == '.' || ch == '\0'; });
    return std::string(field.begin(), end);
}

namespace {

std::string outputStem(const NameField& field, const Settings& s) {
    return s.opt_output_dir + kDirSeparator + baseName(field);
}

} // namespace

RlePaths rleOutputPaths(const NameField& field, const Settings& s) {
    const std::string stem = outputStem(field, s);
    return {stem + "." + s.opt_rle_ext, stem + s.opt_mask_ext + "." + s.opt_rle_ext};
}

std::string bitmapOutputPath(const NameField& field, const Settings& s) {
    return outputStem(field, s) + "." + s.opt_bmp_ext;
}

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

void putMaskColour(BmpPalette& p, size_t n, const std::string& colour) {
    putPaletteEntry(p, n, toInt(colour, 2), toInt(colour, 1), toInt(colour, 0));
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

BmpPalette maskPalette(const Settings& s) {
    BmpPalette p{};
    putMaskColour(p, 0, s.opt_mask_tr);
    for (size_t n = 1; n < kColoursPerPalette - 1; ++n) {
        putMaskColour(p, n, s.opt_mask_ht);
    }
    putMaskColour(p, kColoursPerPalette - 1, s.opt_mask_op);
    return p;
}

// Output streams -------------------------------------------------------------

namespace {

// The length of the BMP file of an image.
uint64_t bmpFileSize(int32_t width, int32_t height) {
    const uint64_t row = static_cast<uint64_t>(width) + static_cast<uint64_t>(rowSpaces(width));
    return kBmpPixelOffset + row * static_cast<uint64_t>(height);
}

// One output file written through a run-wide buffer. The file is handed to
// the file system in blocks of kWriteBufferSize, each starting at a multiple
// of it in the file (the page cache takes whole aligned blocks fastest), and
// the rest at the end; the rows of a large bitmap go as spans instead (see
// putSpans). A file that fails is dropped and removed at the end, never left
// partial.
//
// RLE rows are decoded in place: a row slot starts at the end of the bytes
// collected, and when its row completes a block the block is written and
// the whole row moved to end where the next row starts, so that it can still
// be read as the row before. The buffer therefore has kRowRoom bytes before
// and after the block:
//
//   [ kRowRoom | block: kWriteBufferSize | kRowRoom ]
//               ^ base
struct OutputStream {
    FileSystem* fs = nullptr;
    std::string path;
    std::unique_ptr<OutputFile> file;
    uint8_t* base = nullptr;
    size_t used = 0; // bytes collected at base, always below kWriteBufferSize
    bool failed = false;
};

// The widest row (65535 pixels and 3 bytes of padding), with room for the
// last block of its last run.
constexpr size_t kMaxRowCells = 65535 + 3;
constexpr size_t kRunBlock = 32;
constexpr size_t kRowRoom = kMaxRowCells + kRunBlock;
static_assert(kWriteBufferSize >= kRowRoom, "a row fits the block it ends");

// fileSize is what the file will hold; a file of more than one block is
// announced to the file system, which can then set its space aside at once
// instead of block by block.
void openStream(OutputStream& o, FileSystem& fs, std::string path, uint64_t fileSize,
                std::unique_ptr<uint8_t[]>& buffer) {
    o.fs = &fs;
    o.path = std::move(path);
    if (buffer == nullptr) {
        // The first output of the run.
        buffer.reset(new uint8_t[kRowRoom + kWriteBufferSize + kRowRoom]);
    }
    o.base = buffer.get() + kRowRoom;
    o.used = 0;
    o.file = fs.create(o.path);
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

void putZeros(OutputStream& o, size_t n) {
    static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
    put(o, kZeros, n);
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

// The BMP palette of palette pal, which must exist.
const BmpPalette& picturePalette(const Conversion& c, int32_t pal, int64_t palPos) {
    if (pal >= static_cast<int32_t>(c.colour_palettes.size())) {
        throw MalformedArchive{palPos};
    }
    return c.colour_palettes[static_cast<size_t>(pal)];
}

} // namespace

Conversion makeConversion(const Image& img, const Settings& s, const OutputFlags& flags,
                          const std::vector<PaletteRgb>& rgb, FileSystem& fs) {
    Conversion c;
    c.img = img;
    c.settings = &s;
    c.flags = flags;
    c.bmp_header = buildBmpHeader();
    for (const PaletteRgb& p : rgb) {
        c.colour_palettes.push_back(colourPalette(p));
    }
    c.mask_palette = maskPalette(s);
    c.fs = &fs;
    return c;
}

// RLE entries ----------------------------------------------------------------

namespace {

enum class RunKind { Transparent, Half, Opaque };

// Walks the run codes of one row and hands each run of one or more pixels to
// emit(kind, firstCell, pixelBytesPos, count). Every byte it reads is checked
// against the image, and every run against the cells left in the row.
template <class Emit>
void walkRow(const Image& img, int64_t rowStart, int64_t rowLength, int64_t cells, Emit&& emit) {
    int64_t k = 0;
    int64_t m = 0;
    while (k < rowLength) {
        const int code = readU8(img, rowStart + k);
        ++k;
        RunKind kind = RunKind::Opaque;
        int64_t count = code;
        int64_t src = rowStart + k;
        if (code == kRunTransparent || code == kRunHalf) {
            kind = code == kRunTransparent ? RunKind::Transparent : RunKind::Half;
            count = readU8(img, rowStart + k);
            ++k;
            src = rowStart + k;
        }
        if (kind != RunKind::Transparent) {
            requireRange(img, src, count);
            k += count;
        }
        if (count > cells - m) {
            throw MalformedArchive{src};
        }
        if (count > 0) {
            emit(kind, m, src, count);
            m += count;
        }
    }
}

struct RleRecord {
    RecordHead head;
    int64_t data = 0;
    const BmpPalette* palette = nullptr; // of pal, when the picture is written
    std::vector<int32_t> offset;         // height + 1 row starts; offset[height] = size
    int64_t next = 0;                    // the next entry's name field
};

// Row j runs from offset[j] up to offset[j + 1], counted from the data start.
template <class Emit>
void walkRecordRow(const Image& img, const RleRecord& r, int32_t j, int64_t cells, Emit&& emit) {
    const size_t sj = static_cast<size_t>(j);
    walkRow(img, r.data + r.offset[sj], int64_t{r.offset[sj + 1]} - r.offset[sj], cells, emit);
}

// Asks the processor for row j's bytes a few rows before a walk reaches
// them. The walk's reads each wait for the one before, so a row not yet in
// cache would be fetched one run at a time. A hint only: nothing is read.
constexpr int32_t kPrefetchRows = 3;
constexpr int64_t kCacheLine = 64;

void prefetchRow(const Image& img, const RleRecord& r, int32_t j) {
#if defined(__GNUC__)
    if (j < 0 || j >= r.head.height) {
        return;
    }
    const size_t sj = static_cast<size_t>(j);
    const int64_t begin = std::max<int64_t>(r.data + r.offset[sj], 0);
    const int64_t end = std::min<int64_t>(r.data + r.offset[sj + 1], img.size);
    for (int64_t p = begin; p < end; p += kCacheLine) {
        __builtin_prefetch(img.data + p);
    }
#else
    (void)img;
    (void)r;
    (void)j;
#endif
}

// Reads and checks everything of the record that the conversion will use.
RleRecord readRleRecord(const Conversion& c, int64_t pos) {
    RleRecord r;
    r.head = readHead(c.img, pos);
    r.data = dataStart(pos);
    const int64_t palPos = rlePalPos(r.data, r.head);
    const int32_t pal = readU16(c.img, palPos);
    if (c.flags.make_rle) {
        r.palette = &picturePalette(c, pal, palPos);
    }
    const int32_t h = r.head.height;
    const int64_t pos2 = rleOffsetTablePos(r.data, r.head);
    r.offset.resize(static_cast<size_t>(h) + 1);
    for (int32_t j = 0; j < h; ++j) {
        r.offset[static_cast<size_t>(j)] = readU24(c.img, pos2 + kOffsetSlotSize * j);
    }
    r.offset[static_cast<size_t>(h)] = r.head.size;
    // Top row first: the run codes are checked in the order they are stored.
    const int64_t cells = int64_t{r.head.width} + rowSpaces(r.head.width);
    for (int32_t j = 0; j < h; ++j) {
        prefetchRow(c.img, r, j + kPrefetchRows);
        walkRecordRow(c.img, r, j, cells, [](RunKind, int64_t, int64_t, int64_t) {});
    }
    r.next = advance(pos, rleRecordLength(r.head));
    return r;
}

// Runs are stored in blocks of kRunBlock bytes, the last one reaching up to
// kRunBlock - 1 bytes past the run. Whatever lands past a run is overwritten
// by the next run or by the carry-over from the row before.
//
// A fill stores the value spread over a word, so that each block is stored
// from a register.
void fillBlocks(uint8_t* dst, uint8_t value, size_t n) {
    const uint64_t word = 0x0101010101010101ull * value;
    for (size_t i = 0; i < n; i += kRunBlock) {
        for (size_t k = 0; k < kRunBlock; k += sizeof word) {
            std::memcpy(dst + i + k, &word, sizeof word);
        }
    }
}

// Pixel bytes; the blocks read past the run only where the image goes on.
void copyPixels(const Image& img, int64_t src, size_t n, uint8_t* dst) {
    const int64_t blocks = static_cast<int64_t>((n + kRunBlock - 1) / kRunBlock * kRunBlock);
    if (src + blocks > img.size) {
        std::memcpy(dst, bytesAt(img, src, static_cast<int64_t>(n)), n);
        return;
    }
    const uint8_t* p = bytesAt(img, src, blocks);
    for (size_t i = 0; i < n; i += kRunBlock) {
        std::memcpy(dst + i, p + i, kRunBlock);
    }
}

// Where one row of each output goes; nullptr for an output not written.
struct RowSlots {
    uint8_t* pic = nullptr;
    uint8_t* msk = nullptr;
};

struct PrevRows {
    const uint8_t* pic = nullptr;
    const uint8_t* msk = nullptr;
};

// Decodes row j into cur; the cells it does not reach keep what the row
// before left in them, taken from prev.
void decodeRow(const Image& img, const RleRecord& r, int32_t j, size_t cells,
               uint8_t transparentIndex, const RowSlots& cur, const PrevRows& prev) {
    size_t reach = 0;
    walkRecordRow(img, r, j, static_cast<int64_t>(cells),
                  [&](RunKind kind, int64_t m, int64_t src, int64_t count) {
                      const size_t at = static_cast<size_t>(m);
                      const size_t n = static_cast<size_t>(count);
                      if (cur.pic != nullptr) {
                          if (kind == RunKind::Transparent) {
                              fillBlocks(cur.pic + at, transparentIndex, n);
                          } else {
                              copyPixels(img, src, n, cur.pic + at);
                          }
                      }
                      if (cur.msk != nullptr) {
                          const uint8_t value = kind == RunKind::Transparent ? kMaskTransparent
                                                : kind == RunKind::Half      ? kMaskHalf
                                                                             : kMaskOpaque;
                          fillBlocks(cur.msk + at, value, n);
                      }
                      reach = at + n;
                  });
    if (reach < cells) {
        if (cur.pic != nullptr) {
            std::memcpy(cur.pic + reach, prev.pic + reach, cells - reach);
        }
        if (cur.msk != nullptr) {
            std::memcpy(cur.msk + reach, prev.msk + reach, cells - reach);
        }
    }
}

} // namespace

void convertRle(Conversion& c, const NameField& field, int64_t& pos) {
    const RlePaths paths = rleOutputPaths(field, *c.settings);
    const RleRecord r = readRleRecord(c, pos);
    const OutputFlags& f = c.flags;
    const RecordHead& h = r.head;
    const int32_t spaces = rowSpaces(h.width);
    fillBmpHeader(c.bmp_header, h.wh_hex, h.width, h.height, spaces);
    const uint64_t fileSize = bmpFileSize(h.width, h.height);

    OutputStream pic;
    OutputStream msk;
    if (f.make_rle) {
        openStream(pic, *c.fs, paths.name2, fileSize, c.picBuffer);
        putHeaderAndPalette(pic, c.bmp_header, *r.palette);
    }
    if (f.make_mask) {
        openStream(msk, *c.fs, paths.name3, fileSize, c.mskBuffer);
        putHeaderAndPalette(msk, c.bmp_header, c.mask_palette);
    }
    if (f.make_rle || f.make_mask) {
        // Before the first row, pixel cells are transparent and padding
        // cells 0.
        const size_t cells = static_cast<size_t>(h.width) + static_cast<size_t>(spaces);
        const uint8_t transparentIndex = static_cast<uint8_t>(c.settings->opt_col_index);
        std::vector<uint8_t> startPic(cells, 0);
        std::vector<uint8_t> startMsk(cells, kMaskTransparent);
        std::fill_n(startPic.begin(), h.width, transparentIndex);
        PrevRows prev{startPic.data(), startMsk.data()};
        for (int32_t j = h.height - 1; j >= 0; --j) {
            RowSlots cur;
            if (f.make_rle) {
                cur.pic = rowSlot(pic);
            }
            if (f.make_mask) {
                cur.msk = rowSlot(msk);
            }
            prefetchRow(c.img, r, j - kPrefetchRows);
            decodeRow(c.img, r, j, cells, transparentIndex, cur, prev);
            if (f.make_rle) {
                prev.pic = commitRow(pic, cells);
            }
            if (f.make_mask) {
                prev.msk = commitRow(msk, cells);
            }
        }
    }
    if (f.make_rle && !finish(pic)) {
        c.outputFailed = true;
    }
    if (f.make_mask && !finish(msk)) {
        c.outputFailed = true;
    }
    pos = r.next;
}

// Bitmap entries -------------------------------------------------------------

namespace {

// A bitmap larger than a write block goes to the file straight from the
// archive, many rows at a time: header, palette, then each row, bottom row
// first, and its padding from zeros. kSpansPerCall is what one writev call
// takes on Linux.
constexpr size_t kSpansPerCall = 1024;

void putBitmapSpans(OutputStream& out, const Conversion& c, int64_t data, int64_t stride,
                    const RecordHead& h, const BmpPalette& palette) {
    static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
    const size_t spaces = static_cast<size_t>(rowSpaces(h.width));
    std::vector<ByteSpan> spans{{c.bmp_header.data(), c.bmp_header.size()},
                                {palette.data(), palette.size()}};
    for (int32_t j = h.height - 1; j >= 0; --j) {
        spans.push_back({c.img.data + data + stride * j, static_cast<size_t>(h.width)});
        spans.push_back({kZeros, spaces});
        if (spans.size() + 2 > kSpansPerCall) {
            putSpans(out, spans);
            spans.clear();
        }
    }
    putSpans(out, spans);
}

} // namespace

void convertBitmap(Conversion& c, const NameField& field, int64_t& pos) {
    const std::string name2 = bitmapOutputPath(field, *c.settings);
    const RecordHead h = readHead(c.img, pos);
    const int64_t data = dataStart(pos);
    const int64_t palPos = bitmapPalPos(data, h);
    const int32_t pal = readU16(c.img, palPos);
    const int64_t stride = bitmapRowStride(h);
    const int64_t next = advance(pos, bitmapRecordLength(h));
    if (!c.flags.make_bmp) {
        pos = next;
        return;
    }
    const BmpPalette& palette = picturePalette(c, pal, palPos);
    if (h.width > 0 && h.height > 0) {
        // The last byte read is the last pixel of the bottom row.
        requireRange(c.img, data, stride * (h.height - 1) + h.width);
    }
    const int32_t spaces = rowSpaces(h.width);
    fillBmpHeader(c.bmp_header, h.wh_hex, h.width, h.height, spaces);

    OutputStream out;
    const uint64_t fileSize = bmpFileSize(h.width, h.height);
    openStream(out, *c.fs, name2, fileSize, c.picBuffer);
    if (fileSize > kWriteBufferSize) {
        putBitmapSpans(out, c, data, stride, h, palette);
    } else {
        putHeaderAndPalette(out, c.bmp_header, palette);
        // With width 0 every row is empty: nothing is read or written.
        if (h.width > 0) {
            for (int32_t j = h.height - 1; j >= 0; --j) {
                put(out, c.img.data + data + stride * j, static_cast<size_t>(h.width));
                putZeros(out, static_cast<size_t>(spaces));
            }
        }
    }
    if (!finish(out)) {
        c.outputFailed = true;
    }
    pos = next;
}

} // namespace s2b
