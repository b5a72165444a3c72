// The Windows file layer: what its files share, and this map of them.
// Nothing outside src/files/windows includes this header. Paths go to the
// ANSI calls as they are: their bytes 0x80-0xFF are read in the system's
// code page, the same for the archive, the output directory and every
// output.
//
//   signals.cpp      the console control handler (Ctrl+C, Ctrl+Break, the
//                    console closed): the naming lock and the handler that
//                    deletes the files being written; plain threads
//   input.cpp        the archive opened and read whole through its handle,
//                    into its buffer
//   output_file.cpp  an output, from made to placed (below)
//   file_system.cpp  the FileSystem these make up; the system's reasons as
//                    errno values; names in the system's code page and
//                    wildcards
//   platform.cpp     the console, name patterns, physical memory
//
// The states an output (output_file.cpp) goes through:
//
//   nothing   constructed; open() looks at the path, which is refused
//             unless it is free or holds a regular file that may be
//             replaced
//   made      a file under a temporary name ".NAME.xxxxxx" beside the
//             path (CREATE_NEW, shared for deletion only), noted in the
//             slots, which the console handler deletes; it is made inside
//             a naming window
//   written   the writes; the first failure is kept as error()
//   placed    close(): the handle closed, then the temporary name moved
//             over the path (AtPath::Keep: onto a free path only) inside a
//             naming window; the slot is let go
//   removed   a failure, or the output destroyed without close(): the
//             handle closed and the temporary name deleted, and the path
//             keeps what it held
//
// A run ended by force (Task Manager, TerminateProcess) between made and
// placed can leave the temporary name behind.
#pragma once

#include "filesys.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace s2b::sys {

// The most one ReadFile or WriteFile call is handed (its count is 32 bits).
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

// Console events (signals.cpp) --------------------------------------------------

// A file is made, or moved in place, and noted in the slots inside a naming
// window (the naming lock, shared); the console handler takes the lock
// exclusively and keeps it, so that it sees every file made under a name
// and no file is made after it.
class NamingWindow {
  public:
    NamingWindow();
    ~NamingWindow();
    NamingWindow(const NamingWindow&) = delete;
    NamingWindow& operator=(const NamingWindow&) = delete;
};

// Once per process. No dialog box ever asks for a disk: a run that cannot
// reach a file fails like any other.
void installConsoleHandler();

// The system's reasons (file_system.cpp) ------------------------------------------

// Volume serial number and file index: the same file by any of its names.
inline FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (uint64_t{info.nFileIndexHigh} << 32) | uint64_t{info.nFileIndexLow}, true};
}

// Why a file did not open, as the errno value of the same meaning.
std::error_code openError(DWORD code, const std::string& path);

// Reading (input.cpp) ------------------------------------------------------------

std::unique_ptr<InputFile> openInput(const std::string& path, std::error_code& error);

// Writing (output_file.cpp) ------------------------------------------------------

// The output for path, never over a file of keep. An output that cannot be
// made is given all the same, failed, so that its error() tells why.
std::unique_ptr<OutputFile> makeOutput(const std::string& path,
                                       std::shared_ptr<const KeptFiles> keep, AtPath atPath);

} // namespace s2b::sys
