// The runner that the PNG writer's pieces are deflated on: tasks spread
// over threads that take no signals.
#pragma once

#include "png.hpp"

namespace s2b {

// Runs the tasks on up to `threads` workers of a pool started for the call
// (ordered_pool.hpp), each taking the next task not yet taken. Fewer start
// where the system gives no more; with 1 the tasks run in order on the
// calling thread.
TaskRunner taskThreads(int threads);

} // namespace s2b
