// spritearc pack: a directory that unpack made (its manifest and the images
// it names, edited or not) back into an archive.
#pragma once

#include "filesys.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace s2b {

struct PackOptions {
    std::string dir;
    std::optional<std::string> output; // default: DIR with ".arc" appended
    std::optional<std::string> base;   // the archive DIR was unpacked from
    bool rgba = false;                 // NAME.rgba.png instead of picture and mask
    bool force = false;                // replace an existing output
};

// The output path when none is given: DIR, without a trailing '/', with
// ".arc" appended.
std::string defaultPackOutput(const std::string& dir);

// Packs the directory; messages go to err (prefixed "spritearc: "). Nothing
// is written unless every check passes, and the archive takes its path's
// place only when it is complete. Returns the exit status: 0; 2 nothing
// done (the manifest or the original does not open, or the output exists
// without force); 3 the manifest, an image or a limit of the format refuses
// the pack, or memory ran out; 4 the archive could not be written.
int packDirectory(const PackOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
