/*
 * Starts joinable and detached threads, and counts the cores this process may use.
 */
#include "threads.hpp"

#include <windows.h>

#include <algorithm>
#include <bitset>

namespace s2b {

// A console event reaches a thread of its own, never this one.
std::thread startQuietThread(std::function<void()> f) {
    return std::thread(std::move(f));
}

namespace {

// Adapts f to CreateThread's signature: the function pointer itself travels as the thread's
// argument.
DWORD WINAPI runDetached(LPVOID f) {
    reinterpret_cast<void (*)()>(f)();
    return 0;
}

} // namespace

bool startQuietDetached(void (*f)()) {
    const HANDLE thread =
        CreateThread(nullptr, 64 * 1024, runDetached, reinterpret_cast<LPVOID>(f), 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    // The thread runs on without its handle; keeping it open would leak one per call.
    CloseHandle(thread);
    return true;
}

int availableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // One set bit per allowed core: mask 0x0B gives 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    }
    // hardware_concurrency may return 0 for unknown, hence the floor of 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

} // namespace s2b
