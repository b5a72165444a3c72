// Fuzz target: the input is a manifest. One that reads is written and read
// back the same; pack takes it with the images of a small unpack, and packs
// or refuses.
#include "fuzz_pack_dir.hpp"
#include "manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace s2b;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string once = manifestText(parseManifest(text));
        fuzz::check(manifestText(parseManifest(once)) == once,
                    "a manifest written does not read back the same");
    } catch (const BadManifest&) {
    }
    testing::MemoryFileSystem fs = fuzz::packDirectoryFiles().fs;
    fs.files["d/manifest.json"].assign(data, data + size);
    fuzz::packChecked(fs, RgbaChoice::Both);
    return 0;
}
