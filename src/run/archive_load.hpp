// The archive read into memory: the one load of sprite2bmp, of every
// spritearc command and of pack's --base.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"

namespace s2b {

// The file read whole, and its image over the buffer.
struct LoadedArchive {
    WholeFile file;
    ArchiveView img;
    FileId id; // the file read

    // The file kept changing while it was read: there is no image, and
    // the run does nothing with it.
    bool changed() const { return file.status == WholeFile::Status::Changed; }
};

// Reads the archive whole, with one read (again where it changed meanwhile,
// a few times at most). Throws MalformedArchive for a file too long for its
// positions (kPositionLimit bytes or more: not read at all) and for a short
// read, std::bad_alloc where its memory runs out.
LoadedArchive loadArchive(InputFile& in);

} // namespace s2b
