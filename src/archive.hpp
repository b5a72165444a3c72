// Archive layout, the bounds-checked field reads, and palette decoding.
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
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace s2b {

constexpr int64_t kPalCountPos = 400;       // nbrOfPal, 1 byte
constexpr int64_t kPaletteBlockPos = 404;   // first palette record
constexpr int64_t kPaletteRecordSize = 525; // 512 colour bytes + 13 palGap
constexpr int kColoursPerPalette = 256;
constexpr int64_t kImgCountFieldSize = 4; // nbrOfImg (2) + imgCountGap (2)
constexpr int64_t kNameFieldSize = 32;    // entry name field
constexpr int64_t kHeadSize = 32;         // record head
constexpr int64_t kHeadSizeOffset = 0;    // size, 24-bit
constexpr int64_t kHeadHeightOffset = 16; // height, 16-bit
constexpr int64_t kHeadWidthOffset = 20;  // width, 16-bit
constexpr int64_t kRleDataGap = 16;       // between pixel data and offset table
constexpr int64_t kOffsetSlotSize = 4;    // 24-bit row start + 1 unread byte
constexpr int64_t kRleTail = 4;           // pal (2) + recordTail (2)
constexpr int64_t kBitmapRowGap = 2;      // unread bytes after each stored row
constexpr int64_t kBitmapTail = 5;        // recordTail after the rows

// Positions are signed 32-bit in the format: the image and every position
// computed in it stay below this.
constexpr int64_t kPositionLimit = int64_t{1} << 31;

// Thrown by every read or limit check that the archive fails; the run turns
// it into its exit status in one place.
struct MalformedArchive {
    int64_t pos; // where the failing read or position was
};

// A read-only view of the loaded archive. Every byte taken from it goes
// through the readers below.
struct Image {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

// The image length must leave every position representable.
void checkImageLength(uint64_t length);

[[noreturn]] void throwMalformed(int64_t pos);

// The readers are inline: the row decoder calls them for every run code.

// Throws unless [pos, pos + len) lies inside the image (len >= 0).
inline void requireRange(const Image& img, int64_t pos, int64_t len) {
    if (pos < 0 || len < 0 || pos > img.size || len > img.size - pos) {
        throwMalformed(pos);
    }
}

// A checked pointer to len bytes at pos.
inline const uint8_t* bytesAt(const Image& img, int64_t pos, int64_t len) {
    requireRange(img, pos, len);
    return img.data + pos;
}

inline int32_t readU8(const Image& img, int64_t pos) {
    return *bytesAt(img, pos, 1);
}

inline int32_t readU16(const Image& img, int64_t pos) {
    const uint8_t* p = bytesAt(img, pos, 2);
    return p[0] | p[1] << 8;
}

inline int32_t readU24(const Image& img, int64_t pos) {
    const uint8_t* p = bytesAt(img, pos, 3);
    return p[0] | p[1] << 8 | p[2] << 16;
}

// pos + step, which must stay a valid position.
int64_t advance(int64_t pos, int64_t step);

// Palettes -----------------------------------------------------------------

// x to the power y for y >= 0, and 1 for y <= 0.
int32_t pow(int32_t x, int32_t y);

// One decoded palette: 256 red, then 256 green, then 256 blue components.
using PaletteRgb = std::array<uint8_t, 3 * kColoursPerPalette>;

// Decodes palettes 0 .. nbrOfPal-1 of the block at blockPos.
std::vector<PaletteRgb> decodePalettes(const Image& img, int64_t blockPos, int nbrOfPal);

// Entries ------------------------------------------------------------------

using NameField = std::array<uint8_t, kNameFieldSize>;

// The letter after the first '.' of the name field tells the kind: 'R' makes
// an RLE entry, anything else (or no letter at all) a bitmap entry.
enum class EntryKind { Rle, Bitmap };
constexpr char kRleKindLetter = 'R';

NameField readNameField(const Image& img, int64_t pos);

struct RecordHead {
    int32_t size = 0;
    int32_t height = 0;
    int32_t width = 0;
    std::array<uint8_t, 4> wh_hex{}; // stored bytes of height, then width
};

// Reads the head of the record at recordStart.
RecordHead readHead(const Image& img, int64_t recordStart);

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

inline int64_t bitmapRowStride(const RecordHead& h) {
    return int64_t{h.width} + kBitmapRowGap;
}
inline int64_t bitmapPalPos(int64_t data, const RecordHead& h) {
    return data + h.size;
}
inline int64_t bitmapRecordLength(const RecordHead& h) {
    return kHeadSize + bitmapRowStride(h) * h.height + kBitmapTail;
}

} // namespace s2b
