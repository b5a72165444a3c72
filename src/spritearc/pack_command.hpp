// spritearc pack: a directory that unpack made (its manifest and the images
// it names, edited or not) back into an archive.
//
// What it reads: every PNG file of any colour type and bit depth, with or
// without tRNS, interlaced or not (16-bit samples only where they are exact
// 8-bit values). A picture gives its pixels' indices: an indexed image whose
// palette is the entry's by its indices, every other image by its colours,
// each colour taken as the original's index at that pixel where that index
// has the colour (with --base), else as the lowest index with it. Its pixels
// are opaque where the mask does not make them transparent. A mask holds
// the opaque greys 0, 128 and 255; an rgba image the alphas 0, 128 and 255.
//
// With a remap, a colour that the palette does not hold is mapped onto it
// (remap.hpp) instead of refusing the pack, and so is alpha between the
// mask levels; every pixel whose colour the palette holds keeps its index.
#pragma once

#include "filesys.hpp"
#include "manifest.hpp"
#include "remap.hpp"
#include "status.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace s2b {

// Which files of an RLE entry give its images.
enum class RgbaChoice {
    Both,     // picture and mask, and the rgba image where there is one must agree
    Rgba,     // the rgba image alone (--rgba)
    Pictures, // picture and mask alone (--no-rgba)
};

// What pack does with colours and alphas that the archive cannot hold.
struct PackRemap {
    std::optional<RemapMethod> method; // none: such a pixel refuses the pack
    std::array<bool, 256> reserved{};  // indices a remap never chooses
    AlphaCut alphaCut;                 // an RLE entry's alpha onto its mask
    std::optional<Rgb8> background;    // a bitmap entry's picture laid over it
};

struct PackOptions {
    std::string dir;
    std::optional<std::string> output; // default: defaultPackOutput(dir)
    std::optional<std::string> base;   // the archive DIR was unpacked from
    RgbaChoice rgba = RgbaChoice::Both;
    bool force = false;                 // replace an existing output
    Terminal progress = Terminal::None; // the status line on err, as it is drawn there
    // Bytes the images may take in all; 0: half the machine's memory.
    uint64_t imageMemory = 0;
    PackRemap remap;
    int jobs = 1;       // threads that remap entries
    bool report = true; // a line for each entry remapped or given a palette
    // A new archive from the plain PNG files of DIR, which has no manifest:
    // these palette files are its palettes.
    std::vector<std::string> newPalettes;
    // The directory's manifest, read already (by a caller that packs the
    // same one many times); null: read DIR/manifest.json.
    const Manifest* manifest = nullptr;
};

// The output path when none is given: the directory's own name with ".arc"
// appended, beside it ("sprites/" and "sprites/." give "sprites.arc", "."
// gives "../NAME.arc" with NAME the working directory's name). None for a
// directory without a name (the root).
std::optional<std::string> defaultPackOutput(const std::string& dir);

// Packs the directory; messages go to err (prefixed "spritearc: ", control
// bytes escaped). Nothing is written unless every check passes, and the
// archive takes its path's place only when it is complete. Returns the exit
// status: 0; 2 nothing done (the manifest or the original does not open, or
// the output exists without force, or is the original); 3 the manifest, an
// image or a limit of the format refuses the pack, or memory ran out; 4 the
// archive could not be written.
Status packDirectory(const PackOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
