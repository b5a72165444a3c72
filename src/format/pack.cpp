#include "pack.hpp"

#include "decode.hpp"
#include "entry_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace s2b {

namespace {

// The byte strings that the archive does not read, by field, and the
// limits of the fields that pack writes.
constexpr size_t kFileHeadSize = kPalCountPos;                              // fileHead
constexpr size_t kPalCountGapSize = kPaletteBlockPos - kPalCountPos - 1;    // palCountGap
constexpr size_t kPalColoursSize = 2 * kColoursPerPalette;                  // colours of a palette
constexpr size_t kPalGapSize = kPaletteRecordSize - kPalColoursSize;        // palGap
constexpr size_t kImgCountGapSize = kImgCountFieldSize - 2;                 // imgCountGap
constexpr size_t kSizeGapSize = kHeadHeightOffset - 3;                      // sizeGap
constexpr size_t kHeightGapSize = kHeadWidthOffset - kHeadHeightOffset - 2; // heightGap
constexpr size_t kWidthGapSize = kHeadSize - kHeadWidthOffset - 2;          // widthGap
constexpr size_t kRleRecordTailSize = kRleTail - 2;                         // recordTail after pal
constexpr size_t kOffsetGapSize = 1; // the 4th byte of an offset slot

constexpr size_t kMaxPalettes = 255;      // nbrOfPal, 8-bit
constexpr size_t kMaxEntries = 0xFFFF;    // nbrOfImg, 16-bit
constexpr int64_t kMaxDimension = 0xFFFF; // width and height, 16-bit
constexpr int64_t kMaxSize = 0xFFFFFF;    // size and row offsets, 24-bit

// Run lengths: an opaque run's code is its length, 0x00..0xFD; the two
// other kinds have a count byte.
constexpr size_t kMaxOpaqueRun = 0xFD;
constexpr size_t kMaxCountedRun = 0xFF;

// The picture index of transparent pixels when an archive is decoded here:
// sprite2bmp's default, which unpack's pictures hold too. (Compared images
// leave transparent pixels' indices aside all the same.)
constexpr uint8_t kTransparentIndex = 0xFF;

using Bytes = std::vector<uint8_t>;

// Where encoded bytes go: appended to a vector, written into room made for
// them, or only counted.
struct VectorOut {
    Bytes& bytes;
    void push_back(uint8_t b) { bytes.push_back(b); }
    void append(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
};

struct PointerOut {
    uint8_t* at;
    void push_back(uint8_t b) { *at++ = b; }
    void append(const uint8_t* p, size_t n) {
        if (n > 0) {
            std::memcpy(at, p, n);
            at += n;
        }
    }
};

struct CountOut {
    size_t n = 0;
    void push_back(uint8_t) { ++n; }
    void append(const uint8_t*, size_t k) { n += k; }
};

template <class Out> void putU16(Out& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

template <class Out> void putU24(Out& out, uint32_t v) {
    putU16(out, v);
    out.push_back(static_cast<uint8_t>(v >> 16));
}

// n bytes of a kept string: those it has, then 00.
template <class Out> void putKept(Out& out, const ManifestBytes& kept, size_t n, size_t from = 0) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(from + i < kept.size() ? kept[from + i] : 0);
    }
}

template <class Out>
void encodeRow(const uint8_t* picture, const uint8_t* mask, size_t width, Out& out) {
    size_t x = 0;
    while (x < width) {
        const uint8_t kind = mask[x];
        size_t end = x;
        while (end < width && mask[end] == kind) {
            ++end;
        }
        while (x < end) {
            const size_t left = end - x;
            if (kind == kMaskTransparent) {
                const size_t n = std::min(left, kMaxCountedRun);
                out.push_back(static_cast<uint8_t>(kRunTransparent));
                out.push_back(static_cast<uint8_t>(n));
                x += n;
                continue;
            }
            size_t n = 0;
            if (kind == kMaskHalf) {
                n = std::min(left, kMaxCountedRun);
                out.push_back(static_cast<uint8_t>(kRunHalf));
                out.push_back(static_cast<uint8_t>(n));
            } else {
                n = std::min(left, kMaxOpaqueRun);
                out.push_back(static_cast<uint8_t>(n));
            }
            out.append(picture + x, n);
            x += n;
        }
    }
}

std::string dims(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Whether an entry's decoded rows are the images, compared as the archive
// can hold them: a transparent pixel's picture index is not stored.
class CompareSink final : public RowSink {
  public:
    CompareSink(const PackImage& im, bool rle) : im_(im), rle_(rle) {}

    Planes begin(const ImageInfo& info) override {
        same_ = info.width == im_.width && info.height == im_.height &&
                (info.kind == EntryKind::Rle) == rle_;
        return {same_, same_ && rle_};
    }

    Row putRow(int32_t j, Row row) override {
        const size_t w = static_cast<size_t>(im_.width);
        if (!same_ || w == 0) {
            return row;
        }
        const size_t at = static_cast<size_t>(j) * w;
        const uint8_t* pic = im_.picture.data() + at;
        if (!rle_) {
            same_ = std::memcmp(row.pic, pic, w) == 0;
            return row;
        }
        const uint8_t* msk = im_.mask.data() + at;
        if (std::memcmp(row.msk, msk, w) != 0) {
            same_ = false;
            return row;
        }
        for (size_t x = 0; x < w; ++x) {
            if (msk[x] != kMaskTransparent && row.pic[x] != pic[x]) {
                same_ = false;
                break;
            }
        }
        return row;
    }

    void end() override {}
    bool same() const { return same_; }

  private:
    const PackImage& im_;
    bool rle_;
    bool same_ = false;
};

bool decodesAs(const ArchiveView& img, const EntryRecord& e, const PackImage& im, bool rle,
               DecodeScratch& scratch) {
    CompareSink sink(im, rle);
    decodeEntry(img, e, kTransparentIndex, scratch, sink);
    return sink.same();
}

// Whether the n bytes at pos hold the kept string, as putKept writes it.
// Where the file ends before them, the string may be shorter or hold 00
// there: the original's last record may be cut short after its last field
// that is read.
bool holdsKept(const ArchiveView& img, int64_t pos, size_t n, const ManifestBytes& kept,
               size_t from = 0) {
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = pos + static_cast<int64_t>(i);
        const uint8_t want = from + i < kept.size() ? kept[from + i] : 0;
        if (p >= img.size) {
            if (want != 0) {
                return false;
            }
        } else if (img.data[p] != want) {
            return false;
        }
    }
    return true;
}

// Whether the original's record e holds exactly the manifest entry's
// fields and gaps (the images are compared apart).
bool sameFields(const ArchiveView& img, const EntryRecord& e, const ManifestEntry& me,
                const NameField& field, const PackImage& im) {
    const bool rle = e.kind == EntryKind::Rle;
    if (rle != me.rle || e.name != field || e.head.width != im.width ||
        e.head.height != im.height || e.pal != me.palette) {
        return false;
    }
    const size_t h = static_cast<size_t>(e.head.height);
    if (!holdsKept(img, e.record + 3, kSizeGapSize, me.sizeGap) ||
        !holdsKept(img, e.record + kHeadHeightOffset + 2, kHeightGapSize, me.heightGap) ||
        !holdsKept(img, e.record + kHeadWidthOffset + 2, kWidthGapSize, me.widthGap)) {
        return false;
    }
    if (rle) {
        if (me.offsetGaps.size() > h || me.tail.size() > kRleRecordTailSize) {
            return false;
        }
        const int64_t table = rleOffsetTablePos(e.data, e.head);
        for (size_t j = 0; j < h; ++j) {
            const int64_t slot = table + kOffsetSlotSize * static_cast<int64_t>(j);
            if (!holdsKept(img, slot + 3, kOffsetGapSize, me.offsetGaps, j)) {
                return false;
            }
        }
        return holdsKept(img, e.data + e.head.size, kRleDataGap, me.dataGap) &&
               holdsKept(img, e.palPos + 2, kRleRecordTailSize, me.tail);
    }
    if (!me.size || static_cast<uint32_t>(e.head.size) != *me.size ||
        me.rowGaps.size() > kBitmapRowGap * h || me.tail.size() > kBitmapTail) {
        return false;
    }
    const int64_t stride = bitmapRowStride(e.head);
    for (size_t j = 0; j < h; ++j) {
        const int64_t gap = e.data + stride * static_cast<int64_t>(j) + e.head.width;
        if (!holdsKept(img, gap, kBitmapRowGap, me.rowGaps, kBitmapRowGap * j)) {
            return false;
        }
    }
    return holdsKept(img, e.data + stride * e.head.height, kBitmapTail, me.tail);
}

// How one entry is written.
struct Plan {
    NameField field{};
    const EntryRecord* kept = nullptr; // the original's record, kept as it is
    uint32_t bitmapSize = 0;           // a bitmap's size field
    bool canonicalSize = false;        // pal right after the rows
};

std::string rowsTooLong(const std::string& label, int64_t width, int64_t height) {
    return label + ": the rows of a " + dims(width, height) +
           " bitmap take more than 16,777,215 bytes, so its size field cannot put pal after "
           "them, and where the manifest's size puts it the bytes are the picture's";
}

// The size field of a bitmap entry written anew: the manifest's, which
// puts pal where it was. When the image changed size and pal was right after
// the rows, it stays right after them; a new entry has it there too.
uint32_t bitmapSizeFor(const ManifestEntry& me, const PackImage& im) {
    const int64_t newRows = (im.width + kBitmapRowGap) * im.height;
    if (!me.size) {
        return static_cast<uint32_t>(std::min(newRows, kMaxSize));
    }
    const int64_t oldRows = (int64_t{me.width} + kBitmapRowGap) * me.height;
    if ((im.width != me.width || im.height != me.height) && *me.size == oldRows &&
        newRows <= kMaxSize) {
        return static_cast<uint32_t>(newRows);
    }
    return *me.size;
}

// An entry's bytes as they are about to be written: their length first,
// then the bytes themselves into room made for them.
struct Encoding {
    size_t length = 0;
    uint32_t dataSize = 0;         // RLE: the run codes' length
    std::vector<uint32_t> offsets; // RLE: each row's start
};

void measureRle(const PackImage& im, const std::string& label, Encoding& enc) {
    const size_t w = static_cast<size_t>(im.width);
    const size_t h = static_cast<size_t>(im.height);
    CountOut count;
    enc.offsets.resize(h);
    for (size_t j = 0; j < h; ++j) {
        enc.offsets[j] = static_cast<uint32_t>(count.n);
        encodeRow(im.picture.data() + w * j, im.mask.data() + w * j, w, count);
        if (static_cast<int64_t>(count.n) > kMaxSize) {
            throw PackError(label + ": its run codes take more than 16,777,215 bytes (by row " +
                            std::to_string(j) + "), more than the size field holds");
        }
    }
    enc.dataSize = static_cast<uint32_t>(count.n);
    enc.length = static_cast<size_t>(
        kNameFieldSize + rleRecordLength(RecordHead{
                             static_cast<int32_t>(enc.dataSize), static_cast<int32_t>(h), 0, {}}));
}

void measure(const ManifestEntry& me, const PackImage& im, const std::string& label,
             const ArchiveView* base, const Plan& plan, Encoding& enc) {
    if (plan.kept != nullptr) {
        // Cut where the original ends: its last record may stop after the
        // last field that is read.
        enc.length =
            static_cast<size_t>(std::min(plan.kept->next, base->size) - plan.kept->namePos);
    } else if (me.rle) {
        measureRle(im, label, enc);
    } else {
        RecordHead h;
        h.width = static_cast<int32_t>(im.width);
        h.height = static_cast<int32_t>(im.height);
        enc.length = static_cast<size_t>(kNameFieldSize + bitmapRecordLength(h));
    }
}

// A record's head: its size and sides, with the bytes the entry keeps.
void writeHead(const ManifestEntry& me, uint32_t size, size_t w, size_t h, PointerOut& out) {
    putU24(out, size);
    putKept(out, me.sizeGap, kSizeGapSize);
    putU16(out, static_cast<uint32_t>(h));
    putKept(out, me.heightGap, kHeightGapSize);
    putU16(out, static_cast<uint32_t>(w));
    putKept(out, me.widthGap, kWidthGapSize);
}

void writeRle(const ManifestEntry& me, const PackImage& im, const Encoding& enc, PointerOut& out) {
    const size_t w = static_cast<size_t>(im.width);
    const size_t h = static_cast<size_t>(im.height);
    writeHead(me, enc.dataSize, w, h, out);
    for (size_t j = 0; j < h; ++j) {
        encodeRow(im.picture.data() + w * j, im.mask.data() + w * j, w, out);
    }
    putKept(out, me.dataGap, kRleDataGap);
    for (size_t j = 0; j < h; ++j) {
        putU24(out, enc.offsets[j]);
        putKept(out, me.offsetGaps, kOffsetGapSize, j);
    }
    putU16(out, static_cast<uint32_t>(me.palette));
    putKept(out, me.tail, kRleRecordTailSize);
}

void writeBitmap(const ManifestEntry& me, const PackImage& im, uint32_t size, PointerOut& out) {
    const size_t w = static_cast<size_t>(im.width);
    const size_t h = static_cast<size_t>(im.height);
    uint8_t* const data = out.at + kHeadSize;
    writeHead(me, size, w, h, out);
    for (size_t j = 0; j < h; ++j) {
        out.append(im.picture.data() + w * j, w);
        putKept(out, me.rowGaps, kBitmapRowGap, kBitmapRowGap * j);
    }
    putKept(out, me.tail, kBitmapTail);
    // pal inside the record is written where the size field puts it, over
    // the bytes kept there (a pal that lands on pixels which differ from it
    // fails the check of the packed archive, and the entry is written again
    // with pal right after its rows). A pal beyond the record is whatever the
    // bytes there are, and the same check looks at it.
    if (size_t{size} + 2 <= static_cast<size_t>(out.at - data)) {
        data[size] = static_cast<uint8_t>(me.palette);
        data[size + 1] = static_cast<uint8_t>(me.palette >> 8);
    }
}

void writeEntry(const ManifestEntry& me, const PackImage& im, const ArchiveView* base,
                const Plan& plan, const Encoding& enc, uint8_t* to) {
    if (plan.kept != nullptr) {
        if (enc.length > 0) {
            std::memcpy(to, base->data + plan.kept->namePos, enc.length);
        }
        return;
    }
    PointerOut out{to};
    out.append(plan.field.data(), plan.field.size());
    if (me.rle) {
        writeRle(me, im, enc, out);
    } else {
        writeBitmap(me, im, plan.bitmapSize, out);
    }
}

// The furthest past an entry's first byte that reading and decoding it may
// look: its name field and head, then the largest size field or row offset,
// the data gap and the largest offset table, pal and the tail, and a run
// taken whole past its row's end.
constexpr size_t kEntryReach = kNameFieldSize + kHeadSize + kMaxSize + kRleDataGap +
                               kOffsetSlotSize * kMaxDimension + kRleTail + 2 + kMaxCountedRun;

// The bytes that follow the entry being made, built from the back: each
// entry is put in front of those after it, and of those only the first
// `keep` stay, as many as an entry can reach.
class BackWindow {
  public:
    explicit BackWindow(size_t keep) : keep_(keep) {}

    // Room for n bytes in front of the others.
    uint8_t* front(size_t n) {
        if (n > begin_) {
            const size_t size = std::min(bytes_.size() - begin_, keep_);
            const size_t grown = std::max(2 * size, size + n) + 4096;
            Bytes more(grown);
            if (size > 0) {
                std::memcpy(more.data() + (grown - size), data(), size);
            }
            bytes_ = std::move(more);
            begin_ = grown - size;
        }
        begin_ -= n;
        return bytes_.data() + begin_;
    }

    void prepend(const uint8_t* p, size_t n) {
        uint8_t* to = front(n);
        if (n > 0) {
            std::memcpy(to, p, n);
        }
    }

    void drop(size_t n) { begin_ += n; }
    const uint8_t* data() const { return bytes_.data() + begin_; }
    size_t size() const { return bytes_.size() - begin_; }

  private:
    size_t keep_;
    Bytes bytes_;
    size_t begin_ = 0;
};

// Checks everything the manifest and the images say before a byte is made.
void checkEntry(const ManifestEntry& me, const PackImage& im, const Manifest& m,
                const std::string& label, Plan& plan) {
    try {
        plan.field = entryNameField(me);
    } catch (const PackError& e) {
        throw PackError(label + ": " + e.what());
    }
    const EntryKind kind = kindOf(plan.field);
    if ((kind == EntryKind::Rle) != me.rle) {
        throw PackError(label + ": its name makes it " +
                        (me.rle ? std::string("a bitmap entry (no 'R' after its first '.')")
                                : std::string("an rle entry ('R' after its first '.')")) +
                        ", but its kind is " + (me.rle ? "rle" : "bitmap"));
    }
    if (im.width > kMaxDimension || im.height > kMaxDimension) {
        throw PackError(label + ": its image is " + dims(im.width, im.height) +
                        " pixels; an entry is at most 65535 x 65535");
    }
    if (me.palette < 0 || static_cast<size_t>(me.palette) >= m.palettes.size()) {
        throw PackError(label + ": palette " + std::to_string(me.palette) +
                        " does not exist; the manifest has " + std::to_string(m.palettes.size()) +
                        (m.palettes.size() == 1 ? " palette" : " palettes"));
    }
    const size_t n = static_cast<size_t>(im.width) * static_cast<size_t>(im.height);
    if (im.picture.size() != n || im.mask.size() != (me.rle ? n : 0)) {
        throw PackError(label + ": its images do not hold " + dims(im.width, im.height) +
                        " pixels");
    }
    if (me.rle) {
        const auto bad =
            std::find_if(im.mask.begin(), im.mask.end(), [](uint8_t v) { return !isMaskValue(v); });
        if (bad != im.mask.end()) {
            const size_t i = static_cast<size_t>(bad - im.mask.begin());
            const size_t w = static_cast<size_t>(im.width);
            throw PackError(label + ": mask value " + std::to_string(*bad) + " at pixel (" +
                            std::to_string(i % w) + ", " + std::to_string(i / w) +
                            ") is not 0, 128 or 255");
        }
    }
    if (!me.rle) {
        plan.bitmapSize = bitmapSizeFor(me, im);
    }
}

// Decoding every code point of a UTF-8 string that nlohmann-json has
// already checked.
std::vector<uint32_t> codePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1Fu : len == 3 ? b & 0x0Fu : b & 0x07u;
        for (size_t k = 1; k < len && i + k < s.size(); ++k) {
            cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The archive head: counts, palettes and their gaps.
Bytes archiveHead(const Manifest& m) {
    Bytes out;
    putKept(out, m.head, kFileHeadSize);
    out.push_back(static_cast<uint8_t>(m.palettes.size()));
    putKept(out, m.paletteCountGap, kPalCountGapSize);
    for (const ManifestPalette& p : m.palettes) {
        for (const uint16_t c : p.colours) {
            putU16(out, c);
        }
        putKept(out, p.gap, kPalGapSize);
    }
    putU16(out, static_cast<uint32_t>(m.entries.size()));
    putKept(out, m.entryCountGap, kImgCountGapSize);
    return out;
}

// Whether the entry at the start of `after` (its bytes, then everything
// after it in the archive) reads back as its manifest entry and images, and
// ends where the next entry begins.
bool readsBack(const ArchiveView& after, size_t length, bool last, const ArchiveHead& head,
               int index, const ManifestEntry& me, const PackImage& im, DecodeScratch& scratch,
               EntryRecord& e) {
    try {
        readEntry(after, head, 0, index, RecordUse{}, e);
        if (!last && e.next != static_cast<int64_t>(length)) {
            return false;
        }
        return e.head.width == im.width && e.head.height == im.height && e.pal == me.palette &&
               decodesAs(after, e, im, me.rle, scratch);
    } catch (const MalformedArchive&) {
        return false;
    }
}

} // namespace

void encodeRleRow(const uint8_t* picture, const uint8_t* mask, size_t width, Bytes& out) {
    VectorOut v{out};
    encodeRow(picture, mask, width, v);
}

NameField entryNameField(const ManifestEntry& e) {
    if (e.field && latin1Name(*e.field) == e.name) {
        return *e.field;
    }
    const std::vector<uint32_t> cps = codePoints(e.name);
    if (cps.size() > kNameFieldSize) {
        throw PackError("its name has " + std::to_string(cps.size()) +
                        " characters; a name field holds 32");
    }
    NameField f{};
    for (size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] > 0xFF) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cps[i]));
            throw PackError(std::string("its name holds ") + hex +
                            ", which is not one byte (Latin-1)");
        }
        f[i] = static_cast<uint8_t>(cps[i]);
    }
    return f;
}

std::string entryLabel(const ManifestEntry& e, size_t position) {
    // As list shows a name: a byte outside printable ASCII as \xHH (a code
    // point above 255, which no name field holds, as it is).
    std::string name;
    size_t at = 0;
    for (const uint32_t cp : codePoints(e.name)) {
        const size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (cp >= 0x20 && cp < 0x7F) {
            name += static_cast<char>(cp);
        } else if (cp <= 0xFF) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(cp));
            name += hex;
        } else {
            name += e.name.substr(at, len);
        }
        at += len;
    }
    return "entry " + std::to_string(position) + " \"" + name + "\"";
}

std::vector<PaletteRgb> manifestPalettes(const Manifest& m) {
    if (m.palettes.size() > kMaxPalettes) {
        throw PackError("the manifest has " + std::to_string(m.palettes.size()) +
                        " palettes; an archive holds at most 255");
    }
    const Bytes head = archiveHead(m);
    return decodePalettes(ArchiveView{head.data(), static_cast<int64_t>(head.size())},
                          kPaletteBlockPos, static_cast<int>(m.palettes.size()));
}

Original readOriginal(const ArchiveView& img) {
    Original o;
    o.img = img;
    try {
        o.head = readArchiveHead(img);
        o.entries.reserve(static_cast<size_t>(o.head.nbrOfImg));
        int64_t pos = o.head.firstEntry;
        for (int i = 0; i < o.head.nbrOfImg; ++i) {
            EntryRecord e;
            readEntry(img, o.head, pos, i, RecordUse{}, e);
            pos = e.next;
            o.entries.push_back(std::move(e));
        }
    } catch (const MalformedArchive& e) {
        throw PackError("the original archive breaks a limit: " + describe(e) + " (byte " +
                        std::to_string(e.pos) + ")");
    }
    return o;
}

namespace {

// An entry's picture alone, top row first.
class PictureSink final : public RowSink {
  public:
    explicit PictureSink(std::vector<uint8_t>& picture) : picture_(picture) {}

    Planes begin(const ImageInfo& info) override {
        width_ = static_cast<size_t>(info.width);
        picture_.assign(width_ * static_cast<size_t>(info.height), 0);
        return {true, false};
    }

    Row putRow(int32_t j, Row row) override {
        if (width_ > 0) {
            std::memcpy(picture_.data() + static_cast<size_t>(j) * width_, row.pic, width_);
        }
        return row;
    }

    void end() override {}

  private:
    std::vector<uint8_t>& picture_;
    size_t width_ = 0;
};

} // namespace

std::vector<uint8_t> originalPicture(const Original& o, size_t i) {
    std::vector<uint8_t> picture;
    PictureSink sink(picture);
    DecodeScratch scratch;
    decodeEntry(o.img, o.entries.at(i), kTransparentIndex, scratch, sink);
    return picture;
}

PackImage originalEntryImages(const Original& o, size_t i) {
    EntryImages whole;
    EntryImageSink sink(whole);
    DecodeScratch scratch;
    decodeEntry(o.img, o.entries.at(i), kTransparentIndex, scratch, sink);
    PackImage out;
    out.width = whole.width;
    out.height = whole.height;
    out.picture = std::move(whole.picture);
    out.mask = std::move(whole.mask);
    return out;
}

PackImage leftOutImages(const Original& o, int index) {
    if (index < 0 || static_cast<size_t>(index) >= o.entries.size()) {
        throw PackError("entry " + std::to_string(index) +
                        " was left out of the unpack, and the original has no such entry (it "
                        "has " +
                        std::to_string(o.entries.size()) + ")");
    }
    return originalEntryImages(o, static_cast<size_t>(index));
}

std::vector<PackImage> originalImages(const ArchiveView& base, const std::vector<int>& indices) {
    const Original original = readOriginal(base);
    std::vector<PackImage> out;
    out.reserve(indices.size());
    for (const int index : indices) {
        out.push_back(leftOutImages(original, index));
    }
    return out;
}

// One entry as the packer holds it: its bytes, kept in the original or
// made anew, once they are known to read back; until then, for an entry
// that may read past its record, its images and how it is written.
struct PackedEntry {
    const uint8_t* kept = nullptr; // the original's bytes
    Bytes made;
    size_t length = 0;
    bool added = false;
    std::unique_ptr<std::pair<PackImage, Plan>> unchecked;

    const uint8_t* bytes() const { return kept != nullptr ? kept : made.data(); }
};

struct ArchivePacker::State {
    const Manifest& m;
    const Original* original;
    const ArchiveView* base;
    Bytes head;
    ArchiveHead packedHead;
    std::vector<PackedEntry> entries;
    size_t added = 0;
    // The first entry in order that breaks a limit of its own, and why.
    std::optional<std::pair<size_t, std::string>> refusal;
    DecodeScratch scratch;
    Encoding enc;
    EntryRecord record;
    bool finished = false;

    State(const Manifest& manifest, const Original* o)
        : m(manifest), original(o), base(o != nullptr ? &o->img : nullptr),
          head(archiveHead(manifest)),
          packedHead(readArchiveHead(ArchiveView{head.data(), static_cast<int64_t>(head.size())})),
          entries(manifest.entries.size()) {}

    // The entry's plan: its own checks, then whether the original's record
    // of its index holds it as it is.
    bool plan(size_t i, const PackImage& im, Plan& p) {
        const ManifestEntry& me = m.entries[i];
        try {
            checkEntry(me, im, m, entryLabel(me, i), p);
        } catch (const PackError& e) {
            if (!refusal || i < refusal->first) {
                refusal.emplace(i, e.what());
            }
            return false;
        }
        if (original != nullptr && me.index && *me.index >= 0 &&
            static_cast<size_t>(*me.index) < original->entries.size()) {
            const EntryRecord& e = original->entries[static_cast<size_t>(*me.index)];
            if (sameFields(*base, e, me, p.field, im) && decodesAs(*base, e, im, me.rle, scratch)) {
                p.kept = &e;
            }
        }
        return true;
    }

    // Whether the entry, written as planned, reads back from its own bytes
    // (and the trailer, after the last): then it reads the same wherever
    // it stands. A limit it breaks on the way is told once the archive is
    // made from its end.
    bool readsBackAlone(size_t i, const PackImage& im, const Plan& p, PackedEntry& out) {
        const ManifestEntry& me = m.entries[i];
        const bool last = i + 1 == entries.size();
        try {
            measure(me, im, entryLabel(me, i), base, p, enc);
        } catch (const PackError&) {
            return false;
        }
        // A kept record is looked at where it is; the last entry with the
        // trailer after it, as it will stand.
        const bool inPlace = p.kept != nullptr && !last;
        if (!inPlace) {
            out.made.resize(enc.length + (last ? m.trailer.size() : 0));
            writeEntry(me, im, base, p, enc, out.made.data());
            if (last && !m.trailer.empty()) {
                std::memcpy(out.made.data() + enc.length, m.trailer.data(), m.trailer.size());
            }
        }
        const ArchiveView view =
            inPlace ? ArchiveView{base->data + p.kept->namePos, static_cast<int64_t>(enc.length)}
                    : ArchiveView{out.made.data(), static_cast<int64_t>(out.made.size())};
        if (view.size >= kPositionLimit ||
            !readsBack(view, enc.length, last, packedHead, static_cast<int>(i), me, im, scratch,
                       record)) {
            out.made = Bytes();
            return false;
        }
        out.length = enc.length;
        if (p.kept != nullptr) {
            out.kept = base->data + p.kept->namePos;
            out.made = Bytes();
        } else {
            out.made.resize(enc.length);
        }
        return true;
    }

    // Writes entry k in front of the bytes after it (suffix of them in all,
    // those an entry can reach in `after`) until it reads back there, each
    // time in a form that keeps more within its record: a kept record
    // anew, a bitmap with pal right after its rows.
    void place(size_t k, uint64_t suffix, BackWindow& after, PackedEntry& out) {
        const ManifestEntry& me = m.entries[k];
        const PackImage& im = out.unchecked->first;
        Plan& p = out.unchecked->second;
        const std::string label = entryLabel(me, k);
        for (;;) {
            measure(me, im, label, base, p, enc);
            writeEntry(me, im, base, p, enc, after.front(enc.length));
            const ArchiveView view{after.data(), static_cast<int64_t>(after.size())};
            const uint64_t reach = suffix + enc.length;
            if (reach < static_cast<uint64_t>(kPositionLimit) &&
                readsBack(view, enc.length, k + 1 == entries.size(), packedHead,
                          static_cast<int>(k), me, im, scratch, record)) {
                break;
            }
            after.drop(enc.length);
            if (reach >= static_cast<uint64_t>(kPositionLimit)) {
                throw PackError(label + ": the archive reaches past byte 2^31 by its end; "
                                        "positions must stay below 2^31");
            }
            if (p.kept != nullptr) {
                p.kept = nullptr;
            } else if (!me.rle && !p.canonicalSize) {
                const int64_t rows = (im.width + kBitmapRowGap) * im.height;
                if (rows > kMaxSize) {
                    throw PackError(rowsTooLong(label, im.width, im.height));
                }
                p.canonicalSize = true;
                p.bitmapSize = static_cast<uint32_t>(rows);
            } else {
                throw PackError(label + ": its packed record does not read back as its "
                                        "images (a fault of this tool)");
            }
        }
        out.length = enc.length;
        if (p.kept != nullptr) {
            out.kept = base->data + p.kept->namePos;
        } else {
            out.made.assign(after.data(), after.data() + enc.length);
        }
        out.unchecked.reset();
    }

    // The window over the bytes after entry k, the first time an entry
    // needs it: as many of them as an entry can reach.
    void openWindow(size_t k, BackWindow& after) const {
        size_t from = k + 1;
        size_t held = 0;
        while (from < entries.size() && held < kEntryReach) {
            held += entries[from++].length;
        }
        if (held < kEntryReach) {
            after.prepend(m.trailer.data(), m.trailer.size());
        }
        while (from-- > k + 1) {
            after.prepend(entries[from].bytes(), entries[from].length);
        }
    }
};

ArchivePacker::ArchivePacker(const Manifest& m, const Original* original)
    : state_(std::make_unique<State>(m, original)) {}

ArchivePacker::~ArchivePacker() = default;

void ArchivePacker::add(size_t i, PackImage im) {
    State& s = *state_;
    ++s.added;
    if (i >= s.entries.size()) {
        return; // an image without an entry, told by finish()
    }
    PackedEntry& out = s.entries[i];
    if (out.added) {
        throw std::logic_error("an entry added twice");
    }
    out.added = true;
    Plan p;
    if (!s.plan(i, im, p) || s.readsBackAlone(i, im, p, out)) {
        return;
    }
    out.unchecked = std::make_unique<std::pair<PackImage, Plan>>(std::move(im), p);
}

void ArchivePacker::finish(const PackProgress& progress) {
    State& s = *state_;
    const Manifest& m = s.m;
    if (m.palettes.size() > kMaxPalettes) {
        throw PackError("the manifest has " + std::to_string(m.palettes.size()) +
                        " palettes; an archive holds at most 255");
    }
    if (m.entries.size() > kMaxEntries) {
        throw PackError("the manifest has " + std::to_string(m.entries.size()) +
                        " entries; an archive holds at most 65535");
    }
    if (s.added != m.entries.size()) {
        throw PackError("there are " + std::to_string(s.added) + " images for " +
                        std::to_string(m.entries.size()) + " entries");
    }
    if (s.refusal) {
        throw PackError(s.refusal->second);
    }
    // The archive is made from its end: what an entry reads lies at its start
    // or after it (a bitmap's pal where its size field puts it, a kept RLE
    // record's rows where its offsets do), never before it, so once all that
    // follows an entry is final, the entry is checked against it once. The
    // entries that read back from their own bytes were checked when added.
    const size_t n = m.entries.size();
    BackWindow after(kEntryReach);
    bool windowOpen = false;
    uint64_t suffix = m.trailer.size();
    for (size_t k = n; k-- > 0;) {
        PackedEntry& e = s.entries[k];
        if (e.unchecked != nullptr) {
            if (!windowOpen) {
                s.openWindow(k, after);
                windowOpen = true;
            }
            s.place(k, suffix, after, e);
        } else {
            if (suffix + e.length >= static_cast<uint64_t>(kPositionLimit)) {
                throw PackError(entryLabel(m.entries[k], k) +
                                ": the archive reaches past byte 2^31 by its end; "
                                "positions must stay below 2^31");
            }
            if (windowOpen) {
                after.prepend(e.bytes(), e.length);
            }
        }
        suffix += e.length;
        if (progress) {
            progress(n - k);
        }
    }
    int64_t length = static_cast<int64_t>(s.head.size());
    for (size_t i = 0; i < n; ++i) {
        length += static_cast<int64_t>(s.entries[i].length);
        if (length >= kPositionLimit) {
            throw PackError(entryLabel(m.entries[i], i) + ": the archive reaches byte " +
                            std::to_string(length) + " by its end; positions must stay below 2^31");
        }
    }
    if (length + static_cast<int64_t>(m.trailer.size()) >= kPositionLimit) {
        throw PackError("the bytes after the last entry take the archive to " +
                        std::to_string(length + static_cast<int64_t>(m.trailer.size())) +
                        " bytes; positions must stay below 2^31");
    }
    s.finished = true;
}

uint64_t ArchivePacker::size() const {
    const State& s = *state_;
    uint64_t n = s.head.size() + s.m.trailer.size();
    for (const PackedEntry& e : s.entries) {
        n += e.length;
    }
    return n;
}

bool ArchivePacker::write(const PackSink& sink) const {
    const State& s = *state_;
    if (!s.finished) {
        throw std::logic_error("an archive written before it is finished");
    }
    if (!sink(s.head.data(), s.head.size())) {
        return false;
    }
    for (const PackedEntry& e : s.entries) {
        if (e.length > 0 && !sink(e.bytes(), e.length)) {
            return false;
        }
    }
    return sink(s.m.trailer.data(), s.m.trailer.size());
}

std::vector<uint8_t> packArchive(const Manifest& m, const std::vector<PackImage>& images,
                                 const ArchiveView* base) {
    std::optional<Original> original;
    if (base != nullptr) {
        original = readOriginal(*base);
    }
    ArchivePacker packer(m, original ? &*original : nullptr);
    for (size_t i = 0; i < images.size(); ++i) {
        packer.add(i, images[i]);
    }
    packer.finish();
    Bytes out;
    out.reserve(static_cast<size_t>(packer.size()));
    packer.write([&](const uint8_t* p, size_t k) {
        out.insert(out.end(), p, p + k);
        return true;
    });
    return out;
}

} // namespace s2b
