// What unpack and pack share of a run: the status line on a terminal, and
// the memory one run's images may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <unistd.h>

namespace s2b {

// Memory the images of a run may take: half the machine's.
inline uint64_t imageBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
}

// The status line: entries done of all, MB written or read, time taken;
// drawn at most ten times a second and cleared before any message and at
// the end.
class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    Progress(bool on, std::ostream& err, size_t total) : on_(on), err_(err), total_(total) {}

    void update(size_t done, uint64_t bytes, bool force = false) {
        if (!on_) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char line[128];
        std::snprintf(line, sizeof line, "\r%zu/%zu entries, %.1f MB, %.1f s\x1b[K", done, total_,
                      static_cast<double>(bytes) / 1e6, seconds);
        err_ << line << std::flush;
    }

    void clear() {
        if (on_ && shown_) {
            err_ << "\r\x1b[K" << std::flush;
            shown_ = false;
        }
    }

  private:
    bool on_;
    std::ostream& err_;
    size_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_;
    bool shown_ = false;
};

} // namespace s2b
