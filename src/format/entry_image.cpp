#include "entry_image.hpp"

#include <cstring>

namespace s2b {

uint64_t imageBytes(EntryKind kind, uint64_t width, uint64_t height) {
    return width * height * (kind == EntryKind::Rle ? 2 : 1);
}

Planes EntryImageSink::begin(const ImageInfo& info) {
    EntryImages& im = images_;
    im.kind = info.kind;
    im.width = static_cast<uint32_t>(info.width);
    im.height = static_cast<uint32_t>(info.height);
    const size_t pixels = size_t{im.width} * im.height;
    // The planes keep the room an earlier entry gave them. Every cell is
    // written by a row before the images are used.
    im.picture.clear();
    im.mask.clear();
    im.picture.resize(pixels);
    if (info.kind == EntryKind::Rle) {
        im.mask.resize(pixels);
    }
    return {true, info.kind == EntryKind::Rle};
}

Row EntryImageSink::putRow(int32_t j, Row row) {
    const size_t width = images_.width;
    const size_t at = static_cast<size_t>(j) * width;
    if (width > 0) {
        std::memcpy(images_.picture.data() + at, row.pic, width);
        if (row.msk != nullptr) {
            std::memcpy(images_.mask.data() + at, row.msk, width);
        }
    }
    return row;
}

} // namespace s2b
