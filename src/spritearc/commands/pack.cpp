// `spritearc pack`: a directory that unpack made, edited or not, back into
// an archive.
#include "command.hpp"
#include "pack_command.hpp"

#include <memory>

namespace s2b {

CommandRun definePack(CLI::App& command) {
    struct Args {
        PackOptions options;
        std::string output;
        std::string base;
        bool rgba = false;
        bool noRgba = false;
        bool quiet = false;
    };
    auto a = std::make_shared<Args>();
    command.add_option("-o,--output", a->output, "The archive to write (default: DIR.arc)")
        ->type_name("ARCHIVE");
    command
        .add_option("--base", a->base,
                    "The archive DIR was unpacked from: unchanged entries keep its bytes")
        ->type_name("ARCHIVE");
    CLI::Option* rgbaFlag = command.add_flag(
        "--rgba", a->rgba, "Read the NAME.rgba.png files instead of pictures and masks");
    command
        .add_flag("--no-rgba", a->noRgba,
                  "Read pictures and masks only, leaving any NAME.rgba.png aside")
        ->excludes(rgbaFlag);
    command.add_flag("--force", a->options.force, "Replace the archive if it exists");
    command.add_flag("-q,--quiet", a->quiet, "No progress line");
    command.add_option("DIR", a->options.dir, "The directory with manifest.json")->required();
    CLI::App* self = &command;
    return [a, self](const CommandIo& io) {
        PackOptions& o = a->options;
        if (self->count("--output") > 0) {
            o.output = a->output;
        }
        if (self->count("--base") > 0) {
            o.base = a->base;
        }
        o.rgba = a->rgba ? RgbaChoice::Rgba : a->noRgba ? RgbaChoice::Pictures : RgbaChoice::Both;
        o.progress = a->quiet ? Terminal::None : io.errTerminal;
        return packDirectory(o, io.err, io.fs);
    };
}

} // namespace s2b
