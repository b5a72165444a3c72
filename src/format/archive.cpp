#include "archive.hpp"

#include <algorithm>
#include <limits>

namespace s2b {

// Errors ---------------------------------------------------------------------

namespace {

// The text of each reason; {0}, {1} and {2} stand for its numbers, and
// {2b} for number 2 followed by "byte" or "bytes".
struct ReasonText {
    Reason reason;
    const char* text;
};

constexpr ReasonText kReasonTexts[] = {
    {Reason::ReadFailed, "the file could not be read whole"},
    {Reason::FileTooLong,
     "the file is {0} bytes long, longer than positions reach (2,147,483,647 bytes)"},
    {Reason::OutsideFile, "a field of {0} bytes lies outside the file"},
    {Reason::PaletteCountCut, "the file ends before the palette count"},
    {Reason::PaletteBlockCut,
     "the file ends inside the palette block: palette {1} of {0} lacks {2b}"},
    {Reason::EntryCountCut, "the file ends inside the entry count: it lacks {2b}"},
    {Reason::NameFieldCut, "the file ends inside the name field: it lacks {2b}"},
    {Reason::HeadCut, "the file ends inside the record head: it lacks {2b}"},
    {Reason::PalCut, "the record runs past the end of the file: its palette number lacks {2b}"},
    {Reason::NoSuchPalette, "palette {0} does not exist: the archive has {1}"},
    {Reason::RunCodeCut, "row {0}: the file ends where a run code is read"},
    {Reason::CountCut, "row {0}: the file ends where a run's count is read"},
    {Reason::PixelBytesCut, "row {0}: a run of {1} pixels runs {2b} past the end of the file"},
    {Reason::RowOverflow, "row {0} yields {1} pixels, more than its {2} cells"},
    {Reason::BitmapRowsCut, "the rows ({0} x {1}) run {2b} past the end of the file"},
    {Reason::PositionTooLarge, "a position reaches {0}, past 2^31"},
};

// 1234567 as "1,234,567".
std::string grouped(int64_t v) {
    const std::string digits = std::to_string(v < 0 ? -v : v);
    std::string out = v < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

} // namespace

std::string describe(const MalformedArchive& e) {
    const char* text = "the archive breaks a limit";
    for (const ReasonText& r : kReasonTexts) {
        if (r.reason == e.reason) {
            text = r.text;
        }
    }
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '{' && p[1] >= '0' && p[1] <= '2') {
            const int64_t v = e.n[static_cast<size_t>(p[1] - '0')];
            out += grouped(v);
            if (p[2] == 'b') {
                out += v == 1 ? " byte" : " bytes";
                ++p;
            }
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

void throwMalformed(int64_t pos, Reason reason, int64_t n0, int64_t n1, int64_t n2) {
    throw MalformedArchive{pos, reason, {n0, n1, n2}};
}

void throwCut(const ArchiveView& img, int64_t pos, int64_t len, Reason reason, int64_t n0,
              int64_t n1) {
    const int64_t lacking = pos < 0 ? len : pos + len - img.size;
    throwMalformed(pos, reason, n0, n1, lacking);
}

void checkImageLength(uint64_t length) {
    if (length >= static_cast<uint64_t>(kPositionLimit)) {
        const uint64_t shown = std::min<uint64_t>(length, std::numeric_limits<int64_t>::max());
        throwMalformed(kPositionLimit, Reason::FileTooLong, static_cast<int64_t>(shown));
    }
}

ArchiveView archiveImage(const uint8_t* data, uint64_t length, bool read) {
    checkImageLength(length);
    if (!read) {
        throwMalformed(0, Reason::ReadFailed);
    }
    return ArchiveView{data, static_cast<int64_t>(length)};
}

int64_t advance(int64_t pos, int64_t step) {
    const int64_t next = pos + step;
    if (step < 0 || next >= kPositionLimit) {
        throwMalformed(pos, Reason::PositionTooLarge, next);
    }
    return next;
}

int32_t pow(int32_t x, int32_t y) {
    int32_t result = 1;
    for (int32_t i = 0; i < y; ++i) {
        result *= x;
    }
    return result;
}

namespace {

// The 5-bit fields are widened with 8.258 and the 6-bit field with 4.063,
// truncated: the same as repeating the field's top bits below it.
constexpr double kScale5 = 8.258;
constexpr double kScale6 = 4.063;

uint8_t scale(int field, double factor) {
    return static_cast<uint8_t>(static_cast<int>(field * factor));
}

} // namespace

void decodeColour(int b1, int b2, uint8_t& red, uint8_t& green, uint8_t& blue) {
    // bit[0..7]: first byte, most significant first; bit[8..15]: second byte.
    std::array<int, 16> bit{};
    for (int k = 1; k <= 8; ++k) {
        const int t = 256 / pow(2, k);
        bit[k - 1] = b1 >= t ? 1 : 0;
        b1 -= bit[k - 1] * t;
        bit[k + 7] = b2 >= t ? 1 : 0;
        b2 -= bit[k + 7] * t;
    }
    const int r = 16 * bit[8] + 8 * bit[9] + 4 * bit[10] + 2 * bit[11] + bit[12];
    const int g = 32 * bit[13] + 16 * bit[14] + 8 * bit[15] + 4 * bit[0] + 2 * bit[1] + bit[2];
    const int b = 16 * bit[3] + 8 * bit[4] + 4 * bit[5] + 2 * bit[6] + bit[7];
    red = scale(r, kScale5);
    green = scale(g, kScale6);
    blue = scale(b, kScale5);
}

std::vector<PaletteRgb> decodePalettes(const ArchiveView& img, int64_t blockPos, int nbrOfPal) {
    // Room for the palettes the file holds, not for all it declares: a short
    // file that declares many breaks the limit without taking their memory.
    const int64_t room = std::max<int64_t>(0, img.size - blockPos) / kPaletteRecordSize + 1;
    std::vector<PaletteRgb> rgb;
    rgb.reserve(static_cast<size_t>(std::min<int64_t>(std::max(nbrOfPal, 0), room)));
    for (int n = 0; n < nbrOfPal; ++n) {
        const int64_t record = blockPos + kPaletteRecordSize * n;
        const uint8_t* colours =
            bytesAt(img, record, 2 * kColoursPerPalette, Reason::PaletteBlockCut, nbrOfPal, n);
        PaletteRgb& out = rgb.emplace_back();
        for (int c = 0; c < kColoursPerPalette; ++c) {
            decodeColour(colours[2 * c], colours[2 * c + 1], out[c], out[kColoursPerPalette + c],
                         out[2 * kColoursPerPalette + c]);
        }
    }
    return rgb;
}

NameField readNameField(const ArchiveView& img, int64_t pos) {
    const uint8_t* p = bytesAt(img, pos, kNameFieldSize, Reason::NameFieldCut);
    NameField name;
    std::copy(p, p + kNameFieldSize, name.begin());
    return name;
}

EntryKind kindOf(const NameField& field) {
    const auto dot = std::find(field.begin(), field.end(), '.');
    return dot != field.end() && dot + 1 != field.end() && dot[1] == kRleKindLetter
               ? EntryKind::Rle
               : EntryKind::Bitmap;
}

RecordHead readHead(const ArchiveView& img, int64_t recordStart) {
    RecordHead h;
    h.size = readU24(img, recordStart + kHeadSizeOffset, Reason::HeadCut);
    h.height = readU16(img, recordStart + kHeadHeightOffset, Reason::HeadCut);
    h.width = readU16(img, recordStart + kHeadWidthOffset, Reason::HeadCut);
    const uint8_t* hp = bytesAt(img, recordStart + kHeadHeightOffset, 2);
    const uint8_t* wp = bytesAt(img, recordStart + kHeadWidthOffset, 2);
    h.wh_hex = {hp[0], hp[1], wp[0], wp[1]};
    return h;
}

// The walk --------------------------------------------------------------------

ArchiveHead readArchiveHead(const ArchiveView& img) {
    ArchiveHead a;
    a.nbrOfPal = readU8(img, kPalCountPos, Reason::PaletteCountCut);
    a.rgb = decodePalettes(img, kPaletteBlockPos, a.nbrOfPal);
    const int64_t pos = advance(kPaletteBlockPos, kPaletteRecordSize * a.nbrOfPal);
    a.nbrOfImg = readU16(img, pos, Reason::EntryCountCut);
    a.firstEntry = advance(pos, kImgCountFieldSize);
    return a;
}

namespace {

// A chain walked code by code costs nothing much until a record's rows have
// walked more zero-pixel codes than this beyond its pixel data's length:
// rows that do not overlap never get there.
constexpr int64_t kSkipThreshold = 4096;

// Reads pal; the palette it names is needed when `used`.
void readPal(const ArchiveView& img, const ArchiveHead& head, bool used, EntryRecord& e) {
    e.pal = readU16(img, e.palPos, Reason::PalCut);
    const bool exists = e.pal < head.nbrOfPal;
    e.palette = exists ? &head.rgb[static_cast<size_t>(e.pal)] : nullptr;
    if (used && !exists) {
        throwMalformed(e.palPos, Reason::NoSuchPalette, e.pal, head.nbrOfPal);
    }
}

void readRleRecord(const ArchiveView& img, const ArchiveHead& head, const RecordUse& use,
                   EntryRecord& e) {
    const RecordHead& h = e.head;
    e.palPos = rlePalPos(e.data, h);
    readPal(img, head, use.rlePicture, e);
    const int64_t pos2 = rleOffsetTablePos(e.data, h);
    e.offset.resize(static_cast<size_t>(h.height) + 1);
    for (int32_t j = 0; j < h.height; ++j) {
        e.offset[static_cast<size_t>(j)] = readU24(img, pos2 + kOffsetSlotSize * j);
    }
    e.offset[static_cast<size_t>(h.height)] = h.size;
    e.cells = rleRowCells(h.width);
    e.skip.built = false;
    // Top row first: the run codes are checked in the order they are stored.
    const int64_t zeroLimit = int64_t{h.size} + kSkipThreshold;
    int64_t zeros = 0;
    for (int32_t j = 0; j < h.height; ++j) {
        prefetchRow(img, e, j + kPrefetchRows);
        zeros += walkRow(img, e, j, [](RunKind, int64_t, int64_t, int64_t) {});
        if (zeros > zeroLimit && !e.skip.built) {
            buildSkipTable(img, e);
        }
    }
    e.length = rleRecordLength(h);
    e.next = advance(e.record, e.length);
}

void readBitmapRecord(const ArchiveView& img, const ArchiveHead& head, const RecordUse& use,
                      EntryRecord& e) {
    const RecordHead& h = e.head;
    e.palPos = bitmapPalPos(e.data, h);
    // The record's end is measured before the palette is looked at.
    readPal(img, head, false, e);
    e.length = bitmapRecordLength(h);
    e.next = advance(e.record, e.length);
    if (!use.bitmapPicture) {
        return;
    }
    if (e.palette == nullptr) {
        throwMalformed(e.palPos, Reason::NoSuchPalette, e.pal, head.nbrOfPal);
    }
    if (h.width > 0 && h.height > 0) {
        // The last byte read is the last pixel of the bottom row.
        requireRange(img, e.data, bitmapRowStride(h) * (h.height - 1) + h.width,
                     Reason::BitmapRowsCut, h.width, h.height);
    }
}

} // namespace

void readEntry(const ArchiveView& img, const ArchiveHead& head, int64_t pos, int index,
               const RecordUse& use, EntryRecord& e) {
    e.index = index;
    e.namePos = pos;
    e.name = readNameField(img, pos);
    e.kind = kindOf(e.name);
    e.record = advance(pos, kNameFieldSize);
    e.head = readHead(img, e.record);
    e.data = dataStart(e.record);
    if (e.kind == EntryKind::Rle) {
        readRleRecord(img, head, use, e);
    } else {
        e.offset.clear();
        e.cells = 0;
        e.skip.built = false;
        readBitmapRecord(img, head, use, e);
    }
}

void buildSkipTable(const ArchiveView& img, EntryRecord& e) {
    // Every walk stays in the rows' span (a run past a row's end is not
    // part of a chain unless it lies in the span as well).
    int64_t lo = std::numeric_limits<int64_t>::max();
    int64_t hi = 0;
    for (size_t j = 0; j + 1 < e.offset.size(); ++j) {
        if (e.offset[j] < e.offset[j + 1]) {
            lo = std::min<int64_t>(lo, e.data + e.offset[j]);
            hi = std::max<int64_t>(hi, e.data + e.offset[j + 1]);
        }
    }
    SkipTable& t = e.skip;
    t.built = true;
    t.lo = std::min(lo, img.size);
    t.hi = std::min(hi, img.size);
    if (t.hi <= t.lo) {
        t.lo = t.hi = 0;
        t.end.clear();
        return;
    }
    t.end.resize(static_cast<size_t>(t.hi - t.lo));
    // From the back: a chain from p is its first code and the chain after
    // it. A two-byte code whose count lies outside the image is no part of
    // a chain, so that the walk still fails at it.
    for (int64_t p = t.hi - 1; p >= t.lo; --p) {
        const uint8_t code = img.data[p];
        int64_t after = p;
        if (code == 0) {
            after = p + 1;
        } else if ((code == kRunTransparent || code == kRunHalf) && p + 1 < img.size &&
                   img.data[p + 1] == 0) {
            after = p + 2;
        }
        const int64_t chainEnd =
            after == p || after >= t.hi ? after : t.end[static_cast<size_t>(after - t.lo)];
        t.end[static_cast<size_t>(p - t.lo)] = static_cast<int32_t>(chainEnd);
    }
}

void prefetchRow(const ArchiveView& img, const EntryRecord& e, int32_t j) {
#if defined(__GNUC__)
    constexpr int64_t kCacheLine = 64;
    if (j < 0 || j >= e.head.height) {
        return;
    }
    // A row that yields its cells takes at most about two bytes a cell;
    // more than that is a chain of zero-pixel codes, not fetched ahead.
    const size_t sj = static_cast<size_t>(j);
    const int64_t begin = std::max<int64_t>(e.data + e.offset[sj], 0);
    const int64_t end = std::min<int64_t>(
        {e.data + e.offset[sj + 1], img.size, begin + 2 * e.cells + 2 * kCacheLine});
    for (int64_t p = begin; p < end; p += kCacheLine) {
        __builtin_prefetch(img.data + p);
    }
#else
    (void)img;
    (void)e;
    (void)j;
#endif
}

} // namespace s2b
