// The runner that the PNG writer's pieces are deflated on, and pack's
// remapping and preview's animations run on: tasks spread over threads that
// take no signals.
#pragma once

#include "png.hpp"

namespace s2b {

// Runs the tasks on up to `threads` threads, the calling one among them: the
// others are started for the call (startQuietThread), each taking the next
// task not yet taken. Fewer start where the system gives no more; with 1
// the tasks run in order on the calling thread. A task that throws ends the
// call: no task begins after it, and its exception (the first, of several)
// is thrown here once every thread is done. This is the fork and join of
// short tasks, whose caller works too; work that is committed in order goes
// through the ordered-commit pool (ordered_pool.hpp).
TaskRunner taskThreads(int threads);

} // namespace s2b
