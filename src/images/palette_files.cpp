/*
 * Writes a palette as a GIMP palette, a JASC palette, an Adobe colour table or a PNG swatch, and
 * reads the same four back. paletteFile and readPaletteFile pick the routine for the format.
 * Reading first passes the size through paletteSizeError, whose limits the readers rely on; the
 * two text formats then go through Lines and colourLines, while the table and the swatch are taken
 * from their bytes or pixels. A reader reports trouble in the error of its result, and the colours
 * beside an error may be only partly filled.
 */
#include "palette_files.hpp"

#include "png.hpp"
#include "png_read.hpp"

#include <cstdio>
#include <cstring>

namespace s2b {

namespace {

constexpr size_t kColours = kColoursPerPalette;
constexpr size_t kActSize = 3 * kColours;        // R G B a colour
constexpr size_t kActCountedSize = kActSize + 4; // then the count and a transparent index
constexpr int kSwatchLevel = 9;                  // the swatch is tiny: deflate hardest
constexpr int kGplColumns = 16;
constexpr const char* kGplMagic = "GIMP Palette";
constexpr const char* kJascMagic = "JASC-PAL";
constexpr const char* kJascVersion = "0100";
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Writing ---------------------------------------------------------------------

void append(std::vector<uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Pads to three places with spaces so that the columns line up: 7 becomes two spaces and a 7.
std::string number3(int v) {
    char s[8];
    std::snprintf(s, sizeof s, "%3d", v);
    return s;
}

// The text after the tab on each colour line is its name, here the index; colourOfLine ignores it
// on reading, since it takes only three words.
std::vector<uint8_t> gplFile(const PaletteColours& colours, const std::string& name) {
    std::vector<uint8_t> out;
    append(out, std::string(kGplMagic) + "\nName: " + name +
                    "\nColumns: " + std::to_string(kGplColumns) + "\n#\n");
    for (size_t c = 0; c < kColours; ++c) {
        const Rgb8& k = colours[c];
        append(out, number3(k.red) + " " + number3(k.green) + " " + number3(k.blue) + "\tIndex " +
                        std::to_string(c) + "\n");
    }
    return out;
}

std::vector<uint8_t> jascFile(const PaletteColours& colours) {
    std::vector<uint8_t> out;
    // Three header lines, the signature, the version and the count, which readJasc expects in this
    // order.
    append(out, std::string(kJascMagic) + "\r\n" + kJascVersion + "\r\n" +
                    std::to_string(kColours) + "\r\n");
    for (const Rgb8& k : colours) {
        append(out, std::to_string(k.red) + " " + std::to_string(k.green) + " " +
                        std::to_string(k.blue) + "\r\n");
    }
    return out;
}

// Writes the short form, without the count and transparent index, so the file is exactly kActSize
// bytes.
std::vector<uint8_t> actFile(const PaletteColours& colours) {
    std::vector<uint8_t> out;
    out.reserve(kActSize);
    for (const Rgb8& k : colours) {
        out.insert(out.end(), {k.red, k.green, k.blue});
    }
    return out;
}

std::vector<uint8_t> swatchFile(const PaletteColours& colours) {
    std::vector<uint8_t> indices(size_t{kSwatchSide} * kSwatchSide);
    for (uint32_t y = 0; y < kSwatchSide; ++y) {
        for (uint32_t x = 0; x < kSwatchSide; ++x) {
            // Integer division finds the cell's row and column, and cells are numbered along each
            // row from the top left. readSwatch numbers them the same way, so the two must change
            // together.
            indices[size_t{y} * kSwatchSide + x] =
                static_cast<uint8_t>(y / kSwatchCellSize * kSwatchCells + x / kSwatchCellSize);
        }
    }
    PngFile png = encodeIndexedPng(kSwatchSide, kSwatchSide, indices, colours, kSwatchLevel);
    // The bytes are a member of a local, which a plain return would copy.
    return std::move(png.bytes);
}

// Reading text ----------------------------------------------------------------

// The file's lines one at a time, without their CR LF, LF or CR; a UTF-8
// byte order mark dropped. Only the line being read is held.
class Lines {
  public:
    Lines(const uint8_t* data, size_t size)
        : at_(reinterpret_cast<const char*>(data)), end_(at_ + size) {
        // The size is tested first, so that a file shorter than the mark is not read past its end.
        if (size >= 3 && std::memcmp(at_, kUtf8Bom, 3) == 0) {
            at_ += 3;
        }
    }

    // The next line; false past the last. A last line without its end
    // counts when it holds anything.
    bool next(std::string& line) {
        // A repeated line leaves number_ alone, so errors still name the right line.
        if (again_) {
            again_ = false;
            line = last_;
            return true;
        }
        // A line end that closes the file leaves nothing after it, so no empty last line is
        // reported.
        if (at_ == end_) {
            return false;
        }
        const char* e = at_;
        while (e != end_ && *e != '\r' && *e != '\n') {
            ++e;
        }
        last_.assign(at_, e);
        at_ = e;
        if (at_ != end_) {
            // CR LF is stepped over as one line end; taken as two, it would add an empty line
            // after each line and put the numbers out.
            at_ += *at_ == '\r' && at_ + 1 != end_ && at_[1] == '\n' ? 2 : 1;
        }
        ++number_;
        line = last_;
        return true;
    }

    // The line just read comes again from next().
    void unread() { again_ = true; }

    // The number of the line last read, from 1.
    size_t number() const { return number_; }

  private:
    const char* at_;
    const char* end_;
    // Kept apart from the caller's string, so that unread() works even if the caller has changed
    // its copy.
    std::string last_;
    size_t number_ = 0;
    // One flag holds one line: a second unread() before next() changes nothing.
    bool again_ = false;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The line's first `most` words, split at blanks.
std::vector<std::string> wordsOf(const std::string& line, size_t most) {
    std::vector<std::string> words;
    size_t i = 0;
    // Stopping at most leaves the rest of the line unsplit, so a colour's name can hold any number
    // of words.
    while (words.size() < most) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        // Reached after trailing blanks or on a blank line; without it an empty word would be
        // added.
        if (i == line.size()) {
            break;
        }
        const size_t b = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        words.push_back(line.substr(b, i - b));
    }
    return words;
}

// The value of a word of decimal digits, or -1.
int numberOf(const std::string& w) {
    // Nine digits are at most 999999999, which fits a 32-bit int, so stoi cannot throw here.
    if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(w);
}

std::string trimmed(const std::string& line) {
    const size_t b = line.find_first_not_of(" \t");
    const size_t e = line.find_last_not_of(" \t");
    // A line of blanks alone has no first character to keep, and gives an empty string.
    return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
}

std::string lineText(size_t number) {
    return "line " + std::to_string(number) + ": ";
}

// One wording for every wrong count: 1 gives "1 colour; a palette has 256". Callers put their own
// words in front.
std::string countText(size_t n) {
    return std::to_string(n) + (n == 1 ? " colour" : " colours") + "; a palette has " +
           std::to_string(kColours);
}

// A line as a colour, its first three words the red, green and blue; sets
// error when they are not.
bool colourOfLine(const std::string& line, size_t number, Rgb8& out, std::string& error) {
    const std::vector<std::string> words = wordsOf(line, 3);
    // Components without a word stay -1, so a line of one or two words fails the same test as one
    // with a word that is not a number.
    int v[3] = {-1, -1, -1};
    for (size_t k = 0; k < words.size(); ++k) {
        v[k] = numberOf(words[k]);
    }
    if (v[0] < 0 || v[1] < 0 || v[2] < 0) {
        error = lineText(number) + "not a colour (red, green and blue, each 0-255)";
        return false;
    }
    for (const int component : v) {
        // Separate from the test above so that the message can name the value: "300 0 0" is well
        // formed but out of range.
        if (component > 255) {
            error =
                lineText(number) + std::to_string(component) + " is not a colour component 0-255";
            return false;
        }
    }
    out = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
    return true;
}

// The colour lines to the end, blank lines skipped, and comments (from
// '#') too when `comments`.
PaletteRead colourLines(Lines& lines, bool comments) {
    PaletteRead r;
    size_t n = 0;
    std::string raw;
    while (lines.next(raw)) {
        const std::string line = trimmed(raw);
        if (line.empty() || (comments && line[0] == '#')) {
            continue;
        }
        // Tested before the line is read as a colour, which keeps colours[n] inside the palette.
        // Blank lines, and comments where allowed, were skipped above, so they may still follow
        // the last colour.
        if (n == kColours) {
            r.error = lineText(lines.number()) + "more than " + countText(kColours);
            return r;
        }
        if (!colourOfLine(line, lines.number(), r.colours[n], r.error)) {
            return r;
        }
        ++n;
    }
    // More were refused in the loop, so here n can only be too small.
    if (n != kColours) {
        r.error = "holds " + countText(n);
    }
    return r;
}

PaletteRead readGpl(const uint8_t* data, size_t size) {
    Lines lines(data, size);
    std::string line;
    PaletteRead r;
    if (!lines.next(line) || trimmed(line) != kGplMagic) {
        r.error = std::string("line 1: not \"") + kGplMagic + "\"";
        return r;
    }
    // Header lines ("Name: ...", "Columns: 16", "Channels: RGBA") stand
    // before the first colour.
    while (lines.next(line)) {
        const std::vector<std::string> words = wordsOf(line, 1);
        // A header line is known by its first word ending in a colon. The first blank line,
        // comment or other line ends the header, and is put back because it may be the first
        // colour. The empty test must come first, as the others look into words[0].
        if (words.empty() || words[0][0] == '#' || words[0].back() != ':') {
            lines.unread();
            break;
        }
    }
    // The "#" line that gplFile writes after its header is skipped here as a comment.
    return colourLines(lines, true);
}

PaletteRead readJasc(const uint8_t* data, size_t size) {
    Lines lines(data, size);
    std::string line;
    PaletteRead r;
    if (!lines.next(line) || trimmed(line) != kJascMagic) {
        r.error = std::string("line 1: not \"") + kJascMagic + "\"";
        return r;
    }
    const int count = lines.next(line) && lines.next(line) ? numberOf(trimmed(line)) : -1;
    if (count < 0) {
        r.error = "line 3: no colour count";
    } else if (count != static_cast<int>(kColours)) {
        r.error = "line 3: a count of " + countText(static_cast<size_t>(count));
    } else {
        // This format is read without comments, so a line starting with '#' is refused as not a
        // colour.
        return colourLines(lines, false);
    }
    return r;
}

// Needs size to be kActSize or kActCountedSize, which readPaletteFile has checked through
// paletteSizeError; the reads below are not bounded otherwise.
PaletteRead readAct(const uint8_t* data, size_t size) {
    PaletteRead r;
    if (size == kActCountedSize) {
        // The count is stored high byte first: 01 00 is 256. The transparent index in the last two
        // bytes is not read.
        const size_t count = size_t{data[kActSize]} << 8 | data[kActSize + 1];
        if (count != kColours) {
            r.error = "a count of " + countText(count);
            return r;
        }
    }
    for (size_t c = 0; c < kColours; ++c) {
        r.colours[c] = {data[3 * c], data[3 * c + 1], data[3 * c + 2]};
    }
    return r;
}

// Reading the swatch ------------------------------------------------------------

std::string pixelText(uint32_t x, uint32_t y) {
    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// Goes over every pixel, not one per cell, so a swatch that was scaled, smoothed or painted across
// a cell border is refused and not read as slightly wrong colours.
PaletteRead readSwatch(const uint8_t* data, size_t size) {
    PaletteRead r;
    const PngImage img = decodePng(data, size, kSwatchSide);
    const std::string side = std::to_string(kSwatchSide);
    // Looked at before ok(), so that an image whose size is known is refused for its size even
    // when it also carries an error.
    if (img.width != 0 && (img.width != kSwatchSide || img.height != kSwatchSide)) {
        r.error = std::to_string(img.width) + " x " + std::to_string(img.height) +
                  " pixels; a swatch is " + side + " x " + side;
        return r;
    }
    if (!img.ok()) {
        r.error = img.error;
        return r;
    }
    for (uint32_t y = 0; y < kSwatchSide; ++y) {
        for (uint32_t x = 0; x < kSwatchSide; ++x) {
            const size_t i = size_t{y} * kSwatchSide + x;
            Rgb8 colour;
            // Stays 255 for an indexed image, where only the palette's colour is taken.
            uint8_t alpha = 255;
            if (img.indexed) {
                // Pixel values are checked against the palette the file really has, which may be
                // shorter than 256 colours.
                if (img.pixels[i] >= img.palette.size()) {
                    r.error = pixelText(x, y) + " has index " + std::to_string(img.pixels[i]) +
                              ", past the " + std::to_string(img.palette.size()) +
                              " colours of its palette";
                    return r;
                }
                colour = img.palette[img.pixels[i]];
            } else {
                const uint8_t* p = &img.pixels[4 * i];
                colour = {p[0], p[1], p[2]};
                alpha = p[3];
            }
            const uint32_t cx = x / kSwatchCellSize;
            const uint32_t cy = y / kSwatchCellSize;
            const size_t cell = size_t{cy} * kSwatchCells + cx;
            const std::string cellText = "cell " + std::to_string(cell) + " (column " +
                                         std::to_string(cx) + ", row " + std::to_string(cy) + ")";
            const uint32_t x0 = cx * kSwatchCellSize;
            const uint32_t y0 = cy * kSwatchCellSize;
            if (alpha != 255) {
                r.error = cellText + ": " + pixelText(x, y) + " has alpha " +
                          std::to_string(alpha) + "; a swatch is opaque";
                return r;
            }
            // Pixels are visited by rows from the top left, so a cell's corner comes before its
            // other pixels: it sets the colour, and the rest must equal it exactly.
            if (x == x0 && y == y0) {
                r.colours[cell] = colour;
            } else if (colour != r.colours[cell]) {
                r.error = cellText + " is not one colour: " + pixelText(x0, y0) + " is " +
                          colourText(r.colours[cell]) + ", " + pixelText(x, y) + " " +
                          colourText(colour);
                return r;
            }
        }
    }
    return r;
}

} // namespace

const char* paletteFormatName(PaletteFormat f) {
    switch (f) {
    case PaletteFormat::Gpl:
        return "gpl";
    case PaletteFormat::Pal:
        return "pal";
    case PaletteFormat::Act:
        return "act";
    case PaletteFormat::Png:
        return "png";
    }
    return "";
}

// Names are matched exactly, so "GPL" is not found. Taking them from paletteFormatName keeps the
// two directions in step, for the formats that kPaletteFormats lists.
std::optional<PaletteFormat> paletteFormatOf(const std::string& name) {
    for (const PaletteFormat f : kPaletteFormats) {
        if (name == paletteFormatName(f)) {
            return f;
        }
    }
    return std::nullopt;
}

PaletteColours paletteColours(const PaletteRgb& rgb) {
    PaletteColours out;
    for (size_t c = 0; c < kColours; ++c) {
        // The source holds all reds, then all greens, then all blues: with 256 colours, colour 5
        // is made of bytes 5, 261 and 517.
        out[c] = {rgb[c], rgb[kColours + c], rgb[2 * kColours + c]};
    }
    return out;
}

// Only the GIMP format stores the name; the others ignore it.
std::vector<uint8_t> paletteFile(PaletteFormat format, const PaletteColours& colours,
                                 const std::string& name) {
    switch (format) {
    case PaletteFormat::Gpl:
        return gplFile(colours, name);
    case PaletteFormat::Pal:
        return jascFile(colours);
    case PaletteFormat::Act:
        return actFile(colours);
    case PaletteFormat::Png:
        return swatchFile(colours);
    }
    return {};
}

// Returns an empty string for a size that can be read. It needs only the size, so a caller can
// refuse a file before loading it.
std::string paletteSizeError(PaletteFormat format, uint64_t size) {
    const std::string bytes = std::to_string(size) + " bytes";
    switch (format) {
    case PaletteFormat::Gpl:
    case PaletteFormat::Pal:
        return size > kPaletteTextLimit
                   ? bytes + "; a palette of 256 colours takes a few kilobytes, and a file over " +
                         std::to_string(kPaletteTextLimit) + " bytes is not read"
                   : "";
    case PaletteFormat::Act:
        // With 256 colours these are 768 and 772 bytes, and any other length is refused.
        return size != kActSize && size != kActCountedSize
                   ? bytes + "; an Adobe colour table has " + std::to_string(kActSize) + " (or " +
                         std::to_string(kActCountedSize) + " with its colour count)"
                   : "";
    case PaletteFormat::Png:
        return size > kSwatchFileLimit ? bytes + "; a swatch of " + std::to_string(kSwatchSide) +
                                             " x " + std::to_string(kSwatchSide) +
                                             " pixels takes tens of kilobytes, and a file over " +
                                             std::to_string(kSwatchFileLimit) + " bytes is not read"
                                       : "";
    }
    return "";
}

PaletteRead readPaletteFile(PaletteFormat format, const uint8_t* data, size_t size) {
    PaletteRead refused;
    // Must stay ahead of the switch: readAct indexes the data on the strength of this check.
    refused.error = paletteSizeError(format, size);
    if (!refused.ok()) {
        return refused;
    }
    switch (format) {
    case PaletteFormat::Gpl:
        return readGpl(data, size);
    case PaletteFormat::Pal:
        return readJasc(data, size);
    case PaletteFormat::Act:
        return readAct(data, size);
    case PaletteFormat::Png:
        return readSwatch(data, size);
    }
    return {};
}

std::string colourText(const Rgb8& c) {
    // Exactly '#', six digits and the terminator. The whole text for 255, 128, 0 is "(255, 128, 0)
    // #ff8000".
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.red, c.green, c.blue);
    return "(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " +
           std::to_string(c.blue) + ") " + hex;
}

} // namespace s2b
