/*
 * Turns an archive into one small PNG, built wholly in memory before the output is written. The
 * inspection fills the entry records, those with pixels are copied out, and each is decoded,
 * scaled and drawn into a grid whose encoded bytes go to the output path. A failure at any step
 * puts a message or the inspection's status in place of the thumbnail.
 */
#include "thumbnail.hpp"

#include "canvas.hpp"
#include "command_status.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "png.hpp"
#include "rgba.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace s2b {

namespace {

// A thumbnail is small: a quick deflate level is enough.
constexpr int kThumbnailLevel = 3;

// Both sides must be positive: fitted divides by the longer one, so this filter keeps a zero from
// reaching it.
bool hasPixels(const EntryRecord& e) {
    return e.head.width > 0 && e.head.height > 0;
}

// The image scaled to fit a box x box square: shrunk, or enlarged by the
// largest whole factor that fits.
RgbaCanvas fitted(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t box) {
    const uint32_t longest = std::max(width, height);
    if (longest > box) {
        // The product is taken in 64 bits so that it cannot overflow, and a thin side is held at
        // 1: 300 x 2 in a box of 128 gives 128 x 1, not 128 x 0.
        const auto side = [&](uint32_t v) {
            return std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{v} * box / longest));
        };
        return scaledDown(rgba.data(), width, height, side(width), side(height));
    }
    // Whole division keeps pixels even: a longest side of 50 in a box of 128 is doubled to 100,
    // not stretched to 128.
    return scaledUp(rgba.data(), width, height, box / longest);
}

// The thumbnail of the entries shown.
RgbaCanvas contactSheet(const ArchiveView& img, const std::vector<EntryRecord>& shown,
                        uint32_t size) {
    const ArchiveHead head = readArchiveHead(img);
    EntryRecord e;
    DecodeScratch scratch;
    EntryImages images;
    // Each call overwrites e, scratch and images, so pictures are made one after another.
    const auto picture = [&](const EntryRecord& entry, uint32_t box) {
        readEntry(img, head, entry.namePos, entry.index, RecordUse{}, e);
        return fitted(decodeRgba(img, e, scratch, images), static_cast<uint32_t>(e.head.width),
                      static_cast<uint32_t>(e.head.height), box);
    };
    // A lone entry takes the full size, with no gap, and the canvas keeps its proportions.
    if (shown.size() == 1) {
        return picture(shown.front(), size);
    }
    const uint32_t count = static_cast<uint32_t>(shown.size());
    // For 5 entries and size 256: 3 columns, 2 rows, cells of 85 and gaps of 5, so pictures fit 75
    // x 75 on a 255 x 170 sheet.
    const uint32_t columns = static_cast<uint32_t>(std::ceil(std::sqrt(double(count))));
    const uint32_t rows = (count + columns - 1) / columns;
    const uint32_t cell = size / columns;
    const uint32_t gap = std::max<uint32_t>(1, cell / 16);
    RgbaCanvas sheet = filledCanvas(columns * cell, rows * cell, kClearPixel);
    for (uint32_t k = 0; k < count; ++k) {
        const RgbaCanvas p = picture(shown[k], cell - 2 * gap);
        drawOver(sheet, p.pixels.data(), p.width, p.height,
                 k % columns * cell + (cell - p.width) / 2,
                 k / columns * cell + (cell - p.height) / 2);
    }
    return sheet;
}

} // namespace

Status thumbnailArchive(const ThumbnailOptions& options, std::ostream& err, FileSystem& fs) {
    Inspection r;
    LoadedArchive loaded;
    if (!loadForWriting(options.archive, err, fs, r, loaded)) {
        return r.status();
    }
    uint32_t withPixels = 0;
    // Entries without pixels do not count towards kThumbnailEntries.
    inspectImage(loaded.img, r, [&withPixels](const EntryRecord& e) {
        withPixels += hasPixels(e) ? 1 : 0;
        return withPixels == kThumbnailEntries;
    });
    if (r.status() != Status::Complete) {
        sayTo(err, options.archive + ": " + errorText(r));
        return r.status();
    }
    std::vector<EntryRecord> shown;
    std::copy_if(r.entries.begin(), r.entries.end(), std::back_inserter(shown), hasPixels);
    if (shown.empty()) {
        sayTo(err, options.archive + ": no entry has pixels; no thumbnail is written");
        return Status::NothingDone;
    }
    PngFile png;
    // Covers drawing and encoding alike, as both allocate whole images.
    try {
        const RgbaCanvas sheet = contactSheet(loaded.img, shown, options.size);
        png = encodeRgbaPng(sheet.width, sheet.height, sheet.pixels, kThumbnailLevel);
    } catch (const std::bad_alloc&) {
        sayTo(err, options.archive + ": memory ran out; no thumbnail is written");
        return Status::Malformed;
    }
    if (!png.ok()) {
        sayTo(err, options.output + ": " + png.error);
        return Status::NotWritten;
    }
    if (!writeFile(fs, options.output, png.bytes.data(), png.bytes.size())) {
        sayTo(err, options.output + ": cannot be written");
        return Status::NotWritten;
    }
    return Status::Complete;
}

} // namespace s2b
