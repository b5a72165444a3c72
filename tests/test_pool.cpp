// The ordered-commit pool: results in index order whatever order the work
// ends in, the stop at the first failing item, the budget, the wait for
// earlier items; and the thread count every default follows.
#include "forked_run.hpp"
#include "ordered_pool.hpp"
#include "threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#endif

namespace s2b {
namespace {

using Pool = OrderedPool<int, std::vector<int>>;

// Items that end in the order a test says, each when its turn comes.
class Turns {
  public:
    void await(int item) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return next_ < order_.size() && order_[next_] == item; });
    }
    void done() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            ++next_;
        }
        cv_.notify_all();
    }
    std::vector<int> order_;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
};

std::vector<int> takeAll(Pool& pool, size_t most = SIZE_MAX) {
    std::vector<int> seen;
    std::vector<std::vector<int>> out;
    while (pool.take(out, most)) {
        for (const std::vector<int>& r : out) {
            seen.insert(seen.end(), r.begin(), r.end());
        }
        out.clear();
    }
    return seen;
}

TEST(OrderedPool, CommitsInIndexOrderWhateverOrderTheWorkEndsIn) {
    Turns turns;
    turns.order_ = {3, 1, 0, 2};
    Pool pool(4, PoolBudget{}, [&](int& item, size_t index, size_t, std::vector<int>& r) {
        turns.await(item);
        r = {item, static_cast<int>(index)};
        turns.done();
    });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pool.submit(i, 0, 1), static_cast<size_t>(i));
    }
    pool.close();
    EXPECT_EQ(takeAll(pool, 1), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
}

// Item 2 fails after putting 20 in its result, item 4 fails too: 0, 1 and
// the 20 are committed, then item 2's error is thrown; nothing after it
// comes, and no more is submitted.
TEST(OrderedPool, StopsAtTheFirstFailingIndex) {
    Turns turns;
    turns.order_ = {4, 0, 1, 2, 3};
    Pool pool(6, PoolBudget{}, [&](int& item, size_t, size_t, std::vector<int>& r) {
        if (item > 4) {
            r = {item};
            return;
        }
        turns.await(item);
        turns.done();
        r = {item * 10};
        if (item == 2 || item == 4) {
            throw std::runtime_error("item " + std::to_string(item));
        }
    });
    for (int i = 0; i < 6; ++i) {
        pool.submit(i, 0, 1);
    }
    pool.close();
    std::vector<int> seen;
    std::vector<std::vector<int>> out;
    try {
        while (pool.take(out, SIZE_MAX)) {
        }
        ADD_FAILURE() << "no error thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 2");
    }
    for (const std::vector<int>& r : out) {
        seen.insert(seen.end(), r.begin(), r.end());
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 20}));
    EXPECT_FALSE(pool.take(out, SIZE_MAX));
    EXPECT_FALSE(pool.waitForRoom(0, 1));
}

// The error that ends the submitting is thrown after every item before it.
TEST(OrderedPool, TheErrorGivenToCloseComesAfterTheLastItem) {
    Pool pool(2, PoolBudget{}, [](int& item, size_t, size_t, std::vector<int>& r) { r = {item}; });
    pool.submit(7, 0, 1);
    pool.submit(8, 0, 1);
    pool.close(std::make_exception_ptr(std::runtime_error("cut short")));
    std::vector<std::vector<int>> out;
    EXPECT_THROW(
        {
            while (pool.take(out, SIZE_MAX)) {
            }
        },
        std::runtime_error);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], std::vector<int>{8});
}

// Bytes and entries are held from submit until take; one item always goes
// out alone, however large.
TEST(OrderedPool, BudgetsHoldFromSubmitUntilTaken) {
    Pool pool(1, PoolBudget{100, 2},
              [](int& item, size_t, size_t, std::vector<int>& r) { r = {item}; });
    EXPECT_TRUE(pool.hasRoom(1000, 5)); // nothing out
    pool.submit(0, 60, 1);
    EXPECT_TRUE(pool.hasRoom(40, 1));
    EXPECT_FALSE(pool.hasRoom(41, 1));
    pool.submit(1, 10, 1);
    EXPECT_FALSE(pool.hasRoom(0, 1)); // two entries out
    EXPECT_TRUE(pool.hasRoom(0, 0));
    std::vector<std::vector<int>> out;
    ASSERT_TRUE(pool.take(out, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(pool.hasRoom(90, 1));
    EXPECT_FALSE(pool.hasRoom(91, 1));
    pool.close();
    EXPECT_TRUE(pool.take(out, 1));
    EXPECT_FALSE(pool.take(out, 1));
    EXPECT_TRUE(pool.hasRoom(1000, 5));
}

// Item 1 is checked at once and waits for item 0: it goes on when item 0
// is done, and not when item 0 fails.
TEST(OrderedPool, WaitForEarlierEndsWhenEveryEarlierItemIsCheckedOrOneFailed) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "item 0 fails" : "item 0 is done");
        std::atomic<int> waited{-1};
        Pool* self = nullptr;
        Turns turns;
        turns.order_ = {1, 0};
        {
            Pool pool(2, PoolBudget{}, [&](int& item, size_t index, size_t, std::vector<int>& r) {
                turns.await(item);
                turns.done();
                if (item == 1) {
                    self->markChecked(index);
                    waited = self->waitForEarlier(index) ? 1 : 0;
                } else if (fails) {
                    throw std::runtime_error("item 0");
                }
                r = {item};
            });
            self = &pool;
            pool.submit(0, 0, 1);
            pool.submit(1, 0, 1);
            pool.close();
            std::vector<std::vector<int>> out;
            try {
                while (pool.take(out, SIZE_MAX)) {
                }
            } catch (const std::runtime_error&) {
            }
        } // the workers joined
        EXPECT_EQ(waited, fails ? 0 : 1);
    }
}

#if defined(__linux__)
// Under an affinity of one processor, the count every default follows is
// one, on a machine of any size.
TEST(Threads, AvailableCoresFollowTheAffinity) {
    const int status = testing::runForked(
        [] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                return 2;
            }
            return availableCores() == 1 ? 0 : 1;
        },
        testing::Interrupt{});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
} // namespace s2b
