// spritearc's walk of an archive, and the commands on it: list what an
// archive holds, and check whether it is sound. Both read and check the
// archive exactly as sprite2bmp does when it writes every output.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "select.hpp"
#include "status.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace s2b {

// What the walk found in one archive.
struct Inspection {
    std::string path;
    std::string pathText; // the path as text, for JSON (FileSystem::nameText)
    bool opened = false;
    std::error_code openError; // why it did not open
    int64_t size = 0;
    bool headRead = false; // the counts below were read
    int nbrOfPal = 0;
    int nbrOfImg = 0;
    // Every entry before the one that breaks a limit (heads only: offset
    // tables and skip tables are dropped).
    std::vector<EntryRecord> entries;
    std::optional<MalformedArchive> error;
    bool outOfMemory = false;
    int errorEntry = -1;     // the entry that breaks it, -1 before the first
    bool errorNamed = false; // its name field was read
    NameField errorName{};

    Status status() const;
};

// The archive at path loaded (archive_load.hpp) and walked.
Inspection inspect(const std::string& path, FileSystem& fs);

// Told of each entry the walk has read and checked; true when the caller
// needs no more.
using EntriesEnough = std::function<bool(const EntryRecord&)>;

// The walk of inspect() over an archive already in memory; r.path and
// r.opened are the caller's. With `enough`, the walk stops where it says
// (the entries after are neither read nor checked).
void inspectImage(const ArchiveView& img, Inspection& r, const EntriesEnough& enough = nullptr);

// What check says of an archive that does not open, breaks a limit or ran
// out of memory, after "ARCHIVE: ".
std::string errorText(const Inspection& r);

// `list`: for each archive the selected entries in aligned columns under a
// line of counts and a line of column names (a blank line between
// archives), or with json a JSON document (of several archives, an array
// of them). Messages go to err, naming each sound archive of which the
// selection takes no entry. Returns the worst exit status (RunStatus).
Status listArchives(const std::vector<std::string>& paths, bool json,
                    const EntrySelection& selection, std::ostream& out, std::ostream& err,
                    FileSystem& fs);

// `check`: one line for each archive, or with json one JSON document;
// returns the worst status.
Status checkArchives(const std::vector<std::string>& paths, bool json, std::ostream& out,
                     FileSystem& fs);

} // namespace s2b
