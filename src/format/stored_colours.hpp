// The colours an archive can store: those that some RGB565 value decodes
// to, exactly as the palettes are decoded. Each field's decoding is one to
// one (a 5-bit field f gives 8f + f/4, the 6-bit field g gives 4g + g/16),
// so a colour that can be stored has one stored value.
#pragma once

#include <cstdint>
#include <optional>

namespace s2b {

// A decoded colour, 8 bits a component.
struct Rgb8 {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

inline bool operator==(const Rgb8& a, const Rgb8& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator!=(const Rgb8& a, const Rgb8& b) {
    return !(a == b);
}

// The colour that the stored value v decodes to.
Rgb8 decodeStoredColour(uint16_t v);

// The stored value that decodes to exactly c, if there is one.
std::optional<uint16_t> storedValue(const Rgb8& c);

// The colour nearest to c that can be stored: each component the nearest
// level its field decodes to (the lower of two as near), which makes the
// distance in RGB space the least.
Rgb8 nearestStorable(const Rgb8& c);

} // namespace s2b
