// spritearc thumbnail: a small PNG of what an archive holds, for file
// managers (the freedesktop thumbnailer runs `spritearc thumbnail -s SIZE
// IN OUT` for each archive a folder shows).
//
// The picture is the archive's first entries that have pixels, at most
// kThumbnailEntries of them, as a contact sheet: a grid of square cells,
// columns the square root of their count rounded up, each entry scaled to
// fit its cell and centred there (shrunk by averaging, or enlarged by a
// whole factor, nearest neighbour, as pixel art is). An archive of one
// entry with pixels gives that entry alone, scaled to fit. Only those
// entries are read, checked and decoded: the archive's head and the
// entries up to the last one shown.
#pragma once

#include "filesys.hpp"
#include "status.hpp"

#include <cstdint>
#include <ostream>
#include <string>

namespace s2b {

constexpr uint32_t kThumbnailEntries = 16;
constexpr uint32_t kMinThumbnailSize = 16;
constexpr uint32_t kMaxThumbnailSize = 4096;

struct ThumbnailOptions {
    std::string archive;
    std::string output;  // the PNG file
    uint32_t size = 256; // the picture's longest side at most
};

// Writes the thumbnail; messages go to err. Returns the exit status: 0; 2
// the archive does not open or no entry has pixels; 3 the archive breaks
// a limit before the last entry shown, or memory ran out; 4 the file
// could not be written. On any failure no file is written.
Status thumbnailArchive(const ThumbnailOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
