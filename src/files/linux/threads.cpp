/*
 * Starts threads that take no signals, leaving process-directed ones to the threads that do not
 * block them, and counts the cores the process may use. Both starters hold a QuietMask across the
 * creation call, and the new thread keeps the full mask it inherits.
 */
#include "threads.hpp"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

namespace s2b {

namespace {

// Every signal blocked on this thread while it lives, so that a thread
// started meanwhile inherits the mask; the mask before is restored after.
class QuietMask {
  public:
    QuietMask() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~QuietMask() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    QuietMask(const QuietMask&) = delete;
    QuietMask& operator=(const QuietMask&) = delete;

  private:
    sigset_t before_;
};

void* runDetached(void* f) {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
}

} // namespace

std::thread startQuietThread(std::function<void()> f) {
    const QuietMask quiet;
    // The caller's mask comes back even when std::thread throws because no thread could be
    // started.
    return std::thread(std::move(f));
}

bool startQuietDetached(void (*f)()) {
    const QuietMask quiet;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    const bool started =
        pthread_create(&thread, &attr, runDetached, reinterpret_cast<void*>(f)) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

int availableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        // A process pinned to 2 of 16 cores gets 2.
        return std::max(1, CPU_COUNT(&set));
    }
#endif
    // hardware_concurrency() may return 0 when the count is unknown; callers still get 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

} // namespace s2b
