// `spritearc unpack`: every entry as PNG files with a manifest.
#include "unpack.hpp"
#include "command.hpp"
#include "png.hpp"
#include "threads.hpp"

#include <memory>

namespace s2b {

CommandRun defineUnpack(CLI::App& command) {
    struct Args {
        UnpackOptions options;
        bool quiet = false;
        SelectionArgs selection;
        std::vector<std::string> paths;
    };
    auto a = std::make_shared<Args>();
    UnpackOptions& o = a->options;
    // Set before parsing, so that a -j on the command line replaces it.
    o.jobs = availableCores();
    CLI::Option* output =
        command
            .add_option("-o,--output", o.outputDir,
                        "Output directory of the one archive (default: the archive path "
                        "without its extension)")
            ->type_name("DIR");
    // --output names the directory of a single archive, while --into names a parent in which each
    // archive gets its own, so the two cannot be combined.
    command
        .add_option("--into", o.intoDir,
                    "Unpack each archive into DIR/NAME, NAME its default directory's name")
        ->type_name("DIR")
        ->excludes(output);
    command.add_flag("--rgba", o.rgba, "Also write NAME.rgba.png for each RLE entry");
    command.add_option("-j,--jobs", o.jobs, "Encoding threads (default: the cores)")
        ->check(numberIn(1, 1024));
    addCompression(command, o.level);
    command.add_flag("-q,--quiet", a->quiet, "No progress line");
    command.add_flag("--force", o.force,
                     "Unpack into a directory that holds an earlier unpack's manifest");
    command.add_flag("--palettes", o.palettes,
                     "Also write each palette as PAL000.gpl, .pal, .act and .png");
    addSelection(command, a->selection);
    command.add_option("ARCHIVE", a->paths, "The archives")->required();
    return [a](const CommandIo& io) {
        // The terminal is known only when the command runs, hence progress is settled here and not
        // with the other options; --quiet overrides whatever terminal there is.
        a->options.progress = a->quiet ? Terminal::None : io.errTerminal;
        a->options.selection = selectionOf(a->selection);
        // The archive arguments are expanded at this point, through the run's file system, and
        // passed beside the options: a->options itself holds no list of them.
        return unpackArchives(a->options, expandArchives(a->paths, io.fs), io.err, io.fs);
    };
}

} // namespace s2b
