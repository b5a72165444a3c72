#include "load.hpp"

#include <memory>
#include <new>

namespace s2b {

bool loadForWriting(const std::string& path, std::ostream& err, FileSystem& fs, Inspection& r,
                    LoadedArchive& loaded) {
    r.path = path;
    r.pathText = fs.nameText(path);
    std::unique_ptr<InputFile> in = fs.openRead(path, r.openError);
    if (in == nullptr) {
        err << "spritearc: " << path << ": " << errorText(r) << "\n";
        return false;
    }
    r.opened = true;
    try {
        loaded = loadArchive(*in);
    } catch (const MalformedArchive& e) {
        r.error = e;
    } catch (const std::bad_alloc&) {
        r.outOfMemory = true;
    }
    if (loaded.file.status == WholeFile::Status::Changed) {
        err << "spritearc: " << path << ": it kept changing while it was read; nothing done\n";
        r.opened = false;
        return false;
    }
    if (r.status() != Status::Complete) {
        err << "spritearc: " << path << ": " << errorText(r) << "\n";
        return false;
    }
    fs.keepIntact(in->id());
    return true;
}

} // namespace s2b
