#include "decode.hpp"

#include <algorithm>
#include <cstring>

namespace s2b {

namespace {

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
void copyPixels(const ArchiveView& img, int64_t src, size_t n, uint8_t* dst) {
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

// Decodes row j into cur (a plane without a slot is not decoded); the cells
// it does not reach keep what the row before left in them, taken from prev.
void decodeRow(const ArchiveView& img, const EntryRecord& e, int32_t j, uint8_t transparentIndex,
               const RowSlots& cur, const Row& prev) {
    const size_t cells = static_cast<size_t>(e.cells);
    size_t reach = 0;
    walkRow(img, e, j, [&](RunKind kind, int64_t m, int64_t src, int64_t count) {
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

void decodeRle(const ArchiveView& img, const EntryRecord& e, uint8_t transparentIndex,
               DecodeScratch& scratch, RowSink& sink) {
    const ImageInfo info = imageInfo(e);
    const size_t cells = info.rowBytes;
    // Before the first row, pixel cells are transparent and surplus cells 0.
    scratch.startPic.assign(cells, 0);
    std::fill_n(scratch.startPic.begin(), e.head.width, transparentIndex);
    scratch.startMsk.assign(cells, kMaskTransparent);
    const bool lent = sink.lendsRows();
    if (!lent) {
        for (auto& pair : scratch.rows) {
            for (std::vector<uint8_t>& plane : pair) {
                plane.resize(cells + kRunBlock);
            }
        }
    }
    const Planes planes = sink.begin(info);
    if (planes.picture || planes.mask) {
        Row prev{scratch.startPic.data(), scratch.startMsk.data()};
        int32_t bottom = e.head.height - 1;
        if (planes.resumeRow >= 0 && planes.resumeRow < e.head.height) {
            prev = planes.resume;
            bottom = planes.resumeRow - 1;
        }
        const int32_t top = std::max(0, planes.topRow);
        for (int32_t j = bottom; j >= top; --j) {
            RowSlots cur;
            if (lent) {
                cur = sink.rowSlots();
            } else {
                auto& pair = scratch.rows[j & 1];
                cur = {pair[0].data(), pair[1].data()};
            }
            if (!planes.picture) {
                cur.pic = nullptr;
            }
            if (!planes.mask) {
                cur.msk = nullptr;
            }
            prefetchRow(img, e, j - kPrefetchRows);
            decodeRow(img, e, j, transparentIndex, cur, prev);
            prev = sink.putRow(j, Row{cur.pic, cur.msk});
        }
    }
    sink.end();
}

// Bitmap rows go to the sink straight from the archive.
void decodeBitmap(const ArchiveView& img, const EntryRecord& e, RowSink& sink) {
    const ImageInfo info = imageInfo(e);
    const Planes planes = sink.begin(info);
    if (planes.picture) {
        const int64_t stride = bitmapRowStride(e.head);
        const int32_t top = std::max(0, planes.topRow);
        const int32_t bottom = planes.resumeRow >= 0 && planes.resumeRow < e.head.height
                                   ? planes.resumeRow - 1
                                   : e.head.height - 1;
        for (int32_t j = bottom; j >= top; --j) {
            // A row of width 0 has no bytes to point at.
            const uint8_t* row =
                e.head.width > 0 ? bytesAt(img, e.data + stride * j, e.head.width) : img.data;
            sink.putRow(j, Row{row, nullptr});
        }
    }
    sink.end();
}

} // namespace

ImageInfo imageInfo(const EntryRecord& e) {
    ImageInfo info;
    info.kind = e.kind;
    info.width = e.head.width;
    info.height = e.head.height;
    info.pal = e.pal;
    info.palette = e.palette;
    if (e.kind == EntryKind::Rle) {
        info.rowBytes = static_cast<size_t>(e.cells);
    } else {
        info.rowBytes = static_cast<size_t>(e.head.width);
        info.rowsStay = true;
    }
    return info;
}

void decodeEntry(const ArchiveView& img, const EntryRecord& e, uint8_t transparentIndex,
                 DecodeScratch& scratch, RowSink& sink) {
    if (e.kind == EntryKind::Rle) {
        decodeRle(img, e, transparentIndex, scratch, sink);
    } else {
        decodeBitmap(img, e, sink);
    }
}

} // namespace s2b
