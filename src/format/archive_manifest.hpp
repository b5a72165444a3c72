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

// The manifest of the archive but its entries: entries are those the walk
// read (every one before the entry that breaks a limit), headRead whether
// the walk read the counts. Of an archive that breaks off before its first
// entry, the fields it holds. The caller sets archive, selection and error;
// the entries, made one by one with manifestEntryOf, go to
// writeManifestText's entry source, so that an archive of many entries is
// never held whole as manifest entries.
Manifest archiveManifest(const ArchiveView& img, const std::vector<EntryRecord>& entries,
                         bool headRead);

// The manifest entry of e, read by the walk, with its files.
ManifestEntry manifestEntryOf(const ArchiveView& img, const EntryRecord& e,
                              const EntryFiles& files);

} // namespace s2b
