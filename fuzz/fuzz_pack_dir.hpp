// What the pack fuzz targets pack: a small archive (a bitmap B.IMG and an
// RLE sprite HERO.RLE, each 3 x 2) unpacked with --rgba into "d" on an
// in-memory file system, made once; each input changes one file of it.
#pragma once

#include "archive_builder.hpp"
#include "fuzz_invariants.hpp"
#include "inspect.hpp"
#include "pack_command.hpp"
#include "unpacked.hpp"

#include <sstream>
#include <string>

namespace s2b::fuzz {

inline const testing::Unpacked& packDirectoryFiles() {
    static const testing::Unpacked u = [] {
        using namespace s2b::testing;
        Archive a;
        Palette p;
        for (int c = 0; c < kColoursPerPalette; ++c) {
            p.colours[static_cast<size_t>(c)] = rgb565(c & 31, c >> 2, (7 * c) & 31);
        }
        a.palettes = {p};
        BitmapEntry b;
        b.name = nameField("B.IMG");
        b.width = 3;
        b.height = 2;
        b.pixels = {1, 2, 3, 4, 5, 6};
        a.entries = {b, rleOf("HERO.RLE", 3,
                              {concat({transparent(1), opaque({7, 8})}),
                               concat({half({9}), opaque({10, 11})})})};
        return unpackInMemory(build(a));
    }();
    return u;
}

// pack of the directory on fs into out.arc, with little memory for the
// images: it packs or refuses, and writes nothing unless it packs; what it
// packs is an archive that check finds sound. manifest: the directory's
// manifest read already (packDirectoryFiles().manifest, which the targets
// that change an image pack many times), or null to read it.
inline void packChecked(testing::MemoryFileSystem& fs, RgbaChoice rgba,
                        const Manifest* manifest = nullptr) {
    PackOptions o;
    o.dir = testing::kUnpackedDir;
    o.output = "out.arc";
    o.rgba = rgba;
    o.imageMemory = uint64_t{1} << 22;
    o.manifest = manifest;
    std::ostringstream err;
    const int status = exitStatus(packDirectory(o, err, fs));
    check(status == 0 || status == 3, "pack ended with " + std::to_string(status));
    check((status == 0) == (fs.files.count("out.arc") == 1), "pack: the archive and its status");
    check((status == 0) == err.str().empty(), "pack: messages and status disagree");
    if (status == 0) {
        // check called directly: parsing its command line would cost more
        // than the check.
        std::ostringstream out;
        check(checkArchives({"out.arc"}, false, out, fs) == Status::Complete,
              "the packed archive does not check: " + out.str());
    }
}

} // namespace s2b::fuzz
