// The run: from the command line to the last entry's files, and its exit
// status.
#pragma once

#include "filesys.hpp"

#include <string>
#include <vector>

namespace s2b {

// How a run ended; exitStatus() gives the status each outcome ends with.
enum class Outcome {
    Complete,            // 0: every entry converted, no option given
    CompleteWithOptions, // 1: every entry converted, arguments before the archive
    CannotOpen,          // 2: no archive that opens; nothing done
    Malformed,           // 3: the archive broke a limit, or memory ran out
    OutputFailed,        // 4: every entry visited, but an output was not written
};

int exitStatus(Outcome outcome);

// args[0] is the program name, the last element the archive path, and
// everything between them the options. The entries are decoded on `threads`
// threads; 0: one for each processor available.
Outcome run(const std::vector<std::string>& args, FileSystem& fs, int threads = 0);

} // namespace s2b
