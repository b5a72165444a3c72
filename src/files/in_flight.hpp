// What both platform layers share about the files they are writing: the
// temporary names beside an output, and the table of the files being
// written under a name, which the interrupt handlers remove.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace s2b {

// A temporary name beside path, ".NAME.XXXXXX", written into tmp (whose room
// the caller has reserved, so that nothing is allocated). Threads draw their
// names from one counter; the seed (the process id) makes two runs into the
// same directory seldom try the same names. The last two of the six
// characters are a check of the name and the first four, so that a file a
// user named so by hand is not taken for a temporary (isTemporaryName).
void tempNameBeside(const std::string& path, const char* separators, uint64_t seed,
                    std::string& tmp);

// Whether the file name leaf (no directory part) is a temporary name that
// tempNameBeside makes beside the file name `name`; name is set to it.
bool isTemporaryName(const std::string& leaf, std::string& name);

// A file being written under a name: the name relative to the directory
// descriptor dir (POSIX; unused on Windows, where name is the whole path).
struct InFlight {
    int dir = -1;
    const char* name = nullptr;
};

// The files being written under a name, for the handler that removes them
// when the process is interrupted. Any thread takes and gives back slots;
// the handler only reads them.
constexpr size_t kOutputSlots = 256;
extern std::atomic<const InFlight*> openOutputs[kOutputSlots];

// Returns the slot, or kOutputSlots when none is free.
size_t holdOutput(const InFlight* file);
void releaseOutput(size_t slot);

} // namespace s2b
