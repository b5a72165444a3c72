// The run: from the command line to the last entry's files, and its exit
// status.
#pragma once

#include "filesys.hpp"
#include "status.hpp"

#include <string>
#include <vector>

namespace s2b {

// args[0] is the program name, the last element the archive path, and
// everything between them the options. The entries are decoded on `threads`
// threads; 0: one for each processor available. Returns Complete with no
// option, CompleteWithOptions with arguments before the archive,
// NothingDone for no archive that opens (nothing done), Malformed where the
// archive broke a limit or memory ran out, NotWritten where every entry was
// visited but an output was not written.
Status run(const std::vector<std::string>& args, FileSystem& fs, int threads = 0);

} // namespace s2b
