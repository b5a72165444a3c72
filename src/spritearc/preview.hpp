// spritearc preview: entries as animated, lossless WebP files that
// browsers, chat programs and image viewers play, half-transparent pixels
// kept half-transparent.
//
// The frames are the selected entries that have pixels, in archive order,
// each its RGBA image as unpack --rgba writes it (a bitmap entry opaque).
// They share one canvas, as wide as the widest and as high as the highest,
// on which each is placed by the anchor:
//
//   centre    x = (W - w) / 2, y = (H - h) / 2   (rounded down)
//   bottom    x = (W - w) / 2, y = H - h         (feet on one line)
//   top-left  x = 0, y = 0
//
// over a transparent canvas or one of a colour (half-transparent pixels
// blended with it), then scaled by a whole factor, nearest neighbour. Each
// frame shows 1/fps seconds; the animation loops.
//
// With groups, one file per animation group (animation_groups.hpp) among
// the selected entries, named by its stem made a safe file name, STEM.webp
// in the output directory.
#pragma once

#include "canvas.hpp"
#include "filesys.hpp"
#include "select.hpp"
#include "status.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace s2b {

enum class Anchor { Centre, Bottom, TopLeft };

constexpr uint32_t kMaxPreviewFps = 100;
constexpr uint32_t kMaxPreviewScale = 64;

struct PreviewOptions {
    std::string archive;
    // The file (default: the archive path without its extension, .webp);
    // with groups, the directory (default: unpack's).
    std::optional<std::string> output;
    EntrySelection selection;
    uint32_t fps = 10;
    uint32_t scale = 1;
    Anchor anchor = Anchor::Centre;
    std::optional<RgbaPixel> background; // none: transparent
    bool groups = false;
};

// Where a w x h frame goes on a W x H canvas.
struct FramePlace {
    uint32_t x = 0;
    uint32_t y = 0;
};
FramePlace placeFrame(Anchor anchor, uint32_t canvasWidth, uint32_t canvasHeight, uint32_t width,
                      uint32_t height);

// Writes the previews; messages go to err. Returns the exit status: 0; 2
// the archive does not open, or nothing to show (no selected entry with
// pixels; with groups, no group); 3 the archive breaks a limit (the
// entries before the break are shown) or memory ran out; 4 a file could
// not be written or would be larger than a WebP holds.
Status previewArchive(const PreviewOptions& options, std::ostream& err, FileSystem& fs);

} // namespace s2b
