// The benchmark's input archives, made with the archive builder, and the
// names of the files the converter writes for them (in the order it writes
// them, relative to the output directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace s2b::bench {

struct Workload {
    std::string name;        // "S" or "B"
    std::string description; // one line for the report
    std::vector<uint8_t> archive;
    std::vector<std::string> outputs; // file names, in writing order
    std::vector<uint64_t> sizes;      // expected length of each output
    uint64_t outputBytes = 0;         // sum of sizes
    uint64_t rlePixels[3] = {};       // RLE pixels: transparent, half, opaque
};

// Many small entries: 20,000 RLE entries of 32 x 32 and 5,000 bitmap
// entries of 48 x 48, one palette.
Workload smallEntries();

// The same kinds of entry, 45,000 of them: 36,000 RLE and 9,000 bitmap.
Workload sheetEntries();

// 64,000 of them (51,200 RLE, 12,800 bitmap): sheet's memory.
Workload sheetEntries64k();

// Four RLE entries of 16384 x 16384, every pixel transparent (8.5 MB):
// sheet's memory on entries as large as a page (with hugeEntry, one bitmap
// of that size).
Workload transparentGiants();

// Few large entries: 6 RLE entries of 4096 x 2048 (shapes with soft edges
// and a translucent shadow on a transparent background) and 2 bitmap
// entries of 4096 x 2048.
Workload bigEntries();

// One bitmap entry of 16384 x 16384: a file that one thread would deflate
// alone but for the pieces of the PNG writer, and a page of its own for
// sheet.
Workload hugeEntry();

// A workload's archive written to a file by a child process, so that the
// caller never holds it: a command's peak resident size, as wait4 gives
// it, counts that of the process it was forked or spawned from (the
// kernel keeps the higher of the two at exec).
struct WorkloadFile {
    std::string name;
    std::string description;
    uint64_t bytes = 0;
};
WorkloadFile writeWorkload(Workload (*make)(), const std::filesystem::path& path);

} // namespace s2b::bench
