/*
 * Decodes the palettes, name fields and record heads of an archive held in memory, and holds
 * positions below kPositionLimit. Bytes come through the header's range-checked readers, so a
 * truncated archive ends in a thrown MalformedArchive. No state is kept between calls; callers
 * pass the image and the position.
 */
#include "archive.hpp"

#include <algorithm>

namespace s2b {

void checkImageLength(uint64_t length) {
    // Equality is refused too, so the position just past the last byte stays below the limit.
    if (length >= static_cast<uint64_t>(kPositionLimit)) {
        throw MalformedArchive{kPositionLimit};
    }
}

void throwMalformed(int64_t pos) {
    throw MalformedArchive{pos};
}

int64_t advance(int64_t pos, int64_t step) {
    const int64_t next = pos + step;
    // A zero step passes; whether the position lies inside the image is left to the readers.
    if (step < 0 || next >= kPositionLimit) {
        throw MalformedArchive{pos};
    }
    return next;
}

int32_t pow(int32_t x, int32_t y) {
    int32_t result = 1;
    for (int32_t i = 0; i < y; ++i) {
        result *= x;
    }
    return result;
}

namespace {

// The 5-bit fields are widened with 8.258 and the 6-bit field with 4.063,
// truncated: the same as repeating the field's top bits below it.
constexpr double kScale5 = 8.258;
// 63 * 4.063 is 255.97, which truncates to 255; a product of 256 would wrap to 0 in scale().
constexpr double kScale6 = 4.063;

uint8_t scale(int field, double factor) {
    return static_cast<uint8_t>(static_cast<int>(field * factor));
}

void decodeColour(int b1, int b2, uint8_t& red, uint8_t& green, uint8_t& blue) {
    // bit[0..7]: first byte, most significant first; bit[8..15]: second byte.
    std::array<int, 16> bit{};
    for (int k = 1; k <= 8; ++k) {
        const int t = 256 / pow(2, k);
        bit[k - 1] = b1 >= t ? 1 : 0;
        b1 -= bit[k - 1] * t;
        bit[k + 7] = b2 >= t ? 1 : 0;
        b2 -= bit[k + 7] * t;
    }
    // Green straddles the bytes: its high three bits end the second byte, its low three start the
    // first. Bytes 1F F8 give r = 31, g = 0, b = 31, scaled to 255, 0, 255.
    const int r = 16 * bit[8] + 8 * bit[9] + 4 * bit[10] + 2 * bit[11] + bit[12];
    const int g = 32 * bit[13] + 16 * bit[14] + 8 * bit[15] + 4 * bit[0] + 2 * bit[1] + bit[2];
    const int b = 16 * bit[3] + 8 * bit[4] + 4 * bit[5] + 2 * bit[6] + bit[7];
    red = scale(r, kScale5);
    green = scale(g, kScale6);
    blue = scale(b, kScale5);
}

} // namespace

std::vector<PaletteRgb> decodePalettes(const Image& img, int64_t blockPos, int nbrOfPal) {
    std::vector<PaletteRgb> rgb(static_cast<size_t>(std::max(nbrOfPal, 0)));
    for (int n = 0; n < nbrOfPal; ++n) {
        const int64_t record = blockPos + kPaletteRecordSize * n;
        // Only the 512 colour bytes are range-checked, so a last record cut inside its 13-byte gap
        // still decodes.
        const uint8_t* colours = bytesAt(img, record, 2 * kColoursPerPalette);
        PaletteRgb& out = rgb[static_cast<size_t>(n)];
        for (int c = 0; c < kColoursPerPalette; ++c) {
            decodeColour(colours[2 * c], colours[2 * c + 1], out[c], out[kColoursPerPalette + c],
                         out[2 * kColoursPerPalette + c]);
        }
    }
    return rgb;
}

NameField readNameField(const Image& img, int64_t pos) {
    const uint8_t* p = bytesAt(img, pos, kNameFieldSize);
    NameField name;
    std::copy(p, p + kNameFieldSize, name.begin());
    return name;
}

RecordHead readHead(const Image& img, int64_t recordStart) {
    RecordHead h;
    h.size = readU24(img, recordStart + kHeadSizeOffset);
    h.height = readU16(img, recordStart + kHeadHeightOffset);
    h.width = readU16(img, recordStart + kHeadWidthOffset);
    const uint8_t* hp = bytesAt(img, recordStart + kHeadHeightOffset, 2);
    const uint8_t* wp = bytesAt(img, recordStart + kHeadWidthOffset, 2);
    h.wh_hex = {hp[0], hp[1], wp[0], wp[1]};
    return h;
}

} // namespace s2b
