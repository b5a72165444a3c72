// Threads that take no signals: the thread that writes the files gets every
// terminating signal, as in a run of one thread, so that the file layer's
// handling of them holds.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace s2b {

// Every signal held back on this thread while it lives; threads started
// meanwhile inherit the mask.
struct BlockedSignals {
    sigset_t before;
    BlockedSignals() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
};

// Starts f on a thread of its own that takes no signals.
template <class F> std::thread quietThread(F&& f) {
    const BlockedSignals blocked;
    return std::thread(std::forward<F>(f));
}

} // namespace s2b
