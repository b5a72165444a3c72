// What check says of the input as in.arc, for the targets that compare a
// command with it: the status, check's line, and the entries before the one
// that breaks a limit.
#pragma once

#include "fuzz_invariants.hpp"
#include "inspect.hpp"
#include "memory_fs.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace s2b::fuzz {

// The input as in.arc on an in-memory file system.
inline testing::MemoryFileSystem withArchive(const uint8_t* data, size_t size) {
    testing::MemoryFileSystem fs;
    fs.files["in.arc"].assign(data, data + size);
    return fs;
}

struct Checked {
    int status = -1;
    std::string line; // "in.arc: ...\n"
    Inspection walk;
};

inline Checked checked(const uint8_t* data, size_t size) {
    testing::MemoryFileSystem fs = withArchive(data, size);
    std::ostringstream out;
    Checked c;
    c.status = exitStatus(checkArchives({"in.arc"}, false, out, fs));
    c.line = out.str();
    c.walk = inspect("in.arc", fs);
    check(exitStatus(c.walk.status()) == c.status, "check and the walk disagree");
    return c;
}

// Archives whose images hold more pixels than this are left out by the
// targets that write files: each run would cost milliseconds (encoding every
// pixel) where the walk costs microseconds.
constexpr int64_t kWritePixels = int64_t{1} << 16;

// The pixels of the entries check reads.
inline int64_t pixelsOf(const Inspection& r) {
    int64_t pixels = 0;
    for (const EntryRecord& e : r.entries) {
        pixels += int64_t{e.head.width} * e.head.height;
    }
    return pixels;
}

} // namespace s2b::fuzz
