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

Planes FrameSink::begin(const ImageInfo& info) {
    masked_ = info.kind == EntryKind::Rle;
    if (info.palette != nullptr) {
        palette_ = pngPalette(*info.palette);
    }
    rgba_.resize(size_t{box_.width} * 4);
    return {true, masked_};
}

Row FrameSink::putRow(int32_t j, Row row) {
    const int64_t r = int64_t{j} - box_.y;
    if (r < 0 || r >= box_.height || box_.empty()) {
        return row;
    }
    putRgbaRow(row.pic + box_.x, masked_ ? row.msk + box_.x : nullptr, box_.width, palette_,
               rgba_.data());
    drawRow(static_cast<uint32_t>(r));
    return row;
}

void FrameSink::drawRow(uint32_t r) {
    const uint32_t s = look_.scale;
    const uint32_t e = look_.extrude;
    const uint32_t first = r == 0 ? 0 : e + r * s;
    const uint32_t end = r + 1 == box_.height ? drawnSide(box_.height, look_) : e + (r + 1) * s;
    for (uint32_t v = first; v < end; ++v) {
        drawDrawnRow(v);
    }
}

void FrameSink::drawDrawnRow(uint32_t v) {
    const uint32_t w = drawnSide(box_.width, look_);
    const uint32_t h = drawnSide(box_.height, look_);
    const int64_t last = int64_t{box_.width} * look_.scale - 1;
    for (uint32_t u = 0; u < w; ++u) {
        // Extrusion repeats the edge pixel.
        const int64_t inside = std::clamp<int64_t>(int64_t{u} - look_.extrude, 0, last);
        const uint8_t* from = rgba_.data() + static_cast<size_t>(inside / look_.scale) * 4;
        // Turned a quarter clockwise, the frame's top row is the right
        // column of its place, read downwards.
        const size_t px = look_.rotated ? size_t{x_} + (h - 1 - v) : size_t{x_} + u;
        const size_t py = look_.rotated ? size_t{y_} + u : size_t{y_} + v;
        std::memcpy(page_ + py * stride_ + px * 4, from, 4);
    }
}

} // namespace s2b
