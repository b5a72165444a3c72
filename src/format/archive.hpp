// Archive layout, the bounds-checked field reads, palette decoding, and the
// walk over the entries that measures and checks each record.
//
// Every integer in the archive is unsigned little-endian. Positions are byte
// offsets from the start of the file; the file is held whole in memory
// (`memblock`) and every field is read from there.
//
//   offset            length           field
//   0                 400              fileHead        (not read)
//   400               1                nbrOfPal        palettes, 0..255
//   401               3                palCountGap     (not read)
//   404               525 * nbrOfPal   palette block
//   P = 404+525*n     2                nbrOfImg        entries, 0..65535
//   P + 2             2                imgCountGap     (not read)
//   P + 4             ...              entries, one after the other
//
// Palette record, 525 bytes: 256 colours of 2 bytes, then 13 bytes palGap.
// A colour is RGB565, v = b0 + 256 * b1:
//
//   bit  15 14 13 12 11 10  9  8  7  6  5  4  3  2  1  0
//         r  r  r  r  r  g  g  g  g  g  g  b  b  b  b  b
//
// Entry: a 32-byte name field, then a record. Every record starts with a
// 32-byte head (offsets from the record start):
//
//   0   3   size       24-bit
//   3   13  sizeGap
//   16  2   height     rows
//   18  2   heightGap
//   20  2   width      pixels per row
//   22  10  widthGap
//
// RLE record (s = size, h = height), offsets from the record start:
//
//   32          s      pixel data: the run codes of all rows
//   32+s        16     dataGap
//   48+s        4*h    offset table: slot j holds row j's start (24-bit,
//                      counted from the data start); the 4th byte is unread
//   48+s+4h     2      pal
//   50+s+4h     2      recordTail
//
// Bitmap record (w = width, h = height):
//
//   32          (w+2)*h  rows, top first; the last 2 bytes of a row unread
//   32+(w+2)*h  5        recordTail
//   32+size     2        pal (wherever size puts it)
//
// Record lengths: RLE 52 + s + 4h, bitmap 37 + (w+2)h.
//
// RLE run codes, one row after another:
//
//   code         followed by              pixels  kind
//   0xFF         count c                  c       transparent
//   0xFE         count c, c pixel bytes   c       half-transparent
//   0x00..0xFD   n pixel bytes            n       opaque
//
// Row j holds the bytes from offset[j] up to offset[j+1] (offset[h] = s).
// A row ends only between runs, when the bytes used reach its length; a run
// is taken whole even past the row's end. A row yields at most its cells:
// its width rounded up to a multiple of 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace s2b {

constexpr int64_t kFileHeadSize = 400;   // fileHead, bytes 0..399
constexpr int64_t kPalCountPos = 400;    // nbrOfPal, 1 byte
constexpr int64_t kPalCountGapPos = 401; // palCountGap
constexpr int64_t kPalCountGapSize = 3;
constexpr int64_t kPaletteBlockPos = 404;   // first palette record
constexpr int64_t kPaletteRecordSize = 525; // 512 colour bytes + 13 palGap
constexpr int kColoursPerPalette = 256;
constexpr int64_t kColourSize = 2;     // one RGB565 colour
constexpr int64_t kPalGapOffset = 512; // palGap, in the palette record
constexpr int64_t kPalGapSize = 13;
constexpr int64_t kImgCountFieldSize = 4; // nbrOfImg (2) + imgCountGap (2)
constexpr int64_t kImgCountGapOffset = 2; // imgCountGap, after nbrOfImg
constexpr int64_t kImgCountGapSize = 2;
constexpr int64_t kNameFieldSize = 32;    // entry name field
constexpr int64_t kHeadSize = 32;         // record head
constexpr int64_t kHeadSizeOffset = 0;    // size, 24-bit
constexpr int64_t kHeadHeightOffset = 16; // height, 16-bit
constexpr int64_t kHeadWidthOffset = 20;  // width, 16-bit
constexpr int64_t kSizeGapOffset = 3;     // sizeGap
constexpr int64_t kSizeGapSize = 13;
constexpr int64_t kHeightGapOffset = 18; // heightGap
constexpr int64_t kHeightGapSize = 2;
constexpr int64_t kWidthGapOffset = 22; // widthGap
constexpr int64_t kWidthGapSize = 10;
constexpr int64_t kRleDataGap = 16;    // between pixel data and offset table
constexpr int64_t kOffsetSlotSize = 4; // 24-bit row start + 1 unread byte
constexpr int64_t kOffsetSlotGap = 3;  // the unread byte, in its slot
constexpr int64_t kRleTail = 4;        // pal (2) + recordTail (2)
constexpr int64_t kPalFieldSize = 2;   // pal
constexpr int64_t kRleRecordTail = 2;  // recordTail, after pal
constexpr int64_t kBitmapRowGap = 2;   // unread bytes after each stored row
constexpr int64_t kBitmapTail = 5;     // recordTail after the rows

// Run codes.
constexpr int kRunTransparent = 0xFF; // count
constexpr int kRunHalf = 0xFE;        // count, pixel bytes

// Positions are signed 32-bit in the format: the image and every position
// computed in it stay below this.
constexpr int64_t kPositionLimit = int64_t{1} << 31;

// Errors ---------------------------------------------------------------------

// Which limit the archive breaks. Each has one text (describe()), which
// takes up to three numbers from the error.
enum class Reason {
    ReadFailed,       // the file could not be read whole
    FileTooLong,      // n0: the file's length
    OutsideFile,      // n0: the field's length
    PaletteCountCut,  //
    PaletteBlockCut,  // n0: nbrOfPal, n1: palette cut, n2: bytes missing
    EntryCountCut,    // n2: bytes missing
    NameFieldCut,     // n2: bytes missing
    HeadCut,          // n2: bytes missing
    PalCut,           // n2: bytes missing
    NoSuchPalette,    // n0: pal, n1: nbrOfPal
    RunCodeCut,       // n0: row
    CountCut,         // n0: row
    PixelBytesCut,    // n0: row, n1: run length, n2: bytes missing
    RowOverflow,      // n0: row, n1: pixels it yields, n2: its cells
    BitmapRowsCut,    // n0: width, n1: height, n2: bytes missing
    PositionTooLarge, // n0: the position
};

// Thrown by every read or limit check that the archive fails: the format's
// one error; each program turns it into its exit status in one place.
struct MalformedArchive : std::exception {
    MalformedArchive() = default;
    MalformedArchive(int64_t at, Reason why, std::array<int64_t, 3> numbers)
        : pos(at), reason(why), n(numbers) {}
    // The kind of error alone: describe() gives the reason in words.
    const char* what() const noexcept override { return "the archive breaks a limit"; }

    int64_t pos = 0; // where the failing read or position was
    Reason reason = Reason::ReadFailed;
    std::array<int64_t, 3> n{}; // the numbers the reason's text takes
};

// The reason in plain words, its numbers filled in (the position is not
// part of it).
std::string describe(const MalformedArchive& e);

// Field reads ----------------------------------------------------------------

// A read-only view of the loaded archive. Every byte taken from it goes
// through the readers below.
struct ArchiveView {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

// The image length must leave every position representable.
void checkImageLength(uint64_t length);

// The image of an archive of length bytes held at data, where read says
// whether all of them were read: throws MalformedArchive for a length too
// large (checkImageLength) and for an incomplete read.
ArchiveView archiveImage(const uint8_t* data, uint64_t length, bool read);

[[noreturn]] void throwMalformed(int64_t pos, Reason reason = Reason::OutsideFile, int64_t n0 = 0,
                                 int64_t n1 = 0, int64_t n2 = 0);

// A read of len bytes at pos that the image cannot hold: the reason's last
// number is how many bytes the file lacks for it.
[[noreturn]] void throwCut(const ArchiveView& img, int64_t pos, int64_t len, Reason reason,
                           int64_t n0 = 0, int64_t n1 = 0);

// The readers are inline: the row walk calls them for every run code. The
// reason (and its first numbers) says what is read, for the error.

// Throws unless [pos, pos + len) lies inside the image (len >= 0).
inline void requireRange(const ArchiveView& img, int64_t pos, int64_t len,
                         Reason reason = Reason::OutsideFile, int64_t n0 = 0, int64_t n1 = 0) {
    if (pos < 0 || len < 0 || pos > img.size || len > img.size - pos) {
        if (reason == Reason::OutsideFile) {
            throwMalformed(pos, reason, len);
        }
        throwCut(img, pos, len, reason, n0, n1);
    }
}

// A checked pointer to len bytes at pos.
inline const uint8_t* bytesAt(const ArchiveView& img, int64_t pos, int64_t len,
                              Reason reason = Reason::OutsideFile, int64_t n0 = 0, int64_t n1 = 0) {
    requireRange(img, pos, len, reason, n0, n1);
    return img.data + pos;
}

inline int32_t readU8(const ArchiveView& img, int64_t pos, Reason reason = Reason::OutsideFile,
                      int64_t n0 = 0, int64_t n1 = 0) {
    return *bytesAt(img, pos, 1, reason, n0, n1);
}

inline int32_t readU16(const ArchiveView& img, int64_t pos, Reason reason = Reason::OutsideFile,
                       int64_t n0 = 0, int64_t n1 = 0) {
    const uint8_t* p = bytesAt(img, pos, 2, reason, n0, n1);
    return p[0] | p[1] << 8;
}

inline int32_t readU24(const ArchiveView& img, int64_t pos, Reason reason = Reason::OutsideFile,
                       int64_t n0 = 0, int64_t n1 = 0) {
    const uint8_t* p = bytesAt(img, pos, 3, reason, n0, n1);
    return p[0] | p[1] << 8 | p[2] << 16;
}

// pos + step, which must stay a valid position.
int64_t advance(int64_t pos, int64_t step);

// Palettes -----------------------------------------------------------------

// x to the power y for y >= 0, and 1 for y <= 0.
int32_t pow(int32_t x, int32_t y);

// The colour of the stored bytes b1 (the first) and b2: each field widened
// to 8 bits (the 5-bit fields times 8.258, the 6-bit field times 4.063,
// truncated).
void decodeColour(int b1, int b2, uint8_t& red, uint8_t& green, uint8_t& blue);

// One decoded palette: 256 red, then 256 green, then 256 blue components.
using PaletteRgb = std::array<uint8_t, 3 * kColoursPerPalette>;

// Decodes palettes 0 .. nbrOfPal-1 of the block at blockPos.
std::vector<PaletteRgb> decodePalettes(const ArchiveView& img, int64_t blockPos, int nbrOfPal);

// Entries ------------------------------------------------------------------

using NameField = std::array<uint8_t, kNameFieldSize>;

// The letter after the first '.' of the name field tells the kind: 'R' makes
// an RLE entry, anything else (or no letter at all) a bitmap entry.
enum class EntryKind { Rle, Bitmap };
constexpr char kRleKindLetter = 'R';

EntryKind kindOf(const NameField& field);

NameField readNameField(const ArchiveView& img, int64_t pos);

struct RecordHead {
    int32_t size = 0;
    int32_t height = 0;
    int32_t width = 0;
    std::array<uint8_t, 4> wh_hex{}; // stored bytes of height, then width
};

// Reads the head of the record at recordStart.
RecordHead readHead(const ArchiveView& img, int64_t recordStart);

inline int64_t dataStart(int64_t recordStart) {
    return recordStart + kHeadSize;
}

inline int64_t rleOffsetTablePos(int64_t data, const RecordHead& h) {
    return data + h.size + kRleDataGap;
}
inline int64_t rlePalPos(int64_t data, const RecordHead& h) {
    return rleOffsetTablePos(data, h) + kOffsetSlotSize * h.height;
}
inline int64_t rleRecordLength(const RecordHead& h) {
    return kHeadSize + h.size + kRleDataGap + kOffsetSlotSize * h.height + kRleTail;
}
// The cells of an RLE row: its width rounded up to a multiple of 4.
inline int64_t rleRowCells(int32_t width) {
    return (int64_t{width} + 3) / 4 * 4;
}

inline int64_t bitmapRowStride(const RecordHead& h) {
    return int64_t{h.width} + kBitmapRowGap;
}
inline int64_t bitmapPalPos(int64_t data, const RecordHead& h) {
    return data + h.size;
}
inline int64_t bitmapRecordLength(const RecordHead& h) {
    return kHeadSize + bitmapRowStride(h) * h.height + kBitmapTail;
}

// The walk --------------------------------------------------------------------

// The archive up to its first entry.
struct ArchiveHead {
    int nbrOfPal = 0;
    std::vector<PaletteRgb> rgb; // palettes 0 .. nbrOfPal-1
    int nbrOfImg = 0;
    int64_t firstEntry = 0; // the first name field
};

ArchiveHead readArchiveHead(const ArchiveView& img);

// Where chains of zero-pixel codes (00, FF 00, FE 00) end, for a record
// whose rows would otherwise walk the same chains again and again (row
// offsets need not rise). end[p - lo] is the position after the chain of
// complete zero-pixel codes that starts at p: p itself when the code there
// yields pixels or leaves the image.
struct SkipTable {
    bool built = false;
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int32_t> end;
};

// One entry, measured and checked.
struct EntryRecord {
    int index = 0;
    int64_t namePos = 0; // its name field
    NameField name{};
    EntryKind kind = EntryKind::Bitmap;
    int64_t record = 0; // the record start
    RecordHead head;
    int64_t data = 0; // the data start
    int32_t pal = 0;
    int64_t palPos = 0;
    const PaletteRgb* palette = nullptr; // palette pal; nullptr when there is none
    int64_t length = 0;                  // the record length
    int64_t next = 0;                    // the next entry's name field
    // RLE entries: height + 1 row starts, offset[height] = size; the cells
    // of a row; and the skip table, when the record needs one.
    std::vector<int32_t> offset;
    int64_t cells = 0;
    SkipTable skip;
};

// What the reader of the archive takes from a record beyond its rows'
// codes, and so what must be sound: the palette of an RLE entry's picture,
// and the palette and rows of a bitmap entry's picture.
struct RecordUse {
    bool rlePicture = true;
    bool bitmapPicture = true;
};

// Reads the entry whose name field is at pos into e (whose vectors are
// reused), checking everything of it that `use` takes: an RLE entry's rows
// are walked whatever is used. Throws MalformedArchive at the first read or
// limit that fails, in the order the fields are stored and the rows decoded.
void readEntry(const ArchiveView& img, const ArchiveHead& head, int64_t pos, int index,
               const RecordUse& use, EntryRecord& e);

// Builds the skip table over the rows of e.
void buildSkipTable(const ArchiveView& img, EntryRecord& e);

// Rows of RLE records ----------------------------------------------------------

enum class RunKind { Transparent, Half, Opaque };

// Walks the run codes of one row (row j, for the error) and hands each run
// of one or more pixels to emit(kind, firstCell, pixelBytesPos, count).
// Every byte it reads is checked against the image, and every run against
// the cells left in the row. With a skip table, a chain of zero-pixel codes
// is passed in one step; a row that ends inside one just ends. Returns the
// number of zero-pixel codes walked one by one.
template <class Emit>
int64_t walkRowCodes(const ArchiveView& img, int64_t rowStart, int64_t rowLength, int64_t cells,
                     int32_t j, const SkipTable* skip, Emit&& emit) {
    int64_t k = 0;
    int64_t m = 0;
    int64_t zeros = 0;
    while (k < rowLength) {
        if (skip != nullptr) {
            const int64_t p = rowStart + k;
            if (p >= skip->lo && p < skip->hi) {
                const int64_t q = skip->end[static_cast<size_t>(p - skip->lo)];
                if (q != p) {
                    k = q - rowStart;
                    continue;
                }
            }
        }
        const int code = readU8(img, rowStart + k, Reason::RunCodeCut, j);
        ++k;
        RunKind kind = RunKind::Opaque;
        int64_t count = code;
        int64_t src = rowStart + k;
        if (code == kRunTransparent || code == kRunHalf) {
            kind = code == kRunTransparent ? RunKind::Transparent : RunKind::Half;
            count = readU8(img, rowStart + k, Reason::CountCut, j);
            ++k;
            src = rowStart + k;
        }
        if (kind != RunKind::Transparent) {
            requireRange(img, src, count, Reason::PixelBytesCut, j, count);
            k += count;
        }
        if (count > cells - m) {
            throwMalformed(src, Reason::RowOverflow, j, m + count, cells);
        }
        if (count > 0) {
            emit(kind, m, src, count);
            m += count;
        } else {
            ++zeros;
        }
    }
    return zeros;
}

// Row j of the RLE record e.
template <class Emit>
int64_t walkRow(const ArchiveView& img, const EntryRecord& e, int32_t j, Emit&& emit) {
    const size_t sj = static_cast<size_t>(j);
    return walkRowCodes(img, e.data + e.offset[sj], int64_t{e.offset[sj + 1]} - e.offset[sj],
                        e.cells, j, e.skip.built ? &e.skip : nullptr, emit);
}

// Asks the processor for the first bytes of row j a few rows before a walk
// reaches them (a row's reads each wait for the one before). A hint only:
// nothing is read.
constexpr int32_t kPrefetchRows = 3;
void prefetchRow(const ArchiveView& img, const EntryRecord& e, int32_t j);

} // namespace s2b
