// Threads that take no signals: the thread that writes the files gets every
// terminating signal, as in a run of one thread, so that the file layer's
// handling of them holds.
#pragma once

#include "filesys.hpp"

#include <functional>
#include <thread>
#include <utility>

namespace s2b {

// Starts f on a thread of its own that takes no signals.
template <class F> std::thread quietThread(F&& f) {
    return startQuietThread(std::function<void()>(std::forward<F>(f)));
}

} // namespace s2b
