// Palette files that pixel editors load and save, made from a decoded
// palette of 256 colours and read back:
//
//   format  written                                 read back
//   gpl     GIMP palette: "GIMP Palette", Name and  after the header lines
//           Columns lines, "#", then a line         ("Key: value"), every line
//           "  R   G   B\tIndex N" a colour         of three numbers 0-255 a
//                                                   colour, in order; a fourth
//                                                   number (alpha) and a name
//                                                   after them, comments ("#")
//                                                   and blank lines ignored
//   pal     JASC palette: "JASC-PAL", "0100",       the same lines, any line
//           "256", then "R G B" a colour, CR LF     ending
//   act     Adobe colour table: 768 bytes, R G B    768 bytes, or 772 whose
//           a colour                                last 4 count 256 colours
//   png     swatch: 16 x 16 cells of 8 x 8 pixels,  each cell's one colour,
//           cell c (row c / 16, column c % 16)      indexed or not; a cell of
//           all index c, 8-bit indexed with the     two colours or one not
//           palette                                 opaque is refused
//
// Every file holds exactly 256 colours in index order, duplicates kept.
#pragma once

#include "archive.hpp"
#include "png.hpp"
#include "stored_colours.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace s2b {

enum class PaletteFormat { Gpl, Pal, Act, Png };

constexpr std::array<PaletteFormat, 4> kPaletteFormats = {PaletteFormat::Gpl, PaletteFormat::Pal,
                                                          PaletteFormat::Act, PaletteFormat::Png};

// "gpl", "pal", "act", "png": the format's name and its file extension.
const char* paletteFormatName(PaletteFormat f);

// The format of that name, if there is one.
std::optional<PaletteFormat> paletteFormatOf(const std::string& name);

using PaletteColours = PngPalette;

// The colours of a decoded palette, in index order.
PaletteColours paletteColours(const PaletteRgb& rgb);

// The swatch PNG: kSwatchCells x kSwatchCells cells of kSwatchCellSize
// pixels square.
constexpr uint32_t kSwatchCells = 16;
constexpr uint32_t kSwatchCellSize = 8;
constexpr uint32_t kSwatchSide = kSwatchCells * kSwatchCellSize;

// The file's bytes; name is the GIMP palette's Name (the others hold none).
// Empty only when the PNG encoder fails. Throws std::bad_alloc.
std::vector<uint8_t> paletteFile(PaletteFormat format, const PaletteColours& colours,
                                 const std::string& name);

// A palette file read back: its colours, or what is wrong with it (naming
// the line, the byte count or the cell).
struct PaletteRead {
    PaletteColours colours{};
    std::string error; // empty when the file was read
    bool ok() const { return error.empty(); }
};

// Reads the file line by line (holding one line at a time), or its PNG row
// by row; a file that paletteSizeError refuses is not looked at.
PaletteRead readPaletteFile(PaletteFormat format, const uint8_t* data, size_t size);

// The largest files read: a GIMP or JASC palette of 256 colours with names
// and comments takes a few kilobytes, an Adobe table 772 bytes at most, and
// a swatch tens of kilobytes with what an editor adds to it (profiles,
// text): a file past these is no palette this tool wrote or an editor saved.
constexpr uint64_t kPaletteTextLimit = uint64_t{1} << 20;
constexpr uint64_t kSwatchFileLimit = uint64_t{16} << 20;

// Why a file of that size is not read as that format, before it is read;
// empty when it may be.
std::string paletteSizeError(PaletteFormat format, uint64_t size);

// "(r, g, b) #rrggbb", for messages.
std::string colourText(const Rgb8& c);

} // namespace s2b
