// spritearc's commands: list what an archive holds, and check whether it is
// sound. Both read and check the archive exactly as sprite2bmp does when it
// writes every output.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "select.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace s2b {

// Exit statuses, as sprite2bmp's.
constexpr int kStatusOk = 0;
constexpr int kStatusNoMatch = 1;     // --select, --kind, --index took no entry (as grep's 1)
constexpr int kStatusNothingDone = 2; // usage, or an archive that does not open
constexpr int kStatusMalformed = 3;   // an archive breaks a limit, or memory ran out
constexpr int kStatusNotWritten = 4;  // an output could not be written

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

    int status() const;
};

// The archive read whole, and its image. Throws MalformedArchive (a file too
// long for its positions, or a short read) or std::bad_alloc.
struct LoadedArchive {
    WholeFile file;
    ArchiveView img;
};
LoadedArchive loadArchive(InputFile& in);

// The archive at path loaded whole for a command that writes files from it,
// and kept intact from then on, with the files of alsoKept (the command's
// other inputs). Where it does not open or load, this says why on err
// ("spritearc: PATH: ...") and returns false, r.status() the exit status;
// r.path and r.opened are set.
bool loadForWriting(const std::string& path, std::ostream& err, FileSystem& fs, Inspection& r,
                    LoadedArchive& loaded, const KeptFiles& alsoKept = {});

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
int listArchives(const std::vector<std::string>& paths, bool json, const EntrySelection& selection,
                 std::ostream& out, std::ostream& err, FileSystem& fs);

// `check`: one line for each archive, or with json one JSON document;
// returns the worst status.
int checkArchives(const std::vector<std::string>& paths, bool json, std::ostream& out,
                  FileSystem& fs);

// The name field up to its first NUL, bytes outside printable ASCII as
// \xHH, '"' and '\' as \" and \\.
std::string printableName(const NameField& field);

// The file-name stems unpack and sheet give the entries: their base names
// made safe and unique (safeNames) after the stems `taken` first.
std::vector<std::string> fileStems(const Inspection& r, const std::vector<std::string>& taken = {});

// Writes a message on err: "spritearc: ", the text with its control bytes
// escaped (printableText: names as given otherwise), a new line. Every
// message of the commands goes out so.
void sayTo(std::ostream& err, const std::string& text);

// The status of a run over several archives: the worst of theirs, where
// an archive whose selection took no entry (1) counts only when no other
// archive's did, as grep gives 1 only when no file has a match.
class RunStatus {
  public:
    void add(int status);
    int status() const;

  private:
    int worst_ = kStatusOk;
    bool noMatch_ = false;
    bool matched_ = false;
};

// What err says of an archive none of whose entries the selection takes,
// after "spritearc: ".
std::string noMatchText(const std::string& archive);

// "entry 3 \"HERO.RLE\"", for messages.
std::string entryLabel(const EntryRecord& e);

} // namespace s2b
