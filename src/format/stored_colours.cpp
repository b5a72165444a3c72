/*
 * Translates between RGB565 stored values and 8-bit colours in both directions. The forward
 * direction asks decodeColour; the tables behind the two inverse questions are filled by running
 * that same decoding over every field value, so they can't drift from it. storedValue looks each
 * component up in the inverse tables, while nearestStorable searches the lists of levels.
 */
#include "stored_colours.hpp"

#include "archive.hpp"

#include <array>
#include <cstdlib>

namespace s2b {

namespace {

constexpr int kRedShift = 11;
constexpr int kGreenShift = 5;
constexpr int kField5 = 32; // values of a 5-bit field
constexpr int kField6 = 64; // values of the 6-bit field

// Each field's decoded levels, and for each component value the field value
// that decodes to it (-1 where none does).
struct Levels {
    std::array<uint8_t, kField5> red{};
    std::array<uint8_t, kField6> green{};
    std::array<uint8_t, kField5> blue{};
    std::array<int, 256> redField{};
    std::array<int, 256> greenField{};
    std::array<int, 256> blueField{};
};

Levels makeLevels() {
    Levels l;
    // The fill must come before the loop, because 0 is a valid field value and can't stand for
    // "none". Red field 5 decodes to 41 and field 6 to 49, so redField[41] is 5 and redField[42]
    // stays -1.
    l.redField.fill(-1);
    l.greenField.fill(-1);
    l.blueField.fill(-1);
    for (int f = 0; f < kField6; ++f) {
        const size_t i = static_cast<size_t>(f);
        if (f < kField5) {
            l.red[i] = decodeStoredColour(static_cast<uint16_t>(f << kRedShift)).red;
            l.blue[i] = decodeStoredColour(static_cast<uint16_t>(f)).blue;
            l.redField[l.red[i]] = f;
            l.blueField[l.blue[i]] = f;
        }
        l.green[i] = decodeStoredColour(static_cast<uint16_t>(f << kGreenShift)).green;
        l.greenField[l.green[i]] = f;
    }
    return l;
}

const Levels& levels() {
    // Built on the first call and shared by later ones; C++ makes the initialisation of a local
    // static run once even when threads race to it.
    static const Levels l = makeLevels();
    return l;
}

template <size_t N> uint8_t nearest(const std::array<uint8_t, N>& levelsOf, uint8_t v) {
    uint8_t best = levelsOf[0];
    for (const uint8_t level : levelsOf) {
        // The levels ascend, so the strict comparison keeps the lower of two equally near: 45 lies
        // 4 from both 41 and 49 and gives 41.
        if (std::abs(level - v) < std::abs(best - v)) {
            best = level;
        }
    }
    return best;
}

} // namespace

Rgb8 decodeStoredColour(uint16_t v) {
    Rgb8 c;
    // The low byte goes first, then the high byte.
    decodeColour(v & 0xFF, v >> 8, c.red, c.green, c.blue);
    return c;
}

std::optional<uint16_t> storedValue(const Rgb8& c) {
    const Levels& l = levels();
    const int r = l.redField[c.red];
    const int g = l.greenField[c.green];
    const int b = l.blueField[c.blue];
    if (r < 0 || g < 0 || b < 0) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(r << kRedShift | g << kGreenShift | b);
}

Rgb8 nearestStorable(const Rgb8& c) {
    const Levels& l = levels();
    return {nearest(l.red, c.red), nearest(l.green, c.green), nearest(l.blue, c.blue)};
}

} // namespace s2b
