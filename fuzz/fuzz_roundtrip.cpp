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

namespace {

// Archives whose images hold more pixels than this are left out: a round
// trip of one costs milliseconds a run (every pixel converted, encoded,
// decoded and packed four times), which would keep the target at tens of
// runs a second; the walk below costs microseconds.
constexpr int64_t kRoundTripPixels = int64_t{1} << 16;

// The pixels of an archive's entries, by a walk that stops at a break (such
// an archive does not convert and is left out anyway).
int64_t archivePixels(const s2b::ArchiveView& img) {
    int64_t pixels = 0;
    try {
        const s2b::ArchiveHead head = s2b::readArchiveHead(img);
        s2b::EntryRecord e;
        int64_t pos = head.firstEntry;
        for (int i = 0; i < head.nbrOfImg && pixels <= kRoundTripPixels; ++i) {
            s2b::readEntry(img, head, pos, i, s2b::RecordUse{false, false}, e);
            pixels += int64_t{e.head.width} * e.head.height;
            pos = e.next;
        }
    } catch (const s2b::MalformedArchive&) {
        return -1;
    }
    return pixels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    using namespace s2b::testing;
    const s2b::ArchiveView input{data, static_cast<int64_t>(size)};
    const int64_t pixels = archivePixels(input);
    if (pixels < 0 || pixels > kRoundTripPixels) {
        return 0;
    }
    const Bytes archive(data, data + size);
    const std::map<std::string, BmpContent> files = sprite2bmpFiles(archive, 1);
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
        const std::map<std::string, BmpContent> again = sprite2bmpFiles(packed, 1);
        check(again.size() == files.size(), "pack: other files");
        for (const auto& [path, content] : files) {
            const auto it = again.find(path);
            check(it != again.end(), "pack: " + path + " missing");
            check(it->second.header == content.header, "pack: " + path + ": header or palette");
            check(it->second.pixels == content.pixels, "pack: " + path + ": pixels");
        }
        const s2b::ArchiveView base{archive.data(), static_cast<int64_t>(archive.size())};
        check(s2b::packArchive(u.manifest, u.images, &base) == archive,
              "pack --base: not the original");
    } catch (const s2b::PackError& e) {
        check(false, std::string("pack refused an archive that converts: ") + e.what());
    }
    return 0;
}
