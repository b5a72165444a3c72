// The archive -> manifest half of the round trip (pack.hpp holds the other
// half): everything of an archive but its images, byte for byte, with the
// files its entries were unpacked to.
#pragma once

#include "archive.hpp"
#include "manifest.hpp"

#include <string>
#include <vector>

namespace s2b {

// The files of one entry, relative to the manifest's directory.
struct EntryFiles {
    std::string picture;
    std::string mask;     // empty for a bitmap entry
    std::string rgba;     // empty unless asked for
    bool leftOut = false; // not selected: no files
};

// Whether the entry has pixels (and so image files).
bool hasImage(const EntryRecord& e);

// The manifest of the archive: entries are those the walk read (every one
// before the entry that breaks a limit), files theirs, headRead whether the
// walk read the counts. Of an archive that breaks off before its first
// entry, the fields it holds. The caller sets archive, selection and error.
Manifest archiveManifest(const ArchiveView& img, const std::vector<EntryRecord>& entries,
                         const std::vector<EntryFiles>& files, bool headRead);

} // namespace s2b
