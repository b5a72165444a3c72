/*
 * Ends the process on a terminating signal without leaving half-written outputs behind. Threads
 * create or rename files inside a NamingWindow; the handler stops new windows from opening, waits
 * for the open ones, unlinks each file noted in openOutputs and raises the signal again with its
 * default action.
 */
#include "in_flight.hpp"
#include "layer.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace s2b {
namespace sys {

namespace {

std::atomic<int> windowsOpen{0};
std::atomic<bool> terminating{false};
thread_local volatile std::sig_atomic_t inOwnWindow = 0;
thread_local volatile std::sig_atomic_t heldSignal = 0;

} // namespace

NamingWindow::NamingWindow() {
    // The flag goes up before the count: in the other order, a signal landing between the two
    // would spin in onTerminate on this thread's own window.
    inOwnWindow = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    windowsOpen.fetch_add(1);
    // Read after the increment, so either the handler sees this window counted or this window sees
    // terminating.
    open_ = !terminating.load();
}

NamingWindow::~NamingWindow() {
    windowsOpen.fetch_sub(1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inOwnWindow = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int sig = heldSignal;
    if (sig != 0) {
        heldSignal = 0;
        std::raise(sig);
    }
}

void fileEvent(seams::FileEvent event) {
    if (seams::onFileEvent != nullptr) {
        seams::onFileEvent(event);
    }
}

namespace {

void onTerminate(int sig) {
    if (inOwnWindow) {
        heldSignal = sig;
        return;
    }
    terminating.store(true);
    while (windowsOpen.load() != 0) {
    }
    for (std::atomic<const InFlight*>& slot : openOutputs) {
        const InFlight* file = slot.load();
        if (file != nullptr) {
            unlinkat(file->dir, file->name, 0);
        }
    }
    std::signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this one takes effect when the handler
    // returns.
    std::raise(sig);
}

// Once per process. A signal that was ignored when the run started stays

} // namespace

void installSignalHandlers() {
    for (const int sig : kTerminatingSignals) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onTerminate;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int other : kTerminatingSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(sig, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace sys

} // namespace s2b
