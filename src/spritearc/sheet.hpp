// spritearc sheet: the RGBA images of an archive's entries (as unpack's
// NAME.rgba.png files hold them; a bitmap entry's opaque) packed onto as
// few PNG pages as they fit, each page with a JSON map in the layout sprite
// sheet packers write and game engines load:
//
//   frames    by name ({"HERO": {...}}) or as an array ([{"filename":
//             "HERO", ...}]); each frame: frame {x, y, w, h}, rotated
//             (false), trimmed (false), spriteSourceSize {x, y, w, h},
//             sourceSize {w, h}, and the entry's index and palette.
//             Names are unpack's file names without ".png".
//   meta      app, version, image (the page's file name), format
//             ("RGBA8888"), size {w, h}, scale ("1"), and with several
//             pages related_multi_packs (the other pages' maps)
//   left_out  (the first page's map) the selected entries with no frame:
//             filename, index, palette, sourceSize and reason ("no
//             pixels" or "larger than a page")
#pragma once

#include "filesys.hpp"
#include "select.hpp"
#include "status.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace s2b {

struct SheetOptions {
    std::string archive;
    std::optional<std::string> output; // SHEET.png; default: the archive path without its
                                       // extension, with ".png"
    EntrySelection selection;
    uint32_t maxSize = 4096; // a page's largest side
    uint32_t padding = 1;    // transparent pixels between two images
    bool frameArray = false; // frames as an array, not by name
    int level = 6;           // deflate level of the pages
};

// The page and map paths of SHEET.png: SHEET.png and SHEET.json for one
// page; SHEET-0.png, SHEET-0.json, SHEET-1.png, ... for several.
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
