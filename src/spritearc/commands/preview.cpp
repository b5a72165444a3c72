// `spritearc preview`: entries as an animated, lossless WebP file, or one
// for each animation group.
#include "preview.hpp"
#include "command.hpp"

#include <memory>

namespace s2b {

namespace {

// Both spellings, "centre" and "center", end in the last branch, as would any other word. The
// choices checked on --anchor are what keep a misspelt word from being taken for the centre, so a
// new anchor needs a change in both places.
Anchor anchorOf(const std::string& word) {
    if (word == "bottom") {
        return Anchor::Bottom;
    }
    return word == "top-left" ? Anchor::TopLeft : Anchor::Centre;
}

} // namespace

CommandRun definePreview(CLI::App& command) {
    struct Args {
        PreviewOptions options;
        SelectionArgs selection;
        std::string anchor = "centre";
    };
    auto a = std::make_shared<Args>();
    // Refers into the shared Args, which the returned callback keeps alive. The lambdas below
    // capture the pointer a and not this reference, so that they hold a share in the object
    // themselves.
    PreviewOptions& o = a->options;
    command
        .add_option("-o,--output", o.output,
                    "The WebP file to write (default: the archive path without its extension, "
                    ".webp); with --groups, the directory (default: unpack's)")
        ->type_name("FILE");
    addSelection(command, a->selection);
    command.add_option("--fps", o.fps, "Frames a second (default 10)")
        ->check(numberIn(1, kMaxPreviewFps));
    command.add_option("--scale", o.scale, "Each pixel N x N pixels (default 1)")
        ->type_name("N")
        ->check(numberIn(1, kMaxPreviewScale));
    command
        .add_option("--anchor", a->anchor,
                    "Where a frame smaller than the canvas goes: centre (default), bottom "
                    "(centred on the bottom line) or top-left")
        ->check(choiceOf({"centre", "center", "bottom", "top-left"}));
    command
        .add_option(
            "--background",
            [a](const CLI::results_t& v) {
                // The word none is accepted in any case and clears the colour again, which leaves
                // the canvas transparent. Any other text must be a colour, which is stored with
                // alpha 255: #FF0000 becomes 255, 0, 0, 255.
                if (CLI::detail::to_lower(v.back()) == "none") {
                    a->options.background.reset();
                } else {
                    const Rgb8 c = colourOption(v.back(), "--background");
                    a->options.background = RgbaPixel{c.red, c.green, c.blue, 255};
                }
                return true;
            },
            "The canvas: none (transparent, the default) or a colour")
        ->type_name("#RRGGBB|none");
    command.add_flag("--groups", o.groups,
                     "One file per animation: entries whose names differ only by a trailing "
                     "number (WALK01, WALK02, ...), named by the common stem");
    command.add_option("ARCHIVE", o.archive, "The archive")->required();
    return [a](const CommandIo& io) {
        // The selection and the anchor are still raw arguments when the options are defined, so
        // they can be converted only here, once parsing has filled them.
        a->options.selection = selectionOf(a->selection);
        a->options.anchor = anchorOf(a->anchor);
        return previewArchive(a->options, io.err, io.fs);
    };
}

} // namespace s2b
