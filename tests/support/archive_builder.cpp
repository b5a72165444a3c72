/*
 * Turns the fields of an Archive into the bytes of an archive file. build writes the palette
 * block, the image count and the entries in that order; each entry passes through entryBytes,
 * which picks the RLE or the bitmap layout by the variant's type. Each block is first laid down in
 * gap bytes and its fields are then written over them, so whatever no field covers keeps the gap
 * value. Counts and sizes set by the caller replace the derived ones even when they contradict the
 * data, which lets a test describe a malformed archive.
 */
#include "archive_builder.hpp"

#include <cstdio>

#include <algorithm>
#include <stdexcept>

namespace s2b::testing {

namespace {

// Overwrites bytes that are already there, lowest byte first: 0x1234 in two bytes gives 34 12. The
// buffer must be grown beforehand, since at() throws when the field reaches past its end, and bits
// above the field's width are dropped.
void putLe(Bytes& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
    }
}

Bytes head(uint32_t size, uint16_t height, uint16_t width, uint8_t gap) {
    Bytes h(kHeadSize, gap);
    putLe(h, kHeadSizeOffset, size, 3);
    putLe(h, kHeadHeightOffset, height, 2);
    putLe(h, kHeadWidthOffset, width, 2);
    return h;
}

// With data set, the pixel bytes and offsets are taken as they stand; otherwise both are derived
// from rows and e.offsets is ignored.
Bytes rleRecord(const RleEntry& e, uint8_t gap) {
    Bytes data;
    std::vector<uint32_t> offsets = e.offsets;
    if (e.data) {
        data = *e.data;
    } else {
        if (e.rows.size() != e.height) {
            throw std::invalid_argument("rows do not match height");
        }
        offsets.clear();
        for (const Bytes& row : e.rows) {
            // A slot holds the distance from the start of the pixel data: rows of 3, 5 and 2 bytes
            // give 0, 3 and 8.
            offsets.push_back(static_cast<uint32_t>(data.size()));
            data.insert(data.end(), row.begin(), row.end());
        }
    }
    // An explicit size changes only the head's field; the data written below keeps its real
    // length.
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(data.size()));
    Bytes r = head(size, e.height, e.width, gap);
    r.insert(r.end(), data.begin(), data.end());
    r.insert(r.end(), kRleDataGap, gap);
    for (uint32_t slot : offsets) {
        // The position is taken before the slot is appended. Only three bytes of the slot are
        // written, so any further ones stay gap.
        const size_t at = r.size();
        r.insert(r.end(), kOffsetSlotSize, gap);
        putLe(r, at, slot, 3);
    }
    const size_t palAt = r.size();
    r.insert(r.end(), kRleTail, gap);
    putLe(r, palAt, e.pal, 2);
    return r;
}

Bytes bitmapRecord(const BitmapEntry& e, uint8_t gap) {
    const size_t stride = size_t{e.width} + kBitmapRowGap;
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(stride * e.height));
    Bytes r = head(size, e.height, e.width, gap);
    for (size_t j = 0; j < e.height; ++j) {
        // pixels must hold at least width * height bytes, because these iterators are not checked.
        const auto row = e.pixels.begin() + static_cast<std::ptrdiff_t>(j * e.width);
        r.insert(r.end(), row, row + e.width);
        r.insert(r.end(), kBitmapRowGap, gap);
    }
    r.insert(r.end(), kBitmapTail, gap);
    // pal stands wherever size puts it; past the record it cannot be built.
    putLe(r, kHeadSize + size, e.pal, 2);
    return r;
}

} // namespace

uint16_t rgb565(int red5, int green6, int blue5) {
    return static_cast<uint16_t>(red5 << 11 | green6 << 5 | blue5);
}

Bytes opaque(const Bytes& pixels) {
    Bytes b(1 + pixels.size());
    b[0] = static_cast<uint8_t>(pixels.size());
    std::copy(pixels.begin(), pixels.end(), b.begin() + 1);
    return b;
}

Bytes half(const Bytes& pixels) {
    Bytes b(2 + pixels.size());
    b[0] = 0xFE;
    b[1] = static_cast<uint8_t>(pixels.size());
    std::copy(pixels.begin(), pixels.end(), b.begin() + 2);
    return b;
}

Bytes transparent(int count) {
    return {0xFF, static_cast<uint8_t>(count)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

RleEntry rleOf(const std::string& name, uint16_t width, std::vector<Bytes> rows, uint16_t pal) {
    RleEntry e;
    e.name = nameField(name);
    e.width = width;
    e.height = static_cast<uint16_t>(rows.size());
    e.pal = pal;
    e.rows = std::move(rows);
    return e;
}

BitmapEntry bitmapOf(const std::string& name, uint16_t width, uint16_t height, Bytes pixels,
                     uint16_t pal) {
    BitmapEntry e;
    e.name = nameField(name);
    e.width = width;
    e.height = height;
    e.pal = pal;
    e.pixels = std::move(pixels);
    return e;
}

Bytes fromHex(const std::string& text) {
    Bytes b;
    unsigned v = 0;
    int n = 0;
    for (size_t i = 0; i < text.size(); i += static_cast<size_t>(n)) {
        // %n gives the characters consumed, leading blanks included, and so the next step: "FF 01"
        // advances by 2, then by 3. Text that is not hex ends the loop, and the bytes read until
        // then are returned.
        if (std::sscanf(text.c_str() + i, " %2x%n", &v, &n) != 1) {
            break;
        }
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

Bytes repeat(const Bytes& part, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
        b.insert(b.end(), part.begin(), part.end());
    }
    return b;
}

Bytes encodeRow(const uint8_t* pixels, const Alpha* alpha, size_t n) {
    Bytes out;
    size_t i = 0;
    while (i < n) {
        const Alpha a = alpha[i];
        // An opaque run starts with its bare count, which must stay below the markers 0xFE and
        // 0xFF. 300 opaque pixels therefore become runs of 253 and 47, while 300 half ones become
        // 255 and 45.
        const size_t limit = a == Alpha::Opaque ? 253 : 255;
        size_t run = 1;
        while (i + run < n && run < limit && alpha[i + run] == a) {
            ++run;
        }
        if (a == Alpha::Transparent) {
            out.push_back(0xFF);
            out.push_back(static_cast<uint8_t>(run));
        } else {
            if (a == Alpha::Half) {
                out.push_back(0xFE);
            }
            out.push_back(static_cast<uint8_t>(run));
            out.insert(out.end(), pixels + i, pixels + i + run);
        }
        i += run;
    }
    return out;
}

NameField nameField(const std::string& text) {
    NameField f{};
    // A text that fills the whole field leaves no room for a closing NUL.
    std::copy_n(text.begin(), std::min(text.size(), f.size()), f.begin());
    return f;
}

Bytes entryBytes(const Entry& entry, uint8_t gap) {
    const NameField& name =
        std::visit([](const auto& e) -> const NameField& { return e.name; }, entry);
    Bytes b(name.begin(), name.end());
    const Bytes record = std::holds_alternative<RleEntry>(entry)
                             ? rleRecord(std::get<RleEntry>(entry), gap)
                             : bitmapRecord(std::get<BitmapEntry>(entry), gap);
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

Bytes build(const Archive& a) {
    Bytes out(kPaletteBlockPos, a.gap);
    out[kPalCountPos] =
        static_cast<uint8_t>(a.nbrOfPal.value_or(static_cast<int>(a.palettes.size())));
    for (const Palette& p : a.palettes) {
        const size_t at = out.size();
        // Colours take two bytes each from the record's start; the rest of the record stays gap.
        out.insert(out.end(), kPaletteRecordSize, a.gap);
        for (size_t c = 0; c < p.colours.size(); ++c) {
            putLe(out, at + 2 * c, p.colours[c], 2);
        }
    }
    const size_t countAt = out.size();
    out.insert(out.end(), kImgCountFieldSize, a.gap);
    // nbrOfImg can promise more or fewer entries than the ones that follow.
    putLe(out, countAt,
          static_cast<uint32_t>(a.nbrOfImg.value_or(static_cast<int>(a.entries.size()))), 2);
    for (const Entry& e : a.entries) {
        const Bytes b = entryBytes(e, a.gap);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.insert(out.end(), a.trailer.begin(), a.trailer.end());
    return out;
}

} // namespace s2b::testing
