// An archive loaded for a command that writes files from it (unpack,
// sheet, palettes, pack's --base): the one load (archive_load.hpp), with
// what the command says where it fails.
#pragma once

#include "archive_load.hpp"
#include "filesys.hpp"
#include "inspect.hpp"

#include <ostream>
#include <string>

namespace s2b {

// The archive at path loaded whole and kept intact from then on, with the
// files of alsoKept (the command's other inputs). Where it does not open or
// load, this says why on err ("spritearc: PATH: ...", as check says it) and
// returns false, r.status() the exit status; r.path and r.opened are set.
bool loadForWriting(const std::string& path, std::ostream& err, FileSystem& fs, Inspection& r,
                    LoadedArchive& loaded, const KeptFiles& alsoKept = {});

} // namespace s2b
