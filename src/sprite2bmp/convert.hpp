// sprite2bmp's conversion of a loaded archive: every entry, in file order,
// into the BMP files that the settings select.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "settings.hpp"

namespace s2b {

// Converts every entry, decoding on `threads` threads (1: all on the calling
// thread); returns whether every output was written in full. Throws
// MalformedArchive at the first limit the archive breaks: the entry that
// breaks it and every entry after it touch no file. The files, their bytes
// and the outcome are the same for every thread count (but for which files
// a file system that fills up still takes).
bool convertArchive(const ArchiveView& img, const Settings& settings, const OutputFlags& flags,
                    FileSystem& fs, int threads);

} // namespace s2b
