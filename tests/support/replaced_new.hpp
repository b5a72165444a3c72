// The global operator new and delete of a test executable, replaced by two
// functions that the including file defines before it includes this:
//
//   void* testAllocate(std::size_t n); // throws std::bad_alloc
//   void testRelease(void* p) noexcept;
//
// Include it in one file of the executable only.
#pragma once

#include <cstddef>
#include <new>

void* operator new(std::size_t n) {
    return testAllocate(n);
}
void* operator new[](std::size_t n) {
    return testAllocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return testAllocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return testAllocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    testRelease(p);
}
void operator delete[](void* p) noexcept {
    testRelease(p);
}
void operator delete(void* p, std::size_t) noexcept {
    testRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    testRelease(p);
}
