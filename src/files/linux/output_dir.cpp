/*
 * Finds and removes the temporary files that killed runs left beside their outputs. An OutputDir
 * reads its directory once, at the first removeLeftoversOf, and then answers from a table keyed by
 * final name; removeLeftoversBeside reads the directory anew for its one path. Both leave the
 * decision to removeIfAbandoned, which removes a file only while holding its lock.
 */
#include "in_flight.hpp"
#include "layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace s2b::sys {

void OutputDir::lookForLeftovers() {
    std::lock_guard<std::mutex> hold(lock);
    if (looked.load()) {
        return;
    }
    // makeDirectory opens fd with O_PATH, which cannot be read from, so "." is opened anew for the
    // listing.
    const int list = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list >= 0) {
        if (DIR* d = fdopendir(list)) {
            std::string leaf, name;
            while (const dirent* e = readdir(d)) {
                leaf = e->d_name;
                if (isTemporaryName(leaf, name)) {
                    leftovers[name].push_back(leaf);
                }
            }
            closedir(d);
        } else {
            ::close(list);
        }
    }
    // Stored before looked: a thread that sees looked true without taking the lock then also reads
    // the final anyLeftover.
    anyLeftover.store(!leftovers.empty());
    looked.store(true);
}

namespace {

// A temporary that a live run is writing is locked by it (an open file
// description lock, F_OFD_SETLK); one whose lock this run can take is
// abandoned and removed, if it is still the file that was locked.
void removeIfAbandoned(int dir, const std::string& temp) {
    // A write lock needs a descriptor open for writing; O_NONBLOCK keeps a FIFO of that name from
    // holding up the open.
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat held {
    }, now{};
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The name is looked up again only with the lock in hand, since another file may have taken it
    // between the open and the lock.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == self.euid &&
        fcntl(fd, F_OFD_SETLK, &whole) == 0 &&
        fstatat(dir, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(idOf(now), idOf(held))) {
        unlinkat(dir, temp.c_str(), 0);
    }
    ::close(fd);
}

} // namespace

void OutputDir::removeLeftoversOf(const char* name) {
    if (!looked.load()) {
        lookForLeftovers();
    }
    if (!anyLeftover.load()) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    const auto it = leftovers.find(name);
    if (it == leftovers.end()) {
        return;
    }
    for (const std::string& temp : it->second) {
        removeIfAbandoned(fd, temp);
    }
    leftovers.erase(it);
}

void removeLeftoversBeside(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    const int list = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) {
        return;
    }
    DIR* d = fdopendir(list);
    if (d == nullptr) {
        ::close(list);
        return;
    }
    // Names are gathered first, so that no entry is removed while readdir is still going through
    // the directory.
    std::vector<std::string> found;
    std::string name;
    while (const dirent* e = readdir(d)) {
        if (isTemporaryName(e->d_name, name) && name == leaf) {
            found.emplace_back(e->d_name);
        }
    }
    for (const std::string& temp : found) {
        removeIfAbandoned(dirfd(d), temp);
    }
    closedir(d);
}

bool onTmpfs(int fd) {
#ifdef __linux__
    struct statfs where {};
    return fstatfs(fd, &where) == 0 && where.f_type == TMPFS_MAGIC;
#else
    (void)fd;
    return false;
#endif
}

} // namespace s2b::sys
