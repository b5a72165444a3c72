// The PNG sink: an entry's rows gathered into whole images, top row first,
// for the PNG encoders, which take an image only whole, and for pack, which
// compares an original's entries with their images as edited.
#pragma once

#include "decode.hpp"

#include <cstdint>
#include <vector>

namespace s2b {

// One entry's images: width * height picture indices and, for an RLE entry,
// as many mask values, top row first, without the rows' surplus cells.
struct EntryImages {
    EntryKind kind = EntryKind::Bitmap;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> mask; // empty for a bitmap entry
};

// Bytes the images of a width x height entry of that kind take.
uint64_t imageBytes(EntryKind kind, uint64_t width, uint64_t height);

class EntryImageSink final : public RowSink {
  public:
    // begin() sizes the images (std::bad_alloc when they do not fit) in
    // `images`, whose old contents go and whose room is used again.
    explicit EntryImageSink(EntryImages& images) : images_(images) {}

    Planes begin(const ImageInfo& info) override;
    Row putRow(int32_t j, Row row) override;
    void end() override {}

  private:
    EntryImages& images_;
};

} // namespace s2b
