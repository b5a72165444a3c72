#include "task_threads.hpp"

#include "ordered_pool.hpp"

#include <algorithm>
#include <vector>

namespace s2b {

TaskRunner taskThreads(int threads) {
    return [threads](size_t count, const std::function<void(size_t)>& task) {
        const size_t wanted = std::min(count, static_cast<size_t>(std::max(1, threads)));
        if (wanted <= 1) {
            for (size_t k = 0; k < count; ++k) {
                task(k);
            }
            return;
        }
        // Each task's result is only whether it ran; the first task that
        // throws is thrown again here, once every task before it is done.
        OrderedPool<size_t, bool> pool(static_cast<int>(wanted), PoolBudget{},
                                       [&](size_t& k, size_t, size_t, bool& ran) {
                                           task(k);
                                           ran = true;
                                       });
        for (size_t k = 0; k < count; ++k) {
            pool.submit(k, 0, 1);
        }
        pool.close();
        std::vector<bool> ran;
        while (pool.take(ran, SIZE_MAX)) {
            ran.clear();
        }
    };
}

} // namespace s2b
