// `spritearc preview`: entries as an animated, lossless WebP file, or one
// for each animation group.
#include "preview.hpp"
#include "command.hpp"

#include <cctype>
#include <memory>

namespace s2b {

namespace {

// "#RRGGBB" as an opaque pixel; nothing for any other text.
std::optional<RgbaPixel> colourOf(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') {
        return std::nullopt;
    }
    RgbaPixel p{0, 0, 0, 255};
    for (size_t k = 0; k < 3; ++k) {
        const std::string pair = text.substr(1 + 2 * k, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return std::nullopt;
        }
        p[k] = static_cast<uint8_t>(std::stoi(pair, nullptr, 16));
    }
    return p;
}

Anchor anchorOf(const std::string& text) {
    if (text == "bottom") {
        return Anchor::Bottom;
    }
    return text == "top-left" ? Anchor::TopLeft : Anchor::Centre;
}

} // namespace

CommandRun definePreview(CLI::App& command) {
    struct Args {
        PreviewOptions options;
        SelectionArgs selection;
        std::string anchor = "centre";
        std::string background = "none";
    };
    auto a = std::make_shared<Args>();
    PreviewOptions& o = a->options;
    command
        .add_option("-o,--output", o.output,
                    "The WebP file to write (default: the archive path without its extension, "
                    ".webp); with --groups, the directory (default: unpack's)")
        ->type_name("FILE");
    addSelection(command, a->selection);
    command.add_option("--fps", o.fps, "Frames a second (default 10)")
        ->check(CLI::Range(uint32_t{1}, kMaxPreviewFps));
    command.add_option("--scale", o.scale, "Each pixel N x N pixels (default 1)")
        ->type_name("N")
        ->check(CLI::Range(uint32_t{1}, kMaxPreviewScale));
    command
        .add_option("--anchor", a->anchor,
                    "Where a frame smaller than the canvas goes: centre (default), bottom "
                    "(centred on the bottom line) or top-left")
        ->check(CLI::IsMember({"centre", "center", "bottom", "top-left"}));
    command
        .add_option("--background", a->background,
                    "The canvas: none (transparent, the default) or a colour #RRGGBB")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text == "none" || colourOf(text) ? std::string()
                                                        : "not none or #RRGGBB: " + text;
            },
            "none|#RRGGBB"));
    command.add_flag("--groups", o.groups,
                     "One file per animation: entries whose names differ only by a trailing "
                     "number (WALK01, WALK02, ...), named by the common stem");
    command.add_option("ARCHIVE", o.archive, "The archive")->required();
    return [a](const CommandIo& io) {
        a->options.selection = selectionOf(a->selection);
        a->options.anchor = anchorOf(a->anchor);
        a->options.background = colourOf(a->background);
        return previewArchive(a->options, io.err, io.fs);
    };
}

} // namespace s2b
