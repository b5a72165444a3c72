// The status line of unpack and pack on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace s2b {

// The status line: entries done of all, MB written or read, time taken;
// drawn at most ten times a second and cleared before any message and at
// the end. The label comes first (an archive's name, when there are
// several).
class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    Progress(bool on, std::ostream& err, size_t total, const std::string& label = "",
             Clock::time_point start = Clock::now())
        : on_(on), err_(err), total_(total), label_(label), start_(start) {}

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
        char line[160];
        std::snprintf(line, sizeof line, "\r%s%zu/%zu entries, %.1f MB, %.1f s\x1b[K",
                      label_.c_str(), done, total_, static_cast<double>(bytes) / 1e6, seconds);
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
    std::string label_;
    Clock::time_point start_;
    Clock::time_point last_;
    bool shown_ = false;
};

} // namespace s2b
