// What both platform layers share about the files they are writing: the
// temporary names beside an output, and the table of the files being
// written under such a name, which the interrupt handlers remove.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace s2b {

// A temporary name beside path, ".NAME.XXXXXX", written into tmp (whose room
// the caller has reserved, so that nothing is allocated). Threads draw their
// names from one counter; the process id seeds it, so that two runs into the
// same directory seldom try the same names.
void tempNameBeside(const std::string& path, const char* separators, uint64_t seed,
                    std::string& tmp);

// The paths of the files being written under a name, for the handler that
// removes them when the process is interrupted. Any thread takes and gives
// back slots; the handler only reads them.
constexpr size_t kOutputSlots = 64;
extern std::atomic<const char*> openOutputs[kOutputSlots];

// Returns the slot, or kOutputSlots when none is free.
size_t holdOutputPath(const char* path);
void releaseOutputPath(size_t slot);

} // namespace s2b
