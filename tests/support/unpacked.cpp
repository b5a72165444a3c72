#include "unpacked.hpp"

#include "decode.hpp"
#include "main.hpp"
#include "memory_fs.hpp"

#include <cstring>

namespace s2b::testing {

namespace {

Bytes slice(const Image& img, int64_t pos, int64_t n) {
    Bytes out;
    for (int64_t i = 0; i < n && pos + i < img.size; ++i) {
        out.push_back(img.data[pos + i]);
    }
    return out;
}

class Gather final : public RowSink {
  public:
    explicit Gather(PackImage& out) : out_(out) {}
    Planes begin(const ImageInfo& info) override {
        out_.width = info.width;
        out_.height = info.height;
        const size_t n = static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
        rle_ = info.kind == EntryKind::Rle;
        out_.picture.assign(n, 0);
        out_.mask.assign(rle_ ? n : 0, 0);
        return {true, rle_};
    }
    Row putRow(int32_t j, Row row) override {
        const size_t w = static_cast<size_t>(out_.width);
        if (w > 0) {
            std::memcpy(out_.picture.data() + w * static_cast<size_t>(j), row.pic, w);
            if (rle_) {
                std::memcpy(out_.mask.data() + w * static_cast<size_t>(j), row.msk, w);
            }
        }
        return row;
    }
    void end() override {}

  private:
    PackImage& out_;
    bool rle_ = false;
};

} // namespace

Unpacked unpackInMemory(const Bytes& archive) {
    const Image img{archive.data(), static_cast<int64_t>(archive.size())};
    Unpacked u;
    Manifest& m = u.manifest;
    m.archive = "in.arc";
    m.size = archive.size();
    const ArchiveHead head = readArchiveHead(img);
    m.head = slice(img, 0, kPalCountPos);
    m.paletteCountGap = slice(img, kPalCountPos + 1, 3);
    for (int n = 0; n < head.nbrOfPal; ++n) {
        const int64_t at = kPaletteBlockPos + kPaletteRecordSize * n;
        ManifestPalette p;
        for (int c = 0; c < kColoursPerPalette; ++c) {
            p.colours[static_cast<size_t>(c)] = static_cast<uint16_t>(readU16(img, at + 2 * c));
        }
        p.gap = slice(img, at + 2 * kColoursPerPalette, 13);
        m.palettes.push_back(std::move(p));
    }
    m.entriesDeclared = head.nbrOfImg;
    m.entryCountGap = slice(img, head.firstEntry - 2, 2);
    DecodeScratch scratch;
    int64_t pos = head.firstEntry;
    for (int i = 0; i < head.nbrOfImg; ++i) {
        EntryRecord e;
        readEntry(img, head, pos, i, RecordUse{}, e);
        ManifestEntry me;
        me.index = i;
        me.rle = e.kind == EntryKind::Rle;
        me.field = e.name;
        me.name = latin1Name(e.name);
        me.width = e.head.width;
        me.height = e.head.height;
        me.palette = e.pal;
        if (me.width > 0 && me.height > 0) {
            me.picture = std::to_string(i) + ".png";
            if (me.rle) {
                me.mask = std::to_string(i) + ".mask.png";
            }
        }
        me.sizeGap = slice(img, e.record + 3, 13);
        me.heightGap = slice(img, e.record + 18, 2);
        me.widthGap = slice(img, e.record + 22, 10);
        if (me.rle) {
            me.dataGap = slice(img, e.data + e.head.size, 16);
            const int64_t table = rleOffsetTablePos(e.data, e.head);
            for (int32_t j = 0; j < e.head.height; ++j) {
                me.offsetGaps.push_back(img.data[table + 4 * j + 3]);
            }
            me.tail = slice(img, e.palPos + 2, 2);
        } else {
            me.size = static_cast<uint32_t>(e.head.size);
            const int64_t stride = bitmapRowStride(e.head);
            for (int32_t j = 0; j < e.head.height; ++j) {
                const Bytes gap = slice(img, e.data + stride * j + e.head.width, 2);
                me.rowGaps.insert(me.rowGaps.end(), gap.begin(), gap.end());
            }
            me.tail = slice(img, e.data + stride * e.head.height, 5);
        }
        m.entries.push_back(std::move(me));
        PackImage im;
        Gather sink(im);
        decodeEntry(img, e, 0xFF, scratch, sink);
        u.images.push_back(std::move(im));
        pos = e.next;
    }
    m.trailer = pos < img.size ? slice(img, pos, img.size - pos) : Bytes{};
    return u;
}

std::map<std::string, BmpContent> sprite2bmpFiles(const Bytes& archive) {
    MemoryFileSystem fs;
    fs.files["in.arc"] = archive;
    std::map<std::string, BmpContent> out;
    if (run({"sprite2bmp", "in.arc"}, fs) != Outcome::Complete) {
        return out;
    }
    for (const auto& [path, bytes] : fs.files) {
        if (path == "in.arc") {
            continue;
        }
        BmpContent c;
        constexpr size_t kTop = 54 + 1024;
        c.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kTop));
        const uint32_t width =
            bytes[18] | bytes[19] << 8 | bytes[20] << 16 | uint32_t{bytes[21]} << 24;
        const size_t stride = (width + 3) / 4 * 4;
        for (size_t row = kTop; row + stride <= bytes.size() && stride > 0; row += stride) {
            c.pixels.insert(c.pixels.end(), bytes.begin() + static_cast<std::ptrdiff_t>(row),
                            bytes.begin() + static_cast<std::ptrdiff_t>(row + width));
        }
        out[path] = std::move(c);
    }
    return out;
}

} // namespace s2b::testing
