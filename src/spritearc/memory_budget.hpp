// The memory a run lets its images take.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace s2b {

// Half the machine's memory (no limit where the system does not say).
inline uint64_t imageBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
}

} // namespace s2b
