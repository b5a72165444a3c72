// Threads: the one call that starts every thread of both programs (the file
// layer's own among them), and how many threads a run may use.
//
// Who takes which signal. SIGINT, SIGTERM and SIGHUP end a run; their
// handler (the file layer's, installed with the first output) removes every
// file being written under a name and ends the process by the same signal.
//
//   thread                          takes
//   the program's own (main)        every signal, as in a run of one thread
//   every other thread: pool        none: startQuietThread blocks every
//   workers and committers, unpack  signal in the new thread (it inherits
//   and sheet threads, the file     the caller's mask, blocked around the
//   layer's reapers and readers     start), so no handler runs on it
//
// A thread of either kind makes a file, or gives it its path, and notes it
// in the table the handler reads inside a naming window (posix.cpp). The
// windows make the table exact whichever thread the signal reaches:
//   - a signal that comes to a thread inside its own window is held there
//     and raised again as the window closes;
//   - the handler on a thread outside any window waits until every open
//     window has closed, and no window opens once it has begun (the file is
//     then not made).
// So the handler never races a half-made file. Windows hands console
// events to a thread of its own: there a quiet thread is a plain one.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace s2b {

// Starts f on a thread of its own that takes no signals. Throws
// std::system_error when no thread can be started, std::bad_alloc.
std::thread startQuietThread(std::function<void()> f);

// The same for a thread that runs until the process ends, with a small
// stack and nothing allocated (the file layer's reapers, which start while
// a file is put in place); false when it cannot start.
bool startQuietDetached(void (*f)());

// The processors this process may run on (its CPU affinity; at least 1).
// Every default thread count of both programs follows it.
int availableCores();

} // namespace s2b
