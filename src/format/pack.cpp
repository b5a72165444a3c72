#include "pack.hpp"

#include "decode.hpp"
#include "entry_image.hpp"

#include <algorithm>
#include <cstdio>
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

void putU16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU24(Bytes& out, uint32_t v) {
    putU16(out, v);
    out.push_back(static_cast<uint8_t>(v >> 16));
}

// n bytes of a kept string: those it has, then 00.
void putKept(Bytes& out, const ManifestBytes& kept, size_t n, size_t from = 0) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(from + i < kept.size() ? kept[from + i] : 0);
    }
}

bool isMaskValue(uint8_t v) {
    return v == kMaskTransparent || v == kMaskHalf || v == kMaskOpaque;
}

std::string dims(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Images, compared as the archive can hold them: a transparent pixel's
// picture index is not stored.
bool sameImages(const PackImage& a, const PackImage& b, bool rle) {
    if (a.width != b.width || a.height != b.height) {
        return false;
    }
    if (!rle) {
        return a.picture == b.picture;
    }
    if (a.mask != b.mask) {
        return false;
    }
    for (size_t i = 0; i < a.picture.size(); ++i) {
        if (a.mask[i] != kMaskTransparent && a.picture[i] != b.picture[i]) {
            return false;
        }
    }
    return true;
}

PackImage decodeImages(const Image& img, const EntryRecord& e, DecodeScratch& scratch) {
    EntryImages whole;
    EntryImageSink sink(whole);
    decodeEntry(img, e, kTransparentIndex, scratch, sink);
    PackImage out;
    out.width = whole.width;
    out.height = whole.height;
    out.picture = std::move(whole.picture);
    out.mask = std::move(whole.mask);
    return out;
}

// An archive's entries, each read and checked as sprite2bmp reads it.
struct Walked {
    ArchiveHead head;
    std::vector<EntryRecord> entries;
};

Walked walkWhole(const Image& img) {
    Walked w;
    w.head = readArchiveHead(img);
    w.entries.reserve(static_cast<size_t>(w.head.nbrOfImg));
    int64_t pos = w.head.firstEntry;
    for (int i = 0; i < w.head.nbrOfImg; ++i) {
        EntryRecord e;
        readEntry(img, w.head, pos, i, RecordUse{}, e);
        pos = e.next;
        w.entries.push_back(std::move(e));
    }
    return w;
}

// Whether the n bytes at pos hold the kept string, as putKept writes it.
// Where the file ends before them, the string may be shorter or hold 00
// there: the original's last record may be cut short after its last field
// that is read.
bool holdsKept(const Image& img, int64_t pos, size_t n, const ManifestBytes& kept,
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
bool sameFields(const Image& img, const EntryRecord& e, const ManifestEntry& me,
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
    if (static_cast<uint32_t>(e.head.size) != me.size || me.rowGaps.size() > kBitmapRowGap * h ||
        me.tail.size() > kBitmapTail) {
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
    Bytes bytes;                       // name field and record
};

std::string rowsTooLong(const std::string& label, int64_t width, int64_t height) {
    return label + ": the rows of a " + dims(width, height) +
           " bitmap take more than 16,777,215 bytes, so its size field cannot put pal after "
           "them, and where the manifest's size puts it the bytes are the picture's";
}

// The size field of a bitmap entry written anew: the manifest's, which
// puts pal where it was. When the image changed size and pal was right after
// the rows, it stays right after them.
uint32_t bitmapSizeFor(const ManifestEntry& me, const PackImage& im) {
    const int64_t oldRows = (int64_t{me.width} + kBitmapRowGap) * me.height;
    const int64_t newRows = (im.width + kBitmapRowGap) * im.height;
    if ((im.width != me.width || im.height != me.height) && me.size == oldRows &&
        newRows <= kMaxSize) {
        return static_cast<uint32_t>(newRows);
    }
    return me.size;
}

void encodeRle(const ManifestEntry& me, const PackImage& im, const std::string& label, Bytes& out) {
    const size_t w = static_cast<size_t>(im.width);
    const size_t h = static_cast<size_t>(im.height);
    Bytes data;
    std::vector<uint32_t> offsets(h);
    for (size_t j = 0; j < h; ++j) {
        offsets[j] = static_cast<uint32_t>(data.size());
        encodeRleRow(im.picture.data() + w * j, im.mask.data() + w * j, w, data);
        if (static_cast<int64_t>(data.size()) > kMaxSize) {
            throw PackError(label + ": its run codes take more than 16,777,215 bytes (by row " +
                            std::to_string(j) + "), more than the size field holds");
        }
    }
    putU24(out, static_cast<uint32_t>(data.size()));
    putKept(out, me.sizeGap, kSizeGapSize);
    putU16(out, static_cast<uint32_t>(h));
    putKept(out, me.heightGap, kHeightGapSize);
    putU16(out, static_cast<uint32_t>(w));
    putKept(out, me.widthGap, kWidthGapSize);
    out.insert(out.end(), data.begin(), data.end());
    putKept(out, me.dataGap, kRleDataGap);
    for (size_t j = 0; j < h; ++j) {
        putU24(out, offsets[j]);
        putKept(out, me.offsetGaps, kOffsetGapSize, j);
    }
    putU16(out, static_cast<uint32_t>(me.palette));
    putKept(out, me.tail, kRleRecordTailSize);
}

void encodeBitmap(const ManifestEntry& me, const PackImage& im, uint32_t size, Bytes& out) {
    const size_t w = static_cast<size_t>(im.width);
    const size_t h = static_cast<size_t>(im.height);
    const size_t data = out.size() + kHeadSize;
    putU24(out, size);
    putKept(out, me.sizeGap, kSizeGapSize);
    putU16(out, static_cast<uint32_t>(h));
    putKept(out, me.heightGap, kHeightGapSize);
    putU16(out, static_cast<uint32_t>(w));
    putKept(out, me.widthGap, kWidthGapSize);
    for (size_t j = 0; j < h; ++j) {
        out.insert(out.end(), im.picture.begin() + static_cast<std::ptrdiff_t>(w * j),
                   im.picture.begin() + static_cast<std::ptrdiff_t>(w * (j + 1)));
        putKept(out, me.rowGaps, kBitmapRowGap, kBitmapRowGap * j);
    }
    putKept(out, me.tail, kBitmapTail);
    // pal inside the record is written where the size field puts it, over
    // the bytes kept there (a pal that lands on pixels which differ from it
    // fails the check of the packed archive, and the entry is written again
    // with pal right after its rows). A pal beyond the record is whatever the
    // bytes there are, and the same check looks at it.
    const size_t at = data + size;
    if (at + 2 <= out.size()) {
        out[at] = static_cast<uint8_t>(me.palette);
        out[at + 1] = static_cast<uint8_t>(me.palette >> 8);
    }
}

void encodePlan(const ManifestEntry& me, const PackImage& im, const std::string& label,
                const Image* base, Plan& plan) {
    plan.bytes.clear();
    if (plan.kept != nullptr) {
        // Cut where the original ends: its last record may stop after the
        // last field that is read.
        const int64_t end = std::min(plan.kept->next, base->size);
        plan.bytes.assign(base->data + plan.kept->namePos, base->data + end);
        return;
    }
    plan.bytes.insert(plan.bytes.end(), plan.field.begin(), plan.field.end());
    if (me.rle) {
        encodeRle(me, im, label, plan.bytes);
    } else {
        encodeBitmap(me, im, plan.bitmapSize, plan.bytes);
    }
}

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

// The first entry of the packed archive that does not read back as its
// manifest entry and images, or none.
std::optional<size_t> firstMismatch(const Bytes& archive, const Manifest& m,
                                    const std::vector<PackImage>& images) {
    const Image img{archive.data(), static_cast<int64_t>(archive.size())};
    ArchiveHead head;
    try {
        head = readArchiveHead(img);
    } catch (const MalformedArchive&) {
        throw PackError("the packed archive's head does not read back");
    }
    DecodeScratch scratch;
    EntryRecord e;
    int64_t pos = head.firstEntry;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        try {
            readEntry(img, head, pos, static_cast<int>(i), RecordUse{}, e);
            const ManifestEntry& me = m.entries[i];
            if (e.head.width != images[i].width || e.head.height != images[i].height ||
                e.pal != me.palette ||
                !sameImages(decodeImages(img, e, scratch), images[i], me.rle)) {
                return i;
            }
        } catch (const MalformedArchive&) {
            return i;
        }
        pos = e.next;
    }
    return std::nullopt;
}

} // namespace

void encodeRleRow(const uint8_t* picture, const uint8_t* mask, size_t width, Bytes& out) {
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
            out.insert(out.end(), picture + x, picture + x + n);
            x += n;
        }
    }
}

NameField entryNameField(const ManifestEntry& e) {
    if (latin1Name(e.field) == e.name) {
        return e.field;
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
    return "entry " + std::to_string(position) + " \"" + e.name + "\"";
}

std::vector<PaletteRgb> manifestPalettes(const Manifest& m) {
    if (m.palettes.size() > kMaxPalettes) {
        throw PackError("the manifest has " + std::to_string(m.palettes.size()) +
                        " palettes; an archive holds at most 255");
    }
    const Bytes head = archiveHead(m);
    return decodePalettes(Image{head.data(), static_cast<int64_t>(head.size())}, kPaletteBlockPos,
                          static_cast<int>(m.palettes.size()));
}

std::vector<PackImage> originalImages(const Image& base, const std::vector<int>& indices) {
    Walked original;
    try {
        original = walkWhole(base);
    } catch (const MalformedArchive& e) {
        throw PackError("the original archive breaks a limit: " + describe(e) + " (byte " +
                        std::to_string(e.pos) + ")");
    }
    std::vector<PackImage> out;
    out.reserve(indices.size());
    DecodeScratch scratch;
    for (const int index : indices) {
        if (index < 0 || static_cast<size_t>(index) >= original.entries.size()) {
            throw PackError("entry " + std::to_string(index) +
                            " was left out of the unpack, and the original has no such entry (it "
                            "has " +
                            std::to_string(original.entries.size()) + ")");
        }
        out.push_back(decodeImages(base, original.entries[static_cast<size_t>(index)], scratch));
    }
    return out;
}

std::vector<uint8_t> packArchive(const Manifest& m, const std::vector<PackImage>& images,
                                 const Image* base) {
    if (m.palettes.size() > kMaxPalettes) {
        throw PackError("the manifest has " + std::to_string(m.palettes.size()) +
                        " palettes; an archive holds at most 255");
    }
    if (m.entries.size() > kMaxEntries) {
        throw PackError("the manifest has " + std::to_string(m.entries.size()) +
                        " entries; an archive holds at most 65535");
    }
    if (images.size() != m.entries.size()) {
        throw PackError("there are " + std::to_string(images.size()) + " images for " +
                        std::to_string(m.entries.size()) + " entries");
    }
    std::vector<Plan> plans(m.entries.size());
    std::vector<std::string> labels(m.entries.size());
    for (size_t i = 0; i < m.entries.size(); ++i) {
        labels[i] = entryLabel(m.entries[i], i);
        checkEntry(m.entries[i], images[i], m, labels[i], plans[i]);
    }

    Walked original;
    if (base != nullptr) {
        try {
            original = walkWhole(*base);
        } catch (const MalformedArchive& e) {
            throw PackError("the original archive breaks a limit: " + describe(e) + " (byte " +
                            std::to_string(e.pos) + ")");
        }
        DecodeScratch scratch;
        for (size_t i = 0; i < m.entries.size(); ++i) {
            const ManifestEntry& me = m.entries[i];
            if (me.index < 0 || static_cast<size_t>(me.index) >= original.entries.size()) {
                continue;
            }
            const EntryRecord& e = original.entries[static_cast<size_t>(me.index)];
            if (sameFields(*base, e, me, plans[i].field, images[i]) &&
                sameImages(decodeImages(*base, e, scratch), images[i], me.rle)) {
                plans[i].kept = &e;
            }
        }
    }

    const Bytes head = archiveHead(m);
    for (size_t i = 0; i < plans.size(); ++i) {
        encodePlan(m.entries[i], images[i], labels[i], base, plans[i]);
    }
    // Whatever the packed archive does not read back as it should is written
    // again, one entry at a time (a record written anew can change what a
    // later one reads): a kept record anew, a bitmap with pal right after its
    // rows. Each round writes one entry in a form it keeps, so the rounds end.
    for (;;) {
        int64_t length = static_cast<int64_t>(head.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            length += static_cast<int64_t>(plans[i].bytes.size());
            if (length >= kPositionLimit) {
                throw PackError(labels[i] + ": the archive reaches byte " + std::to_string(length) +
                                " by its end; positions must stay below 2^31");
            }
        }
        length += static_cast<int64_t>(m.trailer.size());
        if (length >= kPositionLimit) {
            throw PackError("the bytes after the last entry take the archive to " +
                            std::to_string(length) + " bytes; positions must stay below 2^31");
        }
        Bytes archive;
        archive.reserve(static_cast<size_t>(length));
        archive = head;
        for (const Plan& p : plans) {
            archive.insert(archive.end(), p.bytes.begin(), p.bytes.end());
        }
        archive.insert(archive.end(), m.trailer.begin(), m.trailer.end());

        const std::optional<size_t> bad = firstMismatch(archive, m, images);
        if (!bad) {
            return archive;
        }
        Plan& p = plans[*bad];
        const ManifestEntry& me = m.entries[*bad];
        const PackImage& im = images[*bad];
        if (p.kept != nullptr) {
            p.kept = nullptr;
        } else if (!me.rle && !p.canonicalSize) {
            const int64_t rows = (im.width + kBitmapRowGap) * im.height;
            if (rows > kMaxSize) {
                throw PackError(rowsTooLong(labels[*bad], im.width, im.height));
            }
            p.canonicalSize = true;
            p.bitmapSize = static_cast<uint32_t>(rows);
        } else {
            throw PackError(labels[*bad] + ": its packed record does not read back as its "
                                           "images (a fault of this tool)");
        }
        encodePlan(me, im, labels[*bad], base, p);
    }
}

} // namespace s2b
