// The one pool of worker threads that sprite2bmp, unpack and sheet share:
// work is submitted in order and numbered so (0, 1, 2, ...), done on the
// workers in any order, and committed in that order.
//
//   submitting thread          workers                committing thread(s)
//   waitForRoom, submit  -->   work(item, result)  -->  take: results in index order
//   close                      (any order)              (budget given back)
//
// Budgets: an item holds the bytes and entries it was submitted with from
// then until it is taken; waitForRoom waits until another fits (an item
// always fits when none is out, however large).
//
// Stops: a work that throws fails its item. take() hands out every result
// before it, then the failed item's result (what the work had put in it),
// then throws the exception; no later item is committed, and submitting
// stops (waitForRoom gives nothing). The error given to close() is thrown the
// same way once every item before it is taken.
//
// Checked: a work can say that its item can no longer fail (markChecked)
// and wait until no earlier item can either (waitForEarlier): a result that
// goes to files before it is committed is written only then.
//
// Every thread is started through startQuietThread (threads.hpp), which
// says which thread takes which signal.
#pragma once

#include "threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace s2b {

// What the items out at once may hold.
struct PoolBudget {
    uint64_t bytes = UINT64_MAX;
    size_t entries = SIZE_MAX;
};

template <class Item, class Result> class OrderedPool {
  public:
    // The work of one item, on a worker (numbered from 0, for state it
    // keeps): fills result; may throw (see above).
    using Work = std::function<void(Item& item, size_t index, size_t worker, Result& result)>;

    // Starts `workers` threads (at least one; fewer where the system starts
    // no more). Throws std::bad_alloc where memory runs out, or no thread
    // starts.
    OrderedPool(int workers, PoolBudget budget, Work work)
        : budget_(budget), work_(std::move(work)) {
        try {
            threads_.reserve(static_cast<size_t>(std::max(1, workers)));
            for (int i = 0; i < std::max(1, workers); ++i) {
                const size_t worker = threads_.size();
                threads_.push_back(startQuietThread([this, worker] { serve(worker); }));
            }
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                throw std::bad_alloc();
            }
        } catch (...) {
            stop();
            for (std::thread& t : threads_) {
                t.join();
            }
            throw;
        }
    }

    // Stops the workers and joins them.
    ~OrderedPool() {
        stop();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    // Ends the run: items not yet begun are dropped, and every wait (of a
    // work, the submitter, a committer) ends.
    void stop() {
        const std::lock_guard<std::mutex> lock(m_);
        failAll();
    }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }

    // Submitting (one thread) ------------------------------------------------

    // Waits until an item of bytes and entries fits, and gives the room
    // there is then (the budget less what is out; all of it when nothing
    // is out): what the next items may take without waiting, since only
    // the submitter adds to what is out. Nothing once the run stops.
    std::optional<PoolBudget> waitForRoom(uint64_t bytes, size_t entries) {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [&] { return stopping() || fits(bytes, entries); });
        if (stopping()) {
            return std::nullopt;
        }
        if (slots_.empty()) {
            return budget_;
        }
        return PoolBudget{budget_.bytes - heldBytes_, budget_.entries - heldEntries_};
    }

    // Whether it fits now (and the run goes on).
    bool hasRoom(uint64_t bytes, size_t entries) {
        const std::lock_guard<std::mutex> lock(m_);
        return !stopping() && fits(bytes, entries);
    }

    // Hands the item to the workers, without waiting; returns its index.
    // Throws std::bad_alloc (the item is then not submitted).
    size_t submit(Item item, uint64_t bytes, size_t entries) {
        size_t index = 0;
        {
            const std::lock_guard<std::mutex> lock(m_);
            index = base_ + slots_.size();
            queue_.push_back({std::move(item), index});
            try {
                slots_.emplace_back();
            } catch (...) {
                queue_.pop_back();
                throw;
            }
            slots_.back().bytes = bytes;
            slots_.back().entries = entries;
            heldBytes_ += bytes;
            heldEntries_ += entries;
        }
        queued_.notify_one();
        return index;
    }

    // No more items; error (if any) is thrown by take() after the last.
    void close(std::exception_ptr error = nullptr) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            closed_ = true;
            closeError_ = std::move(error);
        }
        done_.notify_all();
    }

    // Committing (any threads) ---------------------------------------------

    // Moves the results from the next index on into out: whole items, until
    // their entries reach `most` (one item at least), waiting up to `wait`
    // for the first. False when no item is left to take (every one taken),
    // or once the run stopped (stop(), or another committer met the
    // failure). Throws as said above.
    bool take(std::vector<Result>& out, size_t most,
              std::chrono::steady_clock::duration wait = kForever) {
        size_t given = 0;
        {
            std::unique_lock<std::mutex> lock(m_);
            const auto ready = [&] { return frontReady() || ended(); };
            if (wait == kForever) {
                done_.wait(lock, ready);
            } else {
                done_.wait_for(lock, wait, ready);
            }
            if (quit_ || (slots_.empty() && closed_ && !closeError_)) {
                lock.unlock();
                done_.notify_all(); // every other committer ends too
                return false;
            }
            if (slots_.empty() && closed_) {
                failAll();
                std::rethrow_exception(closeError_);
            }
            size_t entries = 0;
            while (!slots_.empty() && slots_.front().state >= Done &&
                   (given == 0 || entries < most)) {
                Slot& s = slots_.front();
                if (s.state == Failed && s.resultGiven) {
                    if (given > 0) {
                        break;
                    }
                    failAll();
                    std::rethrow_exception(s.error);
                }
                out.push_back(std::move(s.result));
                ++given;
                entries += s.entries;
                heldBytes_ -= s.bytes;
                heldEntries_ -= s.entries;
                if (s.state == Failed) {
                    s.resultGiven = true;
                    break;
                }
                slots_.pop_front();
                ++base_;
            }
            if (ended()) {
                done_.notify_all();
            } else if (frontReady()) {
                done_.notify_one(); // another committer takes the next ones
            }
        }
        room_.notify_all();
        return true;
    }

    // Within a work ----------------------------------------------------------

    // The item can no longer fail.
    void markChecked(size_t index) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            slot(index).state = std::max(slot(index).state, Checked);
            advanceChecked();
        }
        checked_.notify_all();
    }

    // Waits until no item before index can fail; false when one did (or
    // the pool stops).
    bool waitForEarlier(size_t index) {
        std::unique_lock<std::mutex> lock(m_);
        checked_.wait(lock, [&] { return quit_ || failedAt_ < index || checkedUpTo_ >= index; });
        return !quit_ && failedAt_ > index;
    }

  private:
    enum State { Waiting, Checked, Done, Failed };

    struct Slot {
        State state = Waiting;
        uint64_t bytes = 0;
        size_t entries = 0;
        Result result{};
        std::exception_ptr error;
        bool resultGiven = false; // of a failed item: its result was taken
    };

    struct Queued {
        Item item;
        size_t index;
    };

    Slot& slot(size_t index) { return slots_[index - base_]; }

    bool fits(uint64_t bytes, size_t entries) const {
        return slots_.empty() ||
               (heldEntries_ <= budget_.entries && entries <= budget_.entries - heldEntries_ &&
                heldBytes_ <= budget_.bytes && bytes <= budget_.bytes - heldBytes_);
    }

    bool stopping() const { return quit_ || failedAt_ != kNone; }
    bool frontReady() const { return !slots_.empty() && slots_.front().state >= Done; }
    bool ended() const { return quit_ || (closed_ && slots_.empty()); }

    // The run stops: the workers drop what is left, and every wait ends.
    // Called with the lock held.
    void failAll() {
        quit_ = true;
        queue_.clear();
        room_.notify_all();
        checked_.notify_all();
        done_.notify_all();
        queued_.notify_all();
    }

    void advanceChecked() {
        while (checkedUpTo_ < base_ + slots_.size() &&
               (checkedUpTo_ < base_ || slot(checkedUpTo_).state == Checked ||
                slot(checkedUpTo_).state == Done)) {
            ++checkedUpTo_;
        }
    }

    void serve(size_t worker) {
        for (;;) {
            Queued q;
            {
                std::unique_lock<std::mutex> lock(m_);
                queued_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                if (quit_) {
                    return;
                }
                q = std::move(queue_.front());
                queue_.pop_front();
                if (q.index > failedAt_) {
                    continue; // never committed
                }
            }
            Result result{};
            std::exception_ptr error;
            try {
                work_(q.item, q.index, worker, result);
            } catch (...) {
                error = std::current_exception();
            }
            finish(q.index, std::move(result), std::move(error));
        }
    }

    void finish(size_t index, Result result, std::exception_ptr error) {
        bool failed = false;
        bool moved = false; // checkedUpTo_
        bool front = false; // the first item to take is done
        {
            const std::lock_guard<std::mutex> lock(m_);
            if (quit_) {
                return;
            }
            Slot& s = slot(index);
            s.result = std::move(result);
            failed = error != nullptr;
            if (failed) {
                s.state = Failed;
                s.error = std::move(error);
                failedAt_ = std::min(failedAt_, index);
            } else {
                s.state = Done;
            }
            const size_t before = checkedUpTo_;
            advanceChecked();
            moved = checkedUpTo_ != before;
            front = frontReady();
        }
        if (moved || failed) {
            checked_.notify_all();
        }
        if (front) {
            done_.notify_one();
        }
        if (failed) {
            room_.notify_all(); // the submitter stops
        }
    }

    static constexpr size_t kNone = SIZE_MAX;
    static constexpr std::chrono::steady_clock::duration kForever =
        std::chrono::steady_clock::duration::max();

    const PoolBudget budget_;
    const Work work_;
    std::mutex m_;
    std::condition_variable queued_;  // an item was submitted
    std::condition_variable done_;    // the first item may be done
    std::condition_variable room_;    // items were taken, or the run stops
    std::condition_variable checked_; // checkedUpTo_ or failedAt_ moved
    std::deque<Queued> queue_;        // submitted, not yet begun
    std::deque<Slot> slots_;          // items base_ .. base_ + size - 1
    size_t base_ = 0;                 // the next item to take
    size_t checkedUpTo_ = 0;          // no item before it can fail
    size_t failedAt_ = kNone;         // the first item that failed
    uint64_t heldBytes_ = 0;
    size_t heldEntries_ = 0;
    bool closed_ = false;
    std::exception_ptr closeError_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

} // namespace s2b
