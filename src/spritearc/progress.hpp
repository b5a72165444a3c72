// The status line of unpack and pack on a terminal.
#pragma once

#include "filesys.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace s2b {

// The status line: entries done of all and what is done to them ("entries
// written"), the MB that counts and what they are ("MB written"; none when
// that is empty), time taken; drawn at most ten times a second and cleared
// before any message and at the end. The label comes first (an archive's
// number, when there are several). A run of several stages draws them on
// the same line, each saying what it counts. Each drawing starts with a carriage return; the rest
// of the line is cleared with an escape code where the terminal takes them, else with spaces over
// what the drawing before left.
class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    Progress(Terminal terminal, std::ostream& err, size_t total, const std::string& label = "",
             Clock::time_point start = Clock::now(), std::string what = "entries written",
             std::string bytesWhat = "MB written")
        : terminal_(terminal), err_(err), total_(total), label_(label), start_(start),
          what_(std::move(what)), bytesWhat_(std::move(bytesWhat)) {}

    // What the line counts from now on; it is drawn anew at the next update.
    void stage(std::string what, std::string bytesWhat) {
        what_ = std::move(what);
        bytesWhat_ = std::move(bytesWhat);
        last_ = Clock::time_point();
    }

    void update(size_t done, uint64_t bytes, bool force = false) {
        if (terminal_ == Terminal::None) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!force && shown_ > 0 && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char megabytes[64] = "";
        if (!bytesWhat_.empty()) {
            std::snprintf(megabytes, sizeof megabytes, ", %.1f %s",
                          static_cast<double>(bytes) / 1e6, bytesWhat_.c_str());
        }
        char line[192];
        const int n = std::snprintf(line, sizeof line, "%s%zu/%zu %s%s, %.1f s", label_.c_str(),
                                    done, total_, what_.c_str(), megabytes, seconds);
        const size_t length = n > 0 ? std::min(static_cast<size_t>(n), sizeof line - 1) : 0;
        err_ << '\r' << std::string_view(line, length);
        endLine(length);
        err_ << std::flush;
        shown_ = std::max<size_t>(length, 1);
    }

    void clear() {
        if (shown_ > 0) {
            err_ << '\r';
            endLine(0);
            if (terminal_ != Terminal::Escapes) {
                err_ << '\r';
            }
            err_ << std::flush;
            shown_ = 0;
        }
    }

  private:
    // Clears the rest of the line after the text just drawn, length long;
    // without escape codes the cursor then stands after the spaces.
    void endLine(size_t length) {
        if (terminal_ == Terminal::Escapes) {
            err_ << "\x1b[K";
        } else if (shown_ > length) {
            err_ << std::string(shown_ - length, ' ');
        }
    }

    Terminal terminal_;
    std::ostream& err_;
    size_t total_;
    std::string label_;
    Clock::time_point start_;
    std::string what_;
    std::string bytesWhat_;
    Clock::time_point last_;
    size_t shown_ = 0; // the length of the line on screen; 0: none
};

} // namespace s2b
