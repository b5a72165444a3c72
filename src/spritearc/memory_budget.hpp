// The memory a run lets its images take.
#pragma once

#include "filesys.hpp"

#include <cstdint>

namespace s2b {

// Half the machine's memory (no limit where the system does not say).
inline uint64_t imageBudget() {
    const uint64_t memory = physicalMemory();
    return memory > 0 ? memory / 2 : UINT64_MAX;
}

} // namespace s2b
