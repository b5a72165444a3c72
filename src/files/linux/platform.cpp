/*
 * Asks the C library about stderr, wildcard matches and installed memory, keeping no state.
 */
#include "filesys.hpp"

#include <algorithm>
#include <cstdint>
#include <fnmatch.h>
#include <string>
#include <unistd.h>

namespace s2b {

Terminal errorTerminal() {
    return isatty(STDERR_FILENO) == 1 ? Terminal::Escapes : Terminal::None;
}

bool namePatternMatches(const std::string& pattern, const std::string& name) {
    // Without FNM_PATHNAME, * also matches a slash.
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    // Widened before multiplying, so a 32-bit long cannot overflow.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

} // namespace s2b
