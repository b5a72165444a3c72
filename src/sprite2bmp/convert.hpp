// sprite2bmp's conversion of a loaded archive: every entry, in file order,
// into the BMP files that the settings select.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "settings.hpp"

namespace s2b {

// Converts every entry; returns whether every output was written in full.
// Throws MalformedArchive at the first limit the archive breaks: the
// entry that breaks it touches no file.
bool convertArchive(const Image& img, const Settings& settings, const OutputFlags& flags,
                    FileSystem& fs);

} // namespace s2b
