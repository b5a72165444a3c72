// The manifest that `spritearc unpack` writes beside the images and
// `spritearc pack` reads back: everything of an archive that its images do
// not hold, so that the images and the manifest together rebuild it.
//
// DIR/manifest.json, version 1 (hex strings: two lower-case digits a byte):
//
//   format              "spritearc-manifest"
//   version             1
//   archive, size       the archive's path as given to unpack, its length;
//                       a path that is not UTF-8 is one code point a byte,
//                       and archive_latin1 true beside it
//   head                bytes 0..399
//   palette_count_gap   bytes 401..403
//   palettes            [{colours: 256 RGB565 values, gap: the 13-byte gap,
//                       and files, when unpack wrote the palette's files:
//                       {format: file name relative to DIR}, e.g.
//                       {"gpl": "PAL000.gpl"}}]
//   entries_declared    the entry count as stored
//   entry_count_gap     the 2 bytes after the entry count
//   entries             in archive order, each:
//     index, kind ("rle" | "bitmap"), name (the field up to its first NUL,
//     one code point a byte), field (all 32 name bytes), width, height,
//     palette (or "auto": pack picks it), picture / mask / rgba (file names relative to DIR, or
//     null), size_gap (13 bytes), height_gap (2), width_gap (10), and
//       rle:    data_gap (16), offset_gaps (the 4th byte of each offset
//               slot, row 0 first), tail (the 2 bytes after pal)
//       bitmap: size (the size field, which places pal), row_gaps (the 2
//               unread bytes of each stored row, row 0 first), tail (the 5
//               bytes after the rows)
//   trailer             every byte after the last entry
//   error               null, or {entry, position, reason} of the break
//   selection           null, or what a partial unpack took: {select: the
//                       name globs, kind: "rle" | "bitmap" | null, index:
//                       the index ranges ("3", "3-7", "10-")}; every entry
//                       is listed, those it left out with left_out: true
//                       (after rgba) and no files
//   unwritten           only where unpack could not write some of the files
//                       the manifest names: their names (pack refuses such
//                       a manifest, as what is on disk is not what it says)
#pragma once

#include "text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace s2b {

// The manifest's file name in a directory that unpack made.
constexpr const char* kManifestName = "manifest.json";

using ManifestBytes = std::vector<uint8_t>;

constexpr int kManifestVersion = 1;
constexpr const char* kManifestFormat = "spritearc-manifest";
// An entry's palette that pack picks: the one its picture fits best.
constexpr const char* kAutoPalette = "auto";

// A palette's files: (format, file name), in the order written.
using ManifestPaletteFiles = std::vector<std::pair<std::string, std::string>>;

struct ManifestPalette {
    std::array<uint16_t, 256> colours{};
    ManifestBytes gap;          // 13 bytes
    ManifestPaletteFiles files; // none unless unpack wrote them
};

// Of an entry, only kind, name and palette are required (and the images
// its pixels need): a new entry has no index, its field is its name, its
// width and height are its images', and each kept byte string is empty
// (00 bytes).
struct ManifestEntry {
    std::optional<int> index; // in the original archive
    bool rle = false;
    std::string name; // UTF-8, one code point a byte of the field
    std::optional<std::array<uint8_t, 32>> field;
    int width = 0;
    int height = 0;
    int palette = 0;
    bool autoPalette = false; // "palette": "auto"; pack sets palette
    std::optional<std::string> picture;
    std::optional<std::string> mask;
    std::optional<std::string> rgba;
    bool leftOut = false;    // by a partial unpack: no files, the original's images
    ManifestBytes sizeGap;   // 13 bytes
    ManifestBytes heightGap; // 2
    ManifestBytes widthGap;  // 10
    // RLE entries.
    ManifestBytes dataGap;    // 16
    ManifestBytes offsetGaps; // one a row
    // Bitmap entries.
    std::optional<uint32_t> size; // none: pal right after the rows
    ManifestBytes rowGaps;        // two a row
    // Both: the 2 (RLE) or 5 (bitmap) bytes at the record's end.
    ManifestBytes tail;
};

struct ManifestError {
    std::optional<int> entry;
    int64_t position = 0;
    std::string reason;
};

// What a partial unpack took.
struct ManifestSelection {
    std::vector<std::string> select;
    std::optional<std::string> kind;
    std::vector<std::string> index;
};

struct Manifest {
    std::string archive; // its path as text (the file layer's nameText)
    uint64_t size = 0;
    ManifestBytes head;            // 400 bytes
    ManifestBytes paletteCountGap; // 3
    std::vector<ManifestPalette> palettes;
    int entriesDeclared = 0;
    ManifestBytes entryCountGap; // 2
    std::vector<ManifestEntry> entries;
    ManifestBytes trailer;
    std::optional<ManifestError> error;
    std::optional<ManifestSelection> selection;
    std::vector<std::string> unwritten; // files it names that unpack could not write
};

// A manifest that cannot be read: what is wrong, naming the field.
struct BadManifest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes as hex text, two lower-case digits a byte, as the manifest holds
// them.
std::string hexText(const uint8_t* p, size_t n);

// The field up to its first NUL, one code point a byte, as UTF-8.
std::string latin1Name(const std::array<uint8_t, 32>& field);

// The manifest as its JSON text: two-space indent, keys in the order above,
// a final newline. The same manifest always gives the same text.
std::string manifestText(const Manifest& m);

// Entry i of a manifest's entries, valid until the next call.
using ManifestEntryAt = std::function<const ManifestEntry&(size_t i)>;

// The same text with `count` entries taken from entryAt, one at a time, in
// place of m.entries, handed to sink in pieces (what comes before the
// entries, each entry, what follows them), so that the whole text of a
// manifest of many entries is never held. false when the sink stopped it.
bool writeManifestText(const Manifest& m, size_t count, const ManifestEntryAt& entryAt,
                       const TextSink& sink);

// Reads a manifest's JSON text. Throws BadManifest, naming the field by its
// JSON path, when it is not JSON, an object holds a key twice, it is not
// this format or version, a required field is missing, a field is of the
// wrong type or out of range, a hex string is not hex, or an image's file
// name is not one plain file name (no '/' or '\\', NUL, "." or "..").
// Every kept byte string and an entry's index, field, width, height and
// size may be missing. (An error entry is read, not refused: the caller
// decides.)
Manifest parseManifest(std::string_view text);

} // namespace s2b
