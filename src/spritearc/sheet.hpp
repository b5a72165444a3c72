// spritearc sheet: the RGBA images of an archive's entries (as unpack's
// NAME.rgba.png files hold them; a bitmap entry's opaque) packed onto as
// few PNG pages as they fit, each page with the maps that engines and
// scripts load (their layouts are in sheet_maps.hpp). Names are unpack's
// file names without ".png".
//
// Files: the pages are written first, each map after the pages it names,
// and the multi-pack map last; each map holds its page's content hash, so
// that a map beside a page of another run (an interrupted run leaves the
// new pages beside the old maps) is told apart.
#pragma once

#include "filesys.hpp"
#include "select.hpp"
#include "status.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace s2b {

// The map files a sheet may have beside its pages.
enum SheetFormat : unsigned {
    kSheetJson = 1,     // TexturePacker JSON, one for each page (and the multi-pack map)
    kSheetCsv = 2,      // one CSV file for all pages
    kSheetAseprite = 4, // Aseprite's JSON, one for each page
    kSheetGodot = 8,    // Godot 4's SpriteFrames, one .tres for all pages
    kSheetTiled = 16,   // a Tiled tileset of the bitmap entries, one .tsx
};
// The formats that cannot hold a turned frame.
constexpr unsigned kSheetUnturned = kSheetGodot | kSheetTiled;

struct SheetOptions {
    std::string archive;
    std::optional<std::string> output; // SHEET.png; default: the archive path without its
                                       // extension, with ".png"
    EntrySelection selection;
    uint32_t maxSize = 4096; // a page's largest side
    uint32_t padding = 1;    // transparent pixels between two images
    bool frameArray = false; // frames as an array, not by name
    int level = 6;           // deflate level of the pages
    bool trim = true;        // frames cut to their pixels that are not transparent
    uint32_t scale = 1;      // each pixel drawn scale x scale
    uint32_t extrude = 0;    // edge pixels repeated around each frame
    bool powerOfTwo = false; // page sides powers of two
    bool square = false;     // pages square
    bool rotate = false;     // frames may be turned a quarter
    unsigned formats = kSheetJson;
    // A page's pieces deflated side by side, their rows the band of the page
    // held at once (0: one for each core, and two more).
    size_t piecesAtOnce = 0;
};

constexpr uint32_t kMaxSheetScale = 64;
constexpr uint32_t kMaxSheetExtrude = 64;

// The page and map paths of SHEET.png: SHEET.png and SHEET.json for one
// page; SHEET-0.png, SHEET-0.json, SHEET-1.png, ... for several (and
// SHEET.json, the multi-pack map). The other maps: SHEET.csv, SHEET.tres,
// SHEET.tsx, and SHEET.aseprite.json (SHEET-0.aseprite.json, ...).
struct SheetFiles {
    std::string page;
    std::string map;
};
SheetFiles sheetFiles(const std::string& output, size_t page, size_t pages);

// Makes the sheet; messages go to err (prefixed "spritearc: "). Returns the
// exit status: 0; 2 nothing done (the archive does not open, or no selected
// entry has pixels); 3 the archive breaks a limit (the entries before the
// break are packed); 4 an entry larger than a page was left out, or a file
// could not be written.
Status sheetArchive(const SheetOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
