/*
 * Runs a body in a forked child and sends it a signal, either from inside at a counted file event
 * or from the parent after a delay. For the first kind the child stores the Interrupt and sets the
 * hook before the body starts, so the parent's own hook stays untouched. The parent waits and
 * hands back the raw wait status, which endedAsAsked compares with the request.
 */
#include "forked_run.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace s2b::testing {

namespace {

Interrupt armed;
// Files are made on several threads.
std::atomic<int> seen{0};

void raiseAtEvent(seams::FileEvent event) {
    // To the process, not the thread: a thread that makes files may hold
    // the signal back, and another one takes it.
    if (event == armed.at && ++seen == armed.nth) {
        kill(getpid(), armed.sig);
    }
}

} // namespace

int runForked(const std::function<int()>& body, const Interrupt& interrupt) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (interrupt.sig != 0 && interrupt.delayMs < 0) {
            armed = interrupt;
            seen.store(0);
            seams::onFileEvent = raiseAtEvent;
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(body());
    }
    if (interrupt.sig != 0 && interrupt.delayMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interrupt.delayMs));
        kill(pid, interrupt.sig);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

bool endedAsAsked(int status, const Interrupt& interrupt) {
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == interrupt.sig;
    }
    return interrupt.delayMs >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string describe(const Interrupt& interrupt) {
    const std::string sig = strsignal(interrupt.sig);
    if (interrupt.delayMs >= 0) {
        return sig + " after " + std::to_string(interrupt.delayMs) + " ms";
    }
    return sig +
           (interrupt.at == seams::FileEvent::Made ? " at file made #" : " at file placed #") +
           std::to_string(interrupt.nth);
}

} // namespace s2b::testing
