#include "layer.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace s2b::sys {

namespace {

// Freeing replaced files -------------------------------------------------------

// A file replaced by a rename is freed when its last name and descriptor
// are gone, which on a disk file system can wait for the blocks to be
// discarded. Each output holds the file it replaces by a descriptor (an
// O_PATH one) and hands it here once the rename is done; reaper threads
// close them, kReapBatch at a time, off the writing thread. The process's
// end waits until every one is closed. Freeing takes time in proportion to
// the file's size (about a millisecond for 8 MiB on tmpfs): a large file
// goes to a reaper by itself, at once, so that large files are freed side
// by side.
constexpr size_t kReapBatch = 64;
constexpr size_t kMostReapers = 16;
constexpr off_t kHeavyBytes = off_t{1} << 20;
// Descriptors held at once, at most: two batches per reaper.
constexpr size_t kMostHeld = kMostReapers * kReapBatch * 2;

struct Reapers {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    pthread_cond_t room = PTHREAD_COND_INITIALIZER;
    int pending[kMostHeld];
    bool heavy[kMostHeld]; // of each pending descriptor: a large file
    size_t waiting = 0;    // in pending
    size_t heavyWaiting = 0;
    size_t held = 0; // pending and being closed
    size_t limit = 0;
    int started = 0;
    bool draining = false;
};
Reapers reapers;

void reap() {
    int batch[kReapBatch];
    pthread_mutex_lock(&reapers.lock);
    for (;;) {
        while (reapers.waiting < kReapBatch && reapers.heavyWaiting == 0 &&
               !(reapers.draining && reapers.waiting > 0)) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 50 * 1000 * 1000;
            if (until.tv_nsec >= 1000 * 1000 * 1000) {
                until.tv_nsec -= 1000 * 1000 * 1000;
                ++until.tv_sec;
            }
            if (pthread_cond_timedwait(&reapers.work, &reapers.lock, &until) == ETIMEDOUT &&
                reapers.waiting > 0) {
                break;
            }
        }
        // From the last one handed over back: a batch of light files, or
        // one large file.
        size_t n = 0;
        while (n < kReapBatch && reapers.waiting > 0) {
            const size_t at = reapers.waiting - 1;
            if (reapers.heavy[at] && n > 0) {
                break;
            }
            batch[n++] = reapers.pending[at];
            reapers.waiting = at;
            if (reapers.heavy[at]) {
                --reapers.heavyWaiting;
                break;
            }
        }
        if (reapers.heavyWaiting > 0 || (reapers.draining && reapers.waiting > 0)) {
            pthread_cond_signal(&reapers.work);
        }
        pthread_mutex_unlock(&reapers.lock);
        for (size_t i = 0; i < n; ++i) {
            ::close(batch[i]);
        }
        pthread_mutex_lock(&reapers.lock);
        reapers.held -= n;
        pthread_cond_broadcast(&reapers.room);
    }
}

// Starts reapers until `count` run; false when none could start. Called
// with the lock held.
bool startReapers(int count) {
    if (reapers.started >= count) {
        return true;
    }
    // Descriptors held at once: a few batches per reaper, within what the
    // process may open.
    rlimit files{};
    const size_t allowed = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? static_cast<size_t>(files.rlim_cur) / 4
                               : 4096;
    const size_t limit = std::min(static_cast<size_t>(count) * kReapBatch * 2, allowed);
    if (limit < kReapBatch) {
        return reapers.started > 0;
    }
    reapers.limit = limit;
    for (int i = reapers.started; i < count; ++i) {
        if (startQuietDetached(reap)) {
            ++reapers.started;
        }
    }
    return reapers.started > 0;
}

} // namespace

// Hands the descriptor of a replaced file of `size` bytes to the reapers;
// closes it here where none can run. On tmpfs, where freeing a small file
// costs little, one reaper runs until a large file comes.
void releaseReplaced(int fd, off_t size, bool tmpfs) {
    const bool heavy = size >= kHeavyBytes;
    pthread_mutex_lock(&reapers.lock);
    if (!startReapers(tmpfs && !heavy ? 1 : static_cast<int>(kMostReapers))) {
        pthread_mutex_unlock(&reapers.lock);
        ::close(fd);
        return;
    }
    while (reapers.held >= reapers.limit) {
        pthread_cond_wait(&reapers.room, &reapers.lock);
    }
    reapers.heavy[reapers.waiting] = heavy;
    reapers.pending[reapers.waiting++] = fd;
    ++reapers.held;
    reapers.heavyWaiting += heavy ? 1 : 0;
    if (heavy || reapers.waiting >= kReapBatch) {
        pthread_cond_signal(&reapers.work);
    }
    pthread_mutex_unlock(&reapers.lock);
}

// Waits until every replaced file handed over is closed.
void drainReapers() {
    pthread_mutex_lock(&reapers.lock);
    reapers.draining = true;
    pthread_cond_broadcast(&reapers.work);
    while (reapers.held > 0 && reapers.started > 0) {
        pthread_cond_wait(&reapers.room, &reapers.lock);
    }
    reapers.draining = false;
    pthread_mutex_unlock(&reapers.lock);
}

// A forked child has none of the parent's threads: it starts its own
// reapers, for the descriptors still pending, and draws its own names.
void forkPrepare() {
    pthread_mutex_lock(&reapers.lock);
}
void forkParent() {
    pthread_mutex_unlock(&reapers.lock);
}
void forkChild() {
    pthread_mutex_init(&reapers.lock, nullptr);
    pthread_cond_init(&reapers.work, nullptr);
    pthread_cond_init(&reapers.room, nullptr);
    reapers.started = 0;
    reapers.held = reapers.waiting;
    reapers.draining = false;
    self.pid = static_cast<uint64_t>(getpid());
}

} // namespace s2b::sys
