// spritearc gallery: one page, index.html, that shows the entries of one
// or more archives in any browser, offline from file:// (no network, no
// script or font from elsewhere): each entry with its name, index, kind,
// size and palette, as picture, mask or RGBA image, on a checkerboard,
// black, white or magenta, zoomed 1-8 times pixel for pixel, filtered by
// a glob on the names, and the animation groups playing in place.
//
// Beside the page, each archive unpacked (unpack --rgba) into a directory
// named as unpack names it (DIR/sprites for sprites.arc); the page holds
// the entries' fields and its own style and script (embedded in spritearc
// from gallery/), and lays out and loads only the entries in view.
#pragma once

#include "filesys.hpp"
#include "status.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace s2b {

struct GalleryOptions {
    std::vector<std::string> archives;
    std::optional<std::string> output; // default: the first archive's unpack directory, "-gallery"
    Terminal progress = Terminal::None;
};

constexpr const char* kGalleryPage = "index.html";

// Writes the page and the images; messages go to err. Returns the worst
// exit status of the archives' unpacks (an archive that does not open is a
// section that says so), 4 when the page could not be written, 2 when
// two archives would share a directory.
Status galleryOfArchives(const GalleryOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
