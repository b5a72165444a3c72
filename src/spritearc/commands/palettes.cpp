// `spritearc palettes`: every palette as files that pixel editors load.
#include "palettes.hpp"
#include "command.hpp"

#include <algorithm>
#include <memory>

namespace s2b {

CommandRun definePalettes(CLI::App& command) {
    struct Args {
        PalettesOptions options;
        std::vector<std::string> formats;
    };
    auto a = std::make_shared<Args>();
    command
        .add_option("-o,--output", a->options.outputDir,
                    "Output directory (default: the archive path without its extension)")
        ->type_name("DIR");
    // The names may be joined by commas, but the option does not take the next word as well, so
    // ARCHIVE can follow it directly.
    command.add_option("--format", a->formats, "The formats: gpl,pal,act,png (default: all)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(choiceOf({"gpl", "pal", "act", "png"}));
    command.add_option("ARCHIVE", a->options.archive, "The archive")->required();
    return [a](const CommandIo& io) {
        PalettesOptions& o = a->options;
        // Without --format, the list that PalettesOptions starts with stands.
        if (!a->formats.empty()) {
            o.formats.clear();
            // Goes through the known formats and not the arguments, which fixes the order and
            // drops repeats: "png,gpl,png" yields gpl and png once each, in the order of
            // kPaletteFormats.
            for (const PaletteFormat f : kPaletteFormats) {
                if (std::count(a->formats.begin(), a->formats.end(), paletteFormatName(f)) > 0) {
                    o.formats.push_back(f);
                }
            }
        }
        return writeArchivePalettes(o, io.err, io.fs);
    };
}

} // namespace s2b
