// Threads that take no signals: the command's own thread gets every
// terminating signal, and the file layer's naming windows hold it while
// any thread makes or names a file.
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
