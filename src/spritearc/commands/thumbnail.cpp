// `spritearc thumbnail`: a small PNG of the archive's first entries, for
// file managers.
#include "thumbnail.hpp"
#include "command.hpp"

#include <memory>

namespace s2b {

CommandRun defineThumbnail(CLI::App& command) {
    auto o = std::make_shared<ThumbnailOptions>();
    command
        .add_option("-s,--size", o->size,
                    "The picture's longest side at most, in pixels (default 256)")
        ->check(numberIn(kMinThumbnailSize, kMaxThumbnailSize));
    command.add_option("ARCHIVE", o->archive, "The archive")->required();
    command.add_option("OUTPUT", o->output, "The PNG file to write")->required();
    return [o](const CommandIo& io) { return thumbnailArchive(*o, io.err, io.fs); };
}

} // namespace s2b
