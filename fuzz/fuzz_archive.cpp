// Fuzz target: the input is the archive, converted with the default options
// into an empty in-memory file system, on the calling thread (starting
// threads costs more than most runs; the options target runs on several).
#include "fuzz_invariants.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    s2b::testing::MemoryFileSystem fs;
    fs.files["in.arc"].assign(data, data + size);
    const s2b::Status outcome = s2b::run({"sprite2bmp", "in.arc"}, fs, 1);
    const int status = s2b::fuzz::checkOutcome(outcome);
    s2b::fuzz::check(status != 1, "status 1 without an option");
    // No output can be named in.arc: it must be left as it was.
    s2b::fuzz::check(fs.files.count("in.arc") == 1, "the archive is gone");
    s2b::fuzz::checkFiles(fs, "in.arc", data, size, "in");
    return 0;
}
