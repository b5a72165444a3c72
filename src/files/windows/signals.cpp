#include "in_flight.hpp"
#include "layer.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace s2b {
namespace sys {

namespace {

// Shared by the naming windows, taken whole by the console handler.
SRWLOCK namingLock = SRWLOCK_INIT;

// Ctrl+C, Ctrl+Break and closing the console delete the files being written
// (the slots) before the process ends, so that an interrupted run leaves
// none behind. Runs on a thread of its own; it keeps the naming lock, so
// that no file is made after it. A file still open is deleted when its
// handle closes, which the end of the process does.
BOOL WINAPI onConsoleEvent(DWORD event) {
    (void)event;
    AcquireSRWLockExclusive(&namingLock);
    for (std::atomic<const InFlight*>& slot : openOutputs) {
        const InFlight* file = slot.load();
        if (file != nullptr) {
            DeleteFileA(file->name);
        }
    }
    return FALSE; // the next handler, the system's, ends the process
}

} // namespace

NamingWindow::NamingWindow() {
    AcquireSRWLockShared(&namingLock);
}

NamingWindow::~NamingWindow() {
    ReleaseSRWLockShared(&namingLock);
}

void installConsoleHandler() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace sys

} // namespace s2b
