/*
 * Reads the file whole, then builds the archive view from its bytes.
 */
#include "archive_load.hpp"

namespace s2b {

LoadedArchive loadArchive(InputFile& in) {
    LoadedArchive a;
    a.id = in.id();
    a.file = readWhole(in, kPositionLimit);
    if (a.changed()) {
        return a;
    }
    // There may be no buffer here, so it is tested before data() is called.
    a.img = archiveImage(a.file.buffer ? a.file.buffer->data() : nullptr, a.file.length,
                         a.file.status == WholeFile::Status::Read);
    return a;
}

} // namespace s2b
