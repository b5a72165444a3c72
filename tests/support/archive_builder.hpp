// Builds archives from their fields, for the tests, the fuzz seeds, the
// benchmark and the sample. Every byte the converter does not read is set to
// a chosen gap byte, so a test can show that those bytes change nothing.
#pragma once

#include "archive.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace s2b::testing {

using Bytes = std::vector<uint8_t>;

// A 16-bit colour from its 5-bit red, 6-bit green and 5-bit blue fields.
uint16_t rgb565(int red5, int green6, int blue5);

struct Palette {
    std::array<uint16_t, kColoursPerPalette> colours{};
};

// Run codes.
Bytes opaque(const Bytes& pixels); // n, then n pixels (n <= 253)
Bytes half(const Bytes& pixels);   // 0xFE, n, then n pixels (n <= 255)
Bytes transparent(int count);      // 0xFF, count (count <= 255)
Bytes concat(std::initializer_list<Bytes> parts);
// Bytes from hex digit pairs, blanks between them allowed ("FF 01 02").
Bytes fromHex(const std::string& text);
// The part n times over.
Bytes repeat(const Bytes& part, int n);

enum class Alpha : uint8_t { Transparent, Half, Opaque };
// The run codes of one row: each stretch of equal alpha as few runs as fit.
Bytes encodeRow(const uint8_t* pixels, const Alpha* alpha, size_t n);

// The text padded with NUL bytes (cut at 32 bytes).
NameField nameField(const std::string& text);

struct RleEntry {
    NameField name{};
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t pal = 0;
    // Codes of each row, top row first; height must equal rows.size() unless
    // data is given.
    std::vector<Bytes> rows;
    // Raw form: the pixel data and the offset slots exactly as given.
    std::optional<Bytes> data;
    std::vector<uint32_t> offsets;
    std::optional<uint32_t> size; // the size field, if not the data length
};

// An RLE entry of the rows given (top row first), each row's codes.
RleEntry rleOf(const std::string& name, uint16_t width, std::vector<Bytes> rows, uint16_t pal = 0);

struct BitmapEntry {
    NameField name{};
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t pal = 0;
    Bytes pixels;                 // width * height, top row first
    std::optional<uint32_t> size; // default (width + 2) * height
};

// A bitmap entry of the pixels given (width * height, top row first).
BitmapEntry bitmapOf(const std::string& name, uint16_t width, uint16_t height, Bytes pixels,
                     uint16_t pal = 0);

using Entry = std::variant<RleEntry, BitmapEntry>;

struct Archive {
    std::vector<Palette> palettes;
    std::optional<int> nbrOfPal; // default palettes.size()
    std::vector<Entry> entries;
    std::optional<int> nbrOfImg; // default entries.size()
    uint8_t gap = 0;             // every unread byte
    Bytes trailer;               // after the last entry
};

Bytes build(const Archive& archive);
// One entry: name field and record.
Bytes entryBytes(const Entry& entry, uint8_t gap = 0);

} // namespace s2b::testing
