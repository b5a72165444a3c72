// The Linux file layer: what its files share, and this map of them. Nothing
// outside src/files/linux includes this header. It uses calls of Linux's
// own (O_PATH, O_TMPFILE, F_OFD_SETLK, renameat2, fallocate, statfs): the
// layer is Linux's, not POSIX's.
//
//   signals.cpp      SIGINT, SIGTERM and SIGHUP: the naming windows and the
//                    handler that removes the files being written under a
//                    name
//   threads.cpp      the one start of every thread, which then takes no
//                    signal (threads.hpp says who takes what), and the
//                    processors the process may run on
//   input.cpp        the archive opened and read whole (four threads for a
//                    large one), into the huge-page buffer
//   reapers.cpp      threads that close the descriptors of replaced files
//   output_dir.cpp   the output directory, opened once; the temporaries
//                    killed runs left, found and removed
//   output_file.cpp  an output, from made to placed (below)
//   file_system.cpp  the FileSystem these make up
//   platform.cpp     the terminal, name patterns, physical memory
//
// The states an output (output_file.cpp) goes through:
//
//   nothing   constructed; its first write (or the reserve() of a large
//             file) looks for leftovers of its name and at its path, and
//             makes the file
//   made      a file exists, by one of three placements: unnamed
//             (O_TMPFILE, where the file system has them: nothing to
//             remove), at the path itself (a small file on a free path,
//             O_EXCL), or under a temporary name ".NAME.xxxxxx" beside it
//             (locked, F_OFD_SETLK, while this run holds it). A file under
//             a name is noted in the slots, which the signal handler
//             removes; it is made inside a naming window (seam: Made)
//   written   the writes; the first failure is kept as error()
//   named     close(): an unnamed file gets its name, the path itself when
//             that is free (it is then placed), else a temporary name
//             (seam: Made again)
//   placed    the temporary name renamed over the path (AtPath::Keep: onto
//             a free path only); the slot is let go, the replaced file goes
//             to the reapers (seam: Placed)
//   removed   a failure, or the output destroyed without close(): a named
//             file is unlinked, and the path keeps what it held
//
// SIGKILL between made and placed can leave the temporary name; its lock
// dies with the process, and the next run that writes NAME removes it.
#pragma once

#include "filesys.hpp"
#include "seams.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace s2b::sys {

// Signals (signals.cpp) --------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP remove the files being written under a name
// (the slots) and then end the process by the same signal, so that an
// interrupted run leaves no partial file behind.
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A file is made, or given its path, and noted in the slots inside a
// naming window. A signal that arrives on the thread inside its own window
// is held back until the window closes; one handled on another thread
// waits until every window is closed, and no window opens once it has
// begun. So the handler always sees every file that exists under a name.
// (threads.hpp says which thread takes which signal.)
class NamingWindow {
  public:
    NamingWindow();
    ~NamingWindow();
    NamingWindow(const NamingWindow&) = delete;
    NamingWindow& operator=(const NamingWindow&) = delete;

    // false once the process is being ended: no file is made.
    bool open() const { return open_; }

  private:
    bool open_ = false;
};

void fileEvent(seams::FileEvent event);

// Once per process. A signal that was ignored when the run started stays
// ignored (nohup). SIGXFSZ is ignored, so that a write past the file size
// limit fails with EFBIG and the output counts as not written.
void installSignalHandlers();

// The process (file_system.cpp) ------------------------------------------------

// The process's own ids, read once (and again in a forked child).
struct Self {
    uid_t euid = geteuid();
    uint64_t pid = static_cast<uint64_t>(getpid());
};
extern Self self;

inline FileId idOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// Reading (input.cpp) ------------------------------------------------------------

constexpr uint64_t kHugePageSize = uint64_t{2} << 20;

std::unique_ptr<InputFile> openInput(const std::string& path, std::error_code& error);

// Freeing replaced files (reapers.cpp) -------------------------------------------

// Hands the descriptor of a replaced file of `size` bytes to the reapers;
// closes it here where none can run. On tmpfs, where freeing a small file
// costs little, one reaper runs until a large file comes.
void releaseReplaced(int fd, off_t size, bool tmpfs);

// Waits until every replaced file handed over is closed.
void drainReapers();

// A forked child has none of the parent's threads: it starts its own
// reapers, for the descriptors still pending, and draws its own names.
void forkPrepare();
void forkParent();
void forkChild();

// The output directory (output_dir.cpp) ----------------------------------------

// The directory a run writes into, opened once: every output under it is
// made, renamed and removed relative to it. Leftover temporaries of an
// earlier run (one killed while it wrote them) are found by one look at the
// directory, and each is removed when this run writes the file it was
// meant for, unless a live run still holds it.
struct OutputDir {
    std::string prefix; // the path as given, then a '/'
    int fd = -1;
    bool tmpfs = false;
    std::atomic<bool> looked{false};
    std::atomic<bool> anyLeftover{false};
    std::mutex lock;
    std::unordered_map<std::string, std::vector<std::string>> leftovers;

    ~OutputDir() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void lookForLeftovers();
    void removeLeftoversOf(const char* name);
};

bool onTmpfs(int fd);

// Removes the temporaries that killed runs left for path (in its own
// directory, which is looked at for this one file), unless a live run
// still holds them.
void removeLeftoversBeside(const std::string& path);

// Writing (output_file.cpp) ------------------------------------------------------

// The output for path: under dir when that is given (else the path is taken
// as it is), never over a file of keep; whole: always written beside its
// path or unnamed, even on a free path.
std::unique_ptr<OutputFile> makeOutput(const std::string& path, std::shared_ptr<OutputDir> dir,
                                       std::shared_ptr<const KeptFiles> keep, bool whole,
                                       AtPath atPath);

} // namespace s2b::sys
