#include "in_flight.hpp"
#include "layer.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

// Unnamed files (O_TMPFILE): Linux 3.11 and later, on the file systems that
// have them; SPRITE2BMP_NO_TMPFILE builds the layer without them, as it runs
// on a file system that has none (FUSE, NFS).
#if defined(O_TMPFILE) && !defined(SPRITE2BMP_NO_TMPFILE)
#define HAVE_UNNAMED_FILES 1
#endif

namespace s2b::sys {

namespace {

// Writing ----------------------------------------------------------------------

// Spans handed to one writev call (IOV_MAX on Linux).
constexpr int kSpanBatch = 1024;
#ifdef IOV_MAX
static_assert(kSpanBatch <= IOV_MAX, "one call takes every span of a batch");
#endif

// What stands at a path: nothing, a regular file that may be replaced, or
// something never written through.
enum class Existing { None, Regular, Refused };

// Whether the file could be opened for writing: the superuser and an owner
// with the write bit can without asking the system.
bool writable(int dir, const char* name, const struct stat& st) {
    if (self.euid == 0 || (st.st_uid == self.euid && (st.st_mode & S_IWUSR) != 0)) {
        return true;
    }
    return faccessat(dir, name, W_OK, AT_EACCESS) == 0;
}

std::error_code fromErrno() {
    return {errno, std::generic_category()};
}

// Why the file of status st is never written through; empty when it may be
// replaced: only a regular file is, never the archive itself (by any of its
// names), and never a file that could not be written before.
std::error_code refusal(int dir, const char* name, const struct stat& st, const KeptFiles& keep) {
    if (S_ISLNK(st.st_mode)) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    if (S_ISDIR(st.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return notRegularFile();
    }
    if (isKept(idOf(st), keep)) {
        return fileError(FileError::KeptIntact);
    }
    if (!writable(dir, name, st)) {
        return std::make_error_code(std::errc::permission_denied);
    }
    return {};
}

// What stands at name in dir; a regular file that may be replaced is held
// open (O_PATH, in `held`) so that it is freed only when this run lets go
// of it, and its status is in st. why tells what is refused, and why.
Existing lookAt(int dir, const char* name, const KeptFiles& keep, struct stat& st, int& held,
                std::error_code& why) {
    const int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = fromErrno();
        return errno == ENOENT ? Existing::None : Existing::Refused;
    }
    why = fstat(fd, &st) != 0 ? fromErrno() : refusal(dir, name, st, keep);
    if (why) {
        ::close(fd);
        return Existing::Refused;
    }
    held = fd;
    return Existing::Regular;
}

// The permissions a new file gets (0666 less the umask), read once.
mode_t newFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Whether the last output replaced a file: a re-run over its own tree then
// looks before it creates, instead of failing a create for every file.
std::atomic<bool> lastReplaced{false};

// Takes an open file description lock on the whole file: a later run that
// finds the file under its temporary name leaves it alone while this one
// holds it.
void lockWhole(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &whole);
}

#ifdef HAVE_UNNAMED_FILES
// Whether linkat takes a descriptor alone (AT_EMPTY_PATH): where the
// system lets this process do so, it spares the walk of /proc.
std::atomic<bool> emptyPathLinks{true};

// Gives the unnamed file fd the name `name` in dir.
int linkUnnamed(int fd, int dir, const char* name) {
    if (emptyPathLinks.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT && errno != EPERM) {
            return -1;
        }
        emptyPathLinks.store(false, std::memory_order_relaxed);
    }
    char fdPath[32];
    std::snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, fdPath, dir, name, AT_SYMLINK_FOLLOW);
}
#else
int linkUnnamed(int, int, const char*) {
    errno = ENOTSUP;
    return -1;
}
#endif

// Renames from to `to` in dir unless something stands at `to` (EEXIST):
// renameat2's RENAME_NOREPLACE, or where the file system has none, a hard
// link, which never replaces either, and the old name removed.
int renameWithoutReplacing(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return -1;
    }
#endif
    if (linkat(dir, from, dir, to, 0) != 0) {
        return -1;
    }
    unlinkat(dir, from, 0);
    return 0;
}

// A bare file descriptor: the conversion hands over large blocks, each one
// write call, and a stdio stream would only add its allocation and locking
// to every file.
//
// The file reaches its path only on close(): a file that stood there stays
// whole until the new one replaces it by a rename, and an output dropped
// before (a failed write, an interruption) leaves it as it was. A file being
// written under a name is removed by the signal handler; a large one, and
// every one made by createWhole, goes into an unnamed file (O_TMPFILE) where
// the system has them, and gets its name when complete.
//
// Nothing after the open allocates: every name the output may need has its
// room reserved before, so that once a file exists only I/O can fail.
class StdOutputFile final : public OutputFile {
  public:
    StdOutputFile(const std::string& path, std::shared_ptr<OutputDir> dir,
                  std::shared_ptr<const KeptFiles> keep, bool whole, AtPath atPath)
        : path_(path), dir_(std::move(dir)), keep_(std::move(keep)), whole_(whole),
          atPath_(atPath) {
        if (dir_ != nullptr) {
            dirFd_ = dir_->fd;
            nameAt_ = dir_->prefix.size();
            while (path_[nameAt_] == '/') {
                ++nameAt_;
            }
        }
        tmp_.reserve(path_.size() + kTmpSuffix);
        flight_.dir = dirFd_;
    }
    ~StdOutputFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
            drop();
        }
        letGoOfOld(false);
    }
    StdOutputFile(const StdOutputFile&) = delete;
    StdOutputFile& operator=(const StdOutputFile&) = delete;

    // The file is opened by the first call that needs it: reserve() of a
    // large file, or the first write. A path that cannot be written makes
    // that call, and close(), fail.
    bool opened(uint64_t size = 0) {
        if (fd_ < 0 && !refused_ && !open(size)) {
            refused_ = true;
            fail(fromErrno());
        }
        return fd_ >= 0;
    }

    std::error_code error() const override { return error_; }

    // Opens the file that will take the path's place, by one of three
    // placements: a large file (over kUnnamedAbove bytes), and every whole
    // one, goes into an unnamed file where the system has them, so that even
    // a killed run leaves neither a partial file nor its reserved space; a
    // small file straight to a free path (O_EXCL: one call, as a plain
    // create); a file that replaces another is written under a temporary
    // name beside it.
    bool open(uint64_t size) {
        removeLeftovers();
        // An unnamed file looks at its path when it is linked in, unless
        // the run is replacing files.
        const bool looked = lastReplaced.load(std::memory_order_relaxed);
        if (looked && !look()) {
            return false;
        }
        if (unnamedFirst(size) && openUnnamed()) {
            return true;
        }
        if (whole_ && !looked && !look()) {
            return false;
        }
        return replacing_ || whole_ ? openBeside() : openAtFreePath();
    }

    // A short write is continued; an error (ENOSPC, EFBIG, EIO, ...) fails.
    bool write(const uint8_t* data, size_t n) override {
        if (!opened()) {
            return false;
        }
        while (n > 0) {
            const ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return failWrite(put);
            }
            data += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }

    // Up to kSpanBatch spans a call, a short write continued where it
    // stopped.
    bool writeSpans(const ByteSpan* spans, size_t count) override {
        if (!opened()) {
            return false;
        }
        iovec iov[kSpanBatch];
        while (count > 0) {
            int n = 0;
            for (; count > 0 && n < kSpanBatch; ++spans, --count) {
                if (spans->size > 0) {
                    iov[n++] = {const_cast<uint8_t*>(spans->data), spans->size};
                }
            }
            for (int first = 0; first < n;) {
                const ssize_t put = ::writev(fd_, iov + first, n - first);
                if (put < 0 && errno == EINTR) {
                    continue;
                }
                if (put <= 0) {
                    return failWrite(put);
                }
                size_t left = static_cast<size_t>(put);
                for (; first < n && left >= iov[first].iov_len; ++first) {
                    left -= iov[first].iov_len;
                }
                if (left > 0) {
                    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
                    iov[first].iov_len -= left;
                }
            }
        }
        return true;
    }

#ifdef __linux__
    // The space beyond the file's end is allocated, the length kept: a
    // disk file system then allocates the file in one extent instead of
    // reserving space block by block as the writes arrive. tmpfs is left
    // out: it would clear memory pages that the writes then fill again.
    void reserve(uint64_t size) override {
        if (!opened(size) || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            (dir_ != nullptr ? dir_->tmpfs : onTmpfs(fd_))) {
            return;
        }
        fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
#endif

    // The descriptor is gone after close, whatever it reports, so it is
    // never closed twice.
    bool close() override {
        if (!opened()) {
            return false;
        }
        bool ok =
            !replacing_ || mode_ == newFileMode() || fchmod(fd_, mode_) == 0 || fail(fromErrno());
        if (placement_ == Placement::Unnamed) {
            // The file is complete: it gets its name, and at once the
            // path's place, while the descriptor (and its lock) is held.
            ok = ok && (linkIn() || fail(fromErrno())) &&
                 (placement_ != Placement::Rename || moveInPlace());
            ok = closeDescriptor() && ok;
        } else {
            ok = closeDescriptor() && ok && (placement_ != Placement::Rename || moveInPlace());
        }
        fd_ = -1;
        if (!ok) {
            drop();
            return false;
        }
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        letGoOfOld(true);
        return true;
    }

  private:
    // How the output reaches its path when it is complete.
    enum class Placement {
        Unnamed, // an O_TMPFILE file, linked in when complete (or nothing yet)
        InPlace, // made at the path itself with O_EXCL: the path was free
        Rename,  // written under a temporary name beside it, renamed over it
    };

    // ".NAME.XXXXXX" and its NUL.
    static constexpr size_t kTmpSuffix = 2 + 6 + 1;
    // Files larger than this go into an unnamed file first.
    static constexpr uint64_t kUnnamedAbove = 512 * 1024;

    // The path relative to dirFd_.
    const char* name() const {
        return path_.c_str() + nameAt_;
    }

    // Notes why the output failed, the first reason only; false.
    bool fail(std::error_code why) {
        if (!error_) {
            error_ = why;
        }
        return false;
    }

    // A write that failed (put < 0), or put nothing and gave no reason: the
    // disk is full.
    bool failWrite(ssize_t put) {
        return fail(put < 0 ? fromErrno() : std::make_error_code(std::errc::no_space_on_device));
    }

    bool closeDescriptor() {
        return ::close(fd_) == 0 || fail(fromErrno());
    }

    // The temporaries that killed runs left beside the path: those in the
    // output directory are found by one look at it; a path outside it has
    // its own directory looked at.
    void removeLeftovers() {
        if (dir_ == nullptr) {
            removeLeftoversBeside(path_);
        } else if (std::strchr(name(), '/') == nullptr) {
            dir_->removeLeftoversOf(name());
        }
    }

    bool unnamedFirst(uint64_t size) const {
#ifdef HAVE_UNNAMED_FILES
        return whole_ || size > kUnnamedAbove;
#else
        (void)size;
        return whole_;
#endif
    }

    // A small file on a path that was free: made there; when something
    // stands there after all, only a regular file is replaced.
    bool openAtFreePath() {
        if (makeInPlace()) {
            return true;
        }
        if (errno != EEXIST || !look()) {
            return false;
        }
        return replacing_ ? openBeside() : fail(std::make_error_code(std::errc::file_exists));
    }

    // A file replaced, or a whole one where no unnamed file can be made:
    // written under a temporary name beside the path.
    bool openBeside() {
        if (replacing_) {
            lastReplaced.store(true, std::memory_order_relaxed);
        }
        return makeBeside();
    }

    // Looks at what stands at the path; false when it is never written
    // through, or kept (AtPath::Keep).
    bool look() {
        struct stat st {};
        letGoOfOld(false);
        std::error_code why;
        const Existing existing = lookAt(dirFd_, name(), *keep_, st, old_, why);
        if (existing == Existing::Refused) {
            return fail(why);
        }
        if (existing == Existing::Regular && atPath_ == AtPath::Keep) {
            letGoOfOld(false);
            return fail(std::make_error_code(std::errc::file_exists));
        }
        replacing_ = existing == Existing::Regular;
        mode_ = st.st_mode & 0777;
        oldSize_ = st.st_size;
        return true;
    }

    // The file that stood at the path: once replaced, the reapers free it.
    void letGoOfOld(bool replaced) {
        if (old_ >= 0) {
            if (replaced) {
                releaseReplaced(old_, oldSize_, dir_ != nullptr && dir_->tmpfs);
            } else {
                ::close(old_);
            }
            old_ = -1;
        }
    }

    // Notes the named file for the signal handler; false (the file is
    // removed) when no slot is free.
    bool noteNamed(const char* at) {
        flight_.name = at;
        slot_ = holdOutput(&flight_);
        return slot_ < kOutputSlots;
    }

    bool makeInPlace() {
        NamingWindow window;
        if (!window.open()) {
            errno = ECANCELED;
            return false;
        }
        fd_ = openat(dirFd_, name(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return false;
        }
        fileEvent(seams::FileEvent::Made);
        placement_ = Placement::InPlace;
        if (!noteNamed(name())) {
            unlinkat(dirFd_, name(), 0);
            ::close(fd_);
            fd_ = -1;
            errno = EMFILE;
            return false;
        }
        lastReplaced.store(false, std::memory_order_relaxed);
        return true;
    }

    // A fresh temporary name beside the path, relative to dirFd_, in the
    // room reserved for it.
    void nameBeside() {
        tempNameBeside(path_, "/", self.pid, tmp_);
        tmp_.erase(0, nameAt_);
    }

    bool makeBeside() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            fd_ = openat(dirFd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666);
            if (fd_ >= 0) {
                fileEvent(seams::FileEvent::Made);
                placement_ = Placement::Rename;
                if (!noteNamed(tmp_.c_str())) {
                    unlinkat(dirFd_, tmp_.c_str(), 0);
                    ::close(fd_);
                    fd_ = -1;
                    return false;
                }
                lockWhole(fd_);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

#ifdef HAVE_UNNAMED_FILES
    // An unnamed file in the path's directory; false where the system or
    // the file system has none.
    bool openUnnamed() {
        const char* at = name();
        const char* slash = std::strrchr(at, '/');
        if (slash == nullptr) {
            fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } else {
            // The directory part, cut off in the room of the temporary name.
            tmp_.assign(at, slash == at ? 1 : static_cast<size_t>(slash - at));
            fd_ = openat(dirFd_, tmp_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) {
            return false;
        }
        {
            NamingWindow window;
            fileEvent(seams::FileEvent::Made);
        }
        placement_ = Placement::Unnamed;
        return true;
    }
#else
    bool openUnnamed() {
        return false;
    }
#endif

    // Gives the unnamed file its name: straight at the path when that is
    // still free, else a temporary name that is then renamed over it.
    bool linkIn() {
        if (!replacing_) {
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            if (linkUnnamed(fd_, dirFd_, name()) == 0) {
                fileEvent(seams::FileEvent::Placed);
                lastReplaced.store(false, std::memory_order_relaxed);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        if (!replacing_ &&
            (!look() || !replacing_ || (mode_ != newFileMode() && fchmod(fd_, mode_) != 0))) {
            return false;
        }
        lastReplaced.store(true, std::memory_order_relaxed);
        lockWhole(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            NamingWindow window;
            if (!window.open()) {
                return false;
            }
            if (linkUnnamed(fd_, dirFd_, tmp_.c_str()) == 0) {
                fileEvent(seams::FileEvent::Made);
                placement_ = Placement::Rename;
                return noteNamed(tmp_.c_str());
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    // Renames the temporary name over the path (AtPath::Keep: only to a
    // free path); from then on nothing is left to remove.
    bool moveInPlace() {
        NamingWindow window;
        if (!window.open()) {
            return fail(std::make_error_code(std::errc::operation_canceled));
        }
        const int moved = atPath_ == AtPath::Replace
                              ? renameat(dirFd_, tmp_.c_str(), dirFd_, name())
                              : renameWithoutReplacing(dirFd_, tmp_.c_str(), name());
        if (moved != 0) {
            return fail(fromErrno());
        }
        fileEvent(seams::FileEvent::Placed);
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        return true;
    }

    // The output is not put in place: a named file is removed.
    void drop() {
        if (placement_ == Placement::InPlace) {
            unlinkat(dirFd_, name(), 0);
        } else if (placement_ == Placement::Rename) {
            unlinkat(dirFd_, tmp_.c_str(), 0);
        }
        releaseOutput(slot_);
        slot_ = kOutputSlots;
        placement_ = Placement::Unnamed;
        letGoOfOld(false);
    }

    std::string path_;
    std::shared_ptr<OutputDir> dir_; // null: the path is taken as it is
    int dirFd_ = AT_FDCWD;
    size_t nameAt_ = 0;
    std::string tmp_;
    std::shared_ptr<const KeptFiles> keep_;
    bool whole_;
    AtPath atPath_;
    std::error_code error_; // why the output failed
    int fd_ = -1;
    int old_ = -1; // the regular file at the path, held until replaced
    off_t oldSize_ = 0;
    Placement placement_ = Placement::Unnamed;
    bool replacing_ = false;
    bool refused_ = false; // the path cannot be written
    mode_t mode_ = 0;      // the permissions of the file replaced
    InFlight flight_;
    size_t slot_ = kOutputSlots;
};

} // namespace

std::unique_ptr<OutputFile> makeOutput(const std::string& path, std::shared_ptr<OutputDir> dir,
                                       std::shared_ptr<const KeptFiles> keep, bool whole,
                                       AtPath atPath) {
    return std::make_unique<StdOutputFile>(path, std::move(dir), std::move(keep), whole, atPath);
}

} // namespace s2b::sys
