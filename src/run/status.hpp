// How a run of either program ends: its exit status.
#pragma once

namespace s2b {

enum class Status {
    Complete = 0,            // every entry done (sprite2bmp: no option given)
    CompleteWithOptions = 1, // sprite2bmp: every entry converted, arguments before the archive
    NoMatch = 1,             // spritearc: --select, --kind, --index took no entry (as grep's 1)
    NothingDone = 2,         // usage, or an archive that does not open or kept changing
    Malformed = 3,           // an archive (or a manifest) breaks a limit, or memory ran out
    NotWritten = 4,          // every entry visited, but an output was not written
};

// The status as the process ends with it.
constexpr int exitStatus(Status status) {
    return static_cast<int>(status);
}

} // namespace s2b
