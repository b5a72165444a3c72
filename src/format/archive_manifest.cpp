/*
 * Copies out of the loaded image the bytes that the decoded pictures do not carry: gaps, unread
 * bytes, palettes, counts and tails. The archive-level part recomputes the positions of the fixed
 * fields from the palette count and clips what it copies to the file's end, so a cut archive
 * yields what is left of it. The entry-level part takes its positions from a record the walk has
 * already measured, and so must run after it. Neither part copies pixel data or RLE row starts.
 */
#include "archive_manifest.hpp"

#include "text.hpp"

#include <algorithm>
#include <optional>

namespace s2b {

bool hasImage(const EntryRecord& e) {
    return e.head.width > 0 && e.head.height > 0;
}

namespace {

// The bytes of [pos, pos + len) that the image holds (all of them, except
// in the fields of an archive that breaks off).
ManifestBytes bytesOf(const ArchiveView& img, int64_t pos, int64_t len) {
    // Tested first because bytesAt throws on a range past the end. In a file of 402 bytes, the
    // 3-byte gap at 401 comes back as 1 byte.
    if (pos >= img.size || len <= 0) {
        return {};
    }
    const int64_t n = std::min(len, img.size - pos);
    const uint8_t* p = bytesAt(img, pos, n);
    return ManifestBytes(p, p + n);
}

std::optional<std::string> fileOrNull(const std::string& name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

} // namespace

ManifestEntry manifestEntryOf(const ArchiveView& img, const EntryRecord& e,
                              const EntryFiles& files) {
    ManifestEntry m;
    m.index = e.index;
    m.rle = e.kind == EntryKind::Rle;
    m.name = latin1Name(e.name);
    m.field = e.name;
    m.width = e.head.width;
    m.height = e.head.height;
    m.palette = e.pal;
    m.leftOut = files.leftOut;
    // An entry without pixels gets no file names, even if the caller passes some; its gaps are
    // still kept below.
    if (hasImage(e)) {
        m.picture = fileOrNull(files.picture);
        m.mask = fileOrNull(files.mask);
        m.rgba = fileOrNull(files.rgba);
    }
    m.sizeGap = bytesOf(img, e.record + kSizeGapOffset, kSizeGapSize);
    m.heightGap = bytesOf(img, e.record + kHeightGapOffset, kHeightGapSize);
    m.widthGap = bytesOf(img, e.record + kWidthGapOffset, kWidthGapSize);
    if (m.rle) {
        m.dataGap = bytesOf(img, e.data + e.head.size, kRleDataGap);
        const int64_t table = rleOffsetTablePos(e.data, e.head);
        m.offsetGaps.reserve(static_cast<size_t>(e.head.height));
        for (int64_t j = 0; j < e.head.height; ++j) {
            m.offsetGaps.push_back(
                static_cast<uint8_t>(readU8(img, table + kOffsetSlotSize * j + kOffsetSlotGap)));
        }
        m.tail = bytesOf(img, rlePalPos(e.data, e.head) + kPalFieldSize, kRleRecordTail);
    } else {
        // For a bitmap, size only places the pal field, so it cannot be worked out from width and
        // height.
        m.size = static_cast<uint32_t>(e.head.size);
        const int64_t stride = bitmapRowStride(e.head);
        m.rowGaps.reserve(static_cast<size_t>(kBitmapRowGap * e.head.height));
        for (int64_t j = 0; j < e.head.height; ++j) {
            // With width 5 the stride is 7: the gaps lie at data + 5, data + 12 and so on, and the
            // tail follows the last gap.
            const ManifestBytes gap =
                bytesOf(img, e.data + stride * j + e.head.width, kBitmapRowGap);
            m.rowGaps.insert(m.rowGaps.end(), gap.begin(), gap.end());
        }
        m.tail = bytesOf(img, e.data + stride * e.head.height, kBitmapTail);
    }
    return m;
}

Manifest archiveManifest(const ArchiveView& img, const std::vector<EntryRecord>& entries,
                         bool headRead) {
    Manifest m;
    m.size = static_cast<uint64_t>(img.size);
    m.head = bytesOf(img, 0, kFileHeadSize);
    m.paletteCountGap = bytesOf(img, kPalCountGapPos, kPalCountGapSize);
    const int nbrOfPal = img.size > kPalCountPos ? readU8(img, kPalCountPos) : 0;
    for (int k = 0; k < nbrOfPal; ++k) {
        const int64_t at = kPaletteBlockPos + kPaletteRecordSize * k;
        // A palette that is cut short is dropped whole, and no later one can fit.
        if (at + kPaletteRecordSize > img.size) {
            break;
        }
        ManifestPalette p;
        for (int i = 0; i < kColoursPerPalette; ++i) {
            p.colours[static_cast<size_t>(i)] =
                static_cast<uint16_t>(readU16(img, at + kColourSize * i));
        }
        p.gap = bytesOf(img, at + kPalGapOffset, kPalGapSize);
        m.palettes.push_back(std::move(p));
    }
    // Counts the declared palettes, not those kept: after a cut palette block this lies past the
    // end, so no entry count is read from palette bytes.
    const int64_t countPos = kPaletteBlockPos + kPaletteRecordSize * nbrOfPal;
    if (countPos + kImgCountGapOffset <= img.size) {
        m.entriesDeclared = readU16(img, countPos);
    }
    m.entryCountGap = bytesOf(img, countPos + kImgCountGapOffset, kImgCountGapSize);
    if (headRead) {
        // When the walk stopped early, the trailer starts at the name field of the entry that
        // failed. A start at or past the end gives an empty trailer.
        const int64_t after = entries.empty() ? countPos + kImgCountFieldSize : entries.back().next;
        m.trailer = bytesOf(img, after, img.size - after);
    }
    return m;
}

} // namespace s2b
