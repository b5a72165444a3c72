// Fuzz target: the input is an archive, unpacked by spritearc unpack in
// memory. It ends as check does, with check's line as its message, and its
// manifest stops where the walk stops and names only files it wrote.
#include "fuzz_checked.hpp"
#include "manifest.hpp"
#include "unpack.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    const s2b::fuzz::Checked checked = s2b::fuzz::checked(data, size);
    if (s2b::fuzz::pixelsOf(checked.walk) > s2b::fuzz::kWritePixels) {
        return 0;
    }
    s2b::testing::MemoryFileSystem fs = s2b::fuzz::withArchive(data, size);
    s2b::UnpackOptions o;
    o.archive = "in.arc";
    o.level = 0;
    std::ostringstream err;
    const int status = s2b::exitStatus(s2b::unpackArchive(o, err, fs));
    check(status == checked.status, "unpack ends with " + std::to_string(status) + ", check with " +
                                        std::to_string(checked.status));
    check(status == 0 ? err.str().empty() : err.str() == "spritearc: " + checked.line,
          "unpack: not check's line on stderr");
    const auto manifestFile = fs.files.find("in/manifest.json");
    check(manifestFile != fs.files.end(), "unpack wrote no manifest");
    const s2b::Manifest m =
        s2b::parseManifest(std::string(manifestFile->second.begin(), manifestFile->second.end()));
    check(m.size == size, "manifest: wrong size");
    check(m.error.has_value() == (status != 0), "manifest: error and status disagree");
    check(m.entries.size() == checked.walk.entries.size(),
          "manifest and check disagree on the entries");
    for (const s2b::ManifestEntry& e : m.entries) {
        for (const auto& file : {e.picture, e.mask, e.rgba}) {
            check(!file || fs.files.count("in/" + *file) == 1, "manifest names a missing file");
        }
        check(e.picture.has_value() == (e.width > 0 && e.height > 0),
              "manifest: a picture for an empty entry, or none for an image");
    }
    return 0;
}
