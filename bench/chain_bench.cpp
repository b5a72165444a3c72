// Benchmark: an RLE entry whose rows all walk the same long chain of
// zero-pixel codes. 4 MiB of pixel data, 4 pixels wide, 4,096 rows; every
// other row spans the whole data (offsets alternate 0 and the data's
// length), so a walk that went through the chain for each row would read
// 8 GiB. Prints the median time of the whole conversion, in memory.
//
// Usage: sprite2bmp_chain_bench [--runs=N]
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace s2b::testing;

namespace {

Bytes chainArchive() {
    constexpr size_t kDataSize = size_t{4} << 20;
    constexpr uint16_t kRows = 4096;
    const Bytes chain = {0x00, 0xFF, 0x00, 0xFE, 0x00};
    const Bytes last = {0x04, 0x01, 0x02, 0x03, 0x04};
    Bytes data;
    data.reserve(kDataSize);
    while (data.size() + chain.size() + last.size() <= kDataSize) {
        data.insert(data.end(), chain.begin(), chain.end());
    }
    data.resize(kDataSize - last.size(), 0x00);
    data.insert(data.end(), last.begin(), last.end());
    RleEntry e;
    e.name = nameField("CHAIN.RLE");
    e.width = 4;
    e.height = kRows;
    e.data = data;
    for (uint16_t j = 0; j < kRows; ++j) {
        e.offsets.push_back(j % 2 == 0 ? 0 : static_cast<uint32_t>(data.size()));
    }
    Archive a;
    a.palettes.resize(1);
    a.entries = {e};
    return build(a);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 9;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) {
            runs = std::max(1, std::atoi(arg.c_str() + 7));
        }
    }
    const Bytes archive = chainArchive();
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        MemoryFileSystem fs;
        fs.files["in.arc"] = archive;
        const auto start = std::chrono::steady_clock::now();
        const int status = s2b::exitStatus(s2b::run({"sprite2bmp", "in.arc"}, fs));
        const auto stop = std::chrono::steady_clock::now();
        if (status != 0 || fs.files.count("in/CHAIN.BMP") == 0) {
            std::fprintf(stderr, "chain benchmark: the run ended with status %d\n", status);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("chain: 4 MiB RLE entry, 4 x 4096, every other row spans the whole data: "
                "%.1f ms (median of %d runs, in memory)\n",
                ms[ms.size() / 2], runs);
    return 0;
}
