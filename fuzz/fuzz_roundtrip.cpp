// Fuzz target: the input is an archive. When sprite2bmp converts it
// completely, spritearc unpack takes it apart in memory and it is packed
// again:
// sprite2bmp's files of the packed archive must be those of the input (row
// padding aside), and packing on the input as the original must give the
// input back byte for byte.
#include "fuzz_invariants.hpp"
#include "pack.hpp"
#include "unpacked.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    using namespace s2b::testing;
    const Bytes archive(data, data + size);
    const std::map<std::string, BmpContent> files = sprite2bmpFiles(archive);
    if (files.empty()) {
        return 0; // it does not convert completely (or writes nothing)
    }
    Unpacked u;
    try {
        u = unpackInMemory(archive);
    } catch (const std::runtime_error& e) {
        check(false, std::string("unpack failed on an archive that converts: ") + e.what());
    }
    try {
        const Bytes packed = s2b::packArchive(u.manifest, u.images, nullptr);
        const std::map<std::string, BmpContent> again = sprite2bmpFiles(packed);
        check(again.size() == files.size(), "pack: other files");
        for (const auto& [path, content] : files) {
            const auto it = again.find(path);
            check(it != again.end(), "pack: " + path + " missing");
            check(it->second.header == content.header, "pack: " + path + ": header or palette");
            check(it->second.pixels == content.pixels, "pack: " + path + ": pixels");
        }
        const s2b::Image base{archive.data(), static_cast<int64_t>(archive.size())};
        check(s2b::packArchive(u.manifest, u.images, &base) == archive,
              "pack --base: not the original");
    } catch (const s2b::PackError& e) {
        check(false, std::string("pack refused an archive that converts: ") + e.what());
    }
    return 0;
}
