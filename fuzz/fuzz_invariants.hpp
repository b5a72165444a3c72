// The checks every fuzz target makes after a run. A broken invariant prints
// what broke and traps, so libFuzzer (or the replay driver) reports the input.
#pragma once

#include "memory_fs.hpp"
#include "naming.hpp"
#include "run.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace s2b::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

inline uint32_t le16(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8;
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

// The 54-byte header, the 1024-byte palette and the rows the header promises.
inline void checkBmp(const std::string& path, const std::vector<uint8_t>& b) {
    constexpr size_t kHeader = 54;
    constexpr uint64_t kPixels = 1078;
    check(b.size() >= kHeader, path + ": shorter than a BMP header");
    check(b[0] == 'B' && b[1] == 'M', path + ": no BM signature");
    check(le32(b, 2) == b.size(), path + ": length differs from the file-size field");
    check(kPixels + le32(b, 34) == b.size(), path + ": length differs from 1078 + image size");
    check(le32(b, 10) == kPixels, path + ": pixel offset is not 1078");
    check(le16(b, 28) == 8, path + ": not 8 bits per pixel");
    // Width and height are 16-bit values (upper halves zero); rows are padded to 4.
    const uint64_t width = le32(b, 18);
    const uint64_t height = le32(b, 22);
    check(width <= 0xFFFF && height <= 0xFFFF, path + ": width or height beyond 16 bits");
    check((width + 3) / 4 * 4 * height == le32(b, 34),
          path + ": image size differs from padded width * height");
}

// Every file the run left is a complete BMP inside the output directory. The
// archive stays as it was, unless the options name it as an output: then it
// was replaced (or removed after a failed write) like any other output.
inline void checkFiles(const s2b::testing::MemoryFileSystem& fs, const std::string& archivePath,
                       const uint8_t* archive, size_t archiveSize, const std::string& outputDir) {
    const std::string prefix = outputDir + s2b::kDirSeparator;
    for (const auto& [path, bytes] : fs.files) {
        if (path == archivePath && bytes.size() == archiveSize &&
            (archiveSize == 0 || std::equal(archive, archive + archiveSize, bytes.begin()))) {
            continue;
        }
        check(path.compare(0, prefix.size(), prefix) == 0,
              path + ": written outside the output directory " + outputDir);
        checkBmp(path, bytes);
    }
}

// The exit status is one of 0..4.
inline int checkOutcome(s2b::Status outcome) {
    const int status = s2b::exitStatus(outcome);
    check(status >= 0 && status <= 4, "exit status " + std::to_string(status) + " beyond 0..4");
    check(status != 2, "the archive was there, yet the run could not open it");
    return status;
}

} // namespace s2b::fuzz
