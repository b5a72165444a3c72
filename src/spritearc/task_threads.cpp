#include "task_threads.hpp"

#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace s2b {

TaskRunner taskThreads(int threads) {
    return [threads](size_t count, const std::function<void(size_t)>& task) {
        std::atomic<size_t> next{0};
        std::mutex m;
        std::exception_ptr failed;
        auto work = [&] {
            for (size_t k = next++; k < count; k = next++) {
                try {
                    task(k);
                } catch (...) {
                    const std::lock_guard<std::mutex> hold(m);
                    if (!failed) {
                        failed = std::current_exception();
                    }
                    next = count; // no task begins after it
                }
            }
        };
        const size_t wanted = std::min(count, static_cast<size_t>(std::max(1, threads)));
        std::vector<std::thread> helpers;
        helpers.reserve(wanted); // so that no started thread is dropped by a failed push
        try {
            while (helpers.size() + 1 < wanted) {
                helpers.push_back(startQuietThread(work));
            }
        } catch (const std::system_error&) {
            // The threads that did start, and this one, take every task.
        }
        work();
        for (std::thread& t : helpers) {
            t.join();
        }
        if (failed) {
            std::rethrow_exception(failed);
        }
    };
}

} // namespace s2b
