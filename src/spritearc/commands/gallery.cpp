// `spritearc gallery`: a page that shows the entries of archives in any
// browser.
#include "gallery.hpp"
#include "command.hpp"

#include <memory>

namespace s2b {

CommandRun defineGallery(CLI::App& command) {
    auto o = std::make_shared<GalleryOptions>();
    command
        .add_option("-o,--output", o->output,
                    "The directory of index.html and the images (default: the first archive's "
                    "path without its extension, -gallery)")
        ->type_name("DIR");
    command.add_option("ARCHIVE", o->archives, "The archives, each a section of the page")
        ->required();
    return [o](const CommandIo& io) {
        // Works on a copy, so expanding the archive arguments changes this run's list alone. The
        // shared options that CLI11 filled stay as parsed, and the returned callback owns them, so
        // it must be kept until parsing is over.
        GalleryOptions run = *o;
        run.archives = expandArchives(o->archives, io.fs);
        run.progress = io.errTerminal;
        return galleryOfArchives(run, io.err, io.fs);
    };
}

} // namespace s2b
