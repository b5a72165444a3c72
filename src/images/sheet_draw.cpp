/*
 * Finds the visible box of an image and draws such a box onto a page, scaled, extruded and
 * optionally turned a quarter. OpaqueBoxSink gathers the box from mask rows; FrameSink converts
 * the boxed part of each decoded row to RGBA and copies its pixels to their drawn places. Drawing
 * is limited to a band of page rows, from to_.first up to but not including to_.end. ResumeRows
 * keeps some rows from below a band, so that a later decode can be given one to resume from.
 */
#include "sheet_draw.hpp"

#include "rgba.hpp"

#include <algorithm>
#include <cstring>

namespace s2b {

Planes OpaqueBoxSink::begin(const ImageInfo& info) {
    width_ = static_cast<uint32_t>(std::max(0, info.width));
    const uint32_t height = static_cast<uint32_t>(std::max(0, info.height));
    if (info.kind == EntryKind::Bitmap) {
        left_ = top_ = 0;
        right_ = width_;
        bottom_ = height;
        return {};
    }
    // The box starts inside out, so the first visible row sets all four sides through min and max;
    // if no row is visible it stays so, and box() returns an empty one.
    left_ = width_;
    top_ = height;
    right_ = bottom_ = 0;
    return {false, true};
}

Row OpaqueBoxSink::putRow(int32_t j, Row row) {
    if (row.msk == nullptr) {
        return row;
    }
    const uint8_t* msk = row.msk;
    const uint8_t* end = msk + width_;
    const uint8_t* first = std::find_if(msk, end, [](uint8_t m) { return m != kMaskTransparent; });
    if (first == end) {
        return row;
    }
    const uint8_t* last = end;
    // Needs no bound of its own: the visible pixel at first stops it.
    while (*(last - 1) == kMaskTransparent) {
        --last;
    }
    const uint32_t y = static_cast<uint32_t>(j);
    left_ = std::min(left_, static_cast<uint32_t>(first - msk));
    right_ = std::max(right_, static_cast<uint32_t>(last - msk));
    top_ = std::min(top_, y);
    bottom_ = std::max(bottom_, y + 1);
    return row;
}

PixelBox OpaqueBoxSink::box() const {
    if (right_ <= left_ || bottom_ <= top_) {
        return {};
    }
    return {left_, top_, right_ - left_, bottom_ - top_};
}

uint32_t drawnSide(uint32_t boxSide, const FrameLook& look) {
    return boxSide * look.scale + 2 * look.extrude;
}

uint32_t pageRowsOf(const PixelBox& box, const FrameLook& look) {
    return drawnSide(look.rotated ? box.width : box.height, look);
}

// With extrude 1, scale 2 and three box rows the drawn side is 8: row 0 takes drawn rows 0 to 2,
// row 1 takes 3 and 4, row 2 takes 5 to 7. The outer rows absorb the extrusion, so the ranges meet
// without a gap.
uint32_t FrameSink::firstDrawnRow(uint32_t r) const {
    return r == 0 ? 0 : look_.extrude + r * look_.scale;
}

uint32_t FrameSink::endDrawnRow(uint32_t r) const {
    return r + 1 == box_.height ? drawnSide(box_.height, look_)
                                : look_.extrude + (r + 1) * look_.scale;
}

// The inverse of those ranges: in the same example drawn row 4 gives (4 - 1) / 2 = 1, and 7 gives
// 3, held to 2.
uint32_t FrameSink::boxRowOf(uint32_t v) const {
    if (v < look_.extrude) {
        return 0;
    }
    return std::min(box_.height - 1, (v - look_.extrude) / look_.scale);
}

Planes ResumeRows::resumeBelow(int32_t j, Planes planes) const {
    // upper_bound passes over j itself, so the row found lies strictly below it. The pointers lead
    // into rows_, which must outlive their use.
    const auto kept = rows_.upper_bound(j);
    if (kept != rows_.end()) {
        planes.resumeRow = kept->first;
        planes.resume = {kept->second.pic.data(), kept->second.msk.data()};
    }
    return planes;
}

void ResumeRows::offer(int32_t j, const Row& row, size_t rowBytes) {
    // Keeping only multiples of kResumeRows limits the memory; a row already kept is not copied
    // again.
    if (j % kResumeRows != 0 || rows_.count(j) != 0) {
        return;
    }
    Kept& k = rows_[j];
    k.pic.assign(row.pic, row.pic + rowBytes);
    k.msk.assign(row.msk, row.msk + rowBytes);
}

Planes FrameSink::begin(const ImageInfo& info) {
    masked_ = info.kind == EntryKind::Rle;
    rowBytes_ = info.rowBytes;
    if (info.palette != nullptr) {
        palette_ = pngPalette(*info.palette);
    }
    rgba_.resize(size_t{box_.width} * 4);
    // A turned frame's every page row takes a pixel of each of its rows.
    if (look_.rotated || box_.empty()) {
        return {true, masked_, static_cast<int32_t>(box_.y)};
    }
    const uint32_t top = to_.first > to_.y ? boxRowOf(to_.first - to_.y) : 0;
    const Planes planes{true, masked_, static_cast<int32_t>(box_.y + top)};
    // A band ending at or above the frame's top would make the unsigned subtraction for bottom
    // wrap.
    if (to_.resume == nullptr || !masked_ || to_.end <= to_.y) {
        return planes;
    }
    // The lowest row the band takes.
    const uint32_t bottom = boxRowOf(to_.end - 1 - to_.y);
    return to_.resume->resumeBelow(static_cast<int32_t>(box_.y + bottom), planes);
}

Row FrameSink::putRow(int32_t j, Row row) {
    const int64_t r = int64_t{j} - box_.y;
    if (r < 0 || r >= box_.height || box_.empty()) {
        return row;
    }
    const uint32_t br = static_cast<uint32_t>(r);
    if (!look_.rotated && to_.y + firstDrawnRow(br) >= to_.end) {
        // A row of a band further down.
        if (to_.resume != nullptr && masked_) {
            to_.resume->offer(j, row, rowBytes_);
        }
        return row;
    }
    if (!look_.rotated && to_.y + endDrawnRow(br) <= to_.first) {
        return row;
    }
    putRgbaRow(row.pic + box_.x, masked_ ? row.msk + box_.x : nullptr, box_.width, palette_,
               rgba_.data());
    drawRow(br);
    return row;
}

void FrameSink::drawRow(uint32_t r) {
    uint32_t first = firstDrawnRow(r);
    uint32_t end = endDrawnRow(r);
    if (!look_.rotated) {
        first = std::max(first, to_.first > to_.y ? to_.first - to_.y : 0);
        // A band that ends above the frame gives end 0, so the loop draws nothing.
        end = std::min(end, to_.end > to_.y ? to_.end - to_.y : 0);
    }
    for (uint32_t v = first; v < end; ++v) {
        drawDrawnRow(v);
    }
}

void FrameSink::drawDrawnRow(uint32_t v) {
    const uint32_t w = drawnSide(box_.width, look_);
    const uint32_t h = drawnSide(box_.height, look_);
    // With extrude 1, scale 2 and width 3, last is 5: u = 0 gives -1, held to 0, and u = 7 gives
    // 6, held to 5, which is pixel 2. The arithmetic is signed so that the left margin can go
    // below zero before the clamp.
    const int64_t last = int64_t{box_.width} * look_.scale - 1;
    // Turned a quarter clockwise, the frame's top row is the right column
    // of its place, read downwards: drawn column u is page row y + u.
    uint32_t from = 0;
    uint32_t to = w;
    if (look_.rotated) {
        from = to_.first > to_.y ? std::min(w, to_.first - to_.y) : 0;
        to = to_.end > to_.y ? std::min(w, to_.end - to_.y) : 0;
    }
    for (uint32_t u = from; u < to; ++u) {
        // Extrusion repeats the edge pixel.
        const int64_t inside = std::clamp<int64_t>(int64_t{u} - look_.extrude, 0, last);
        const uint8_t* px = rgba_.data() + static_cast<size_t>(inside / look_.scale) * 4;
        uint8_t* at =
            look_.rotated ? pixelAt(to_.x + (h - 1 - v), to_.y + u) : pixelAt(to_.x + u, to_.y + v);
        std::memcpy(at, px, 4);
    }
}

} // namespace s2b
