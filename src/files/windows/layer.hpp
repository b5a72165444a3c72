// The Windows file layer: what its files share, and this map of them.
// Nothing outside src/files/windows includes this header. Paths go to the
// ANSI calls as they are: their bytes 0x80-0xFF are read in the system's
// code page, the same for the archive, the output directory and every
// output.
//
//   signals.cpp      the console control handler (Ctrl+C, Ctrl+Break, the
//                    console closed): the naming lock and the handler that
//                    deletes the files being written
//   input.cpp        the archive opened and read whole through its handle,
//                    into its buffer
//   output_dir.cpp   the temporaries that runs ended by force left, found
//                    and deleted: in the output directory by one look at
//                    it, beside another output by a look for its own
//   output_file.cpp  an output, from made to placed (below)
//   file_system.cpp  the FileSystem these make up; the system's reasons as
//                    errno values; names in the system's code page and
//                    wildcards
//   platform.cpp     the console, name patterns, physical memory
//   threads.cpp      the one start of every thread (a plain one here:
//                    threads.hpp) and the processors the process may use
//
// The states an output (output_file.cpp) goes through:
//
//   nothing   constructed; open() deletes the abandoned temporaries of its
//             name (output_dir.cpp) and looks at the path, which is
//             refused unless it is free or holds a regular file that may
//             be replaced
//   made      a file under a temporary name ".NAME.xxxxxx" beside the
//             path (CREATE_NEW, shared for deletion only: while its handle
//             is open, no other run opens it to delete it), noted in the
//             slots, which the console handler deletes; it is made inside
//             a naming window
//   written   the writes; the first failure is kept as error()
//   placed    close(): the temporary name moved over the path, its handle
//             still open (AtPath::Keep: onto a free path only), inside a
//             naming window; the slot is let go, then the handle closed
//   removed   a failure, or the output destroyed without close(): the
//             handle closed and the temporary name deleted, and the path
//             keeps what it held
//
// A run ended by force (Task Manager, TerminateProcess) between made and
// placed can leave the temporary name; the system closes its handle, and
// the next run that writes NAME deletes it.
#pragma once

#include "filesys.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace s2b::sys {

// What ends the directory part of a path ("C:NAME" has one too).
constexpr char kSeparators[] = "/\\:";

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

// The output directory (output_dir.cpp) ----------------------------------------

// The directory a run writes into, by the path it was made with. The
// temporaries that earlier runs left there (ended by force while they wrote
// them) are found by one look at the directory, and each is deleted when
// this run writes the file it was meant for, unless a live run still holds
// it open. Names are compared without regard to the case of ASCII letters,
// as Windows compares them.
struct OutputDir {
    std::string prefix; // the path as given, then a separator
    std::atomic<bool> looked{false};
    std::atomic<bool> anyLeftover{false};
    std::mutex lock;
    std::unordered_map<std::string, std::vector<std::string>> leftovers; // by name, folded

    void lookForLeftovers();
    void removeLeftoversOf(const char* name);
};

// Deletes the temporaries that runs ended by force left for path (in its
// own directory, which is looked at for this one name), unless a live run
// still holds them open.
void removeLeftoversBeside(const std::string& path);

// Writing (output_file.cpp) ------------------------------------------------------

// The output for path: its leftovers looked for in dir when that is given
// (the path is then dir's prefix and a file name), else beside the path;
// never over a file of keep. An output that cannot
// be made is given all the same, failed, so that its error() tells why.
std::unique_ptr<OutputFile> makeOutput(const std::string& path, std::shared_ptr<OutputDir> dir,
                                       std::shared_ptr<const KeptFiles> keep, AtPath atPath);

} // namespace s2b::sys
