/*
 * Opens and loads one archive, records each failure in r so that r.status() can give the exit
 * status, and protects the file through keepIntact only once the load has succeeded.
 */
#include "load.hpp"

#include "command_status.hpp"

#include <memory>
#include <new>

namespace s2b {

bool loadForWriting(const std::string& path, std::ostream& err, FileSystem& fs, Inspection& r,
                    LoadedArchive& loaded, const KeptFiles& alsoKept) {
    r.path = path;
    r.pathText = fs.nameText(path);
    std::unique_ptr<InputFile> in = fs.openRead(path, r.openError);
    if (in == nullptr) {
        sayTo(err, path + ": " + errorText(r));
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
    if (loaded.changed()) {
        sayTo(err, path + ": it kept changing while it was read; nothing done");
        // No exception set error or outOfMemory when a load merely kept changing, so clearing
        // opened is what marks r as failed for the caller's r.status().
        r.opened = false;
        return false;
    }
    if (r.status() != Status::Complete) {
        sayTo(err, path + ": " + errorText(r));
        return false;
    }
    KeptFiles kept = alsoKept;
    // The id is that of the file opened above, not of a second lookup of path.
    kept.push_back(in->id());
    fs.keepIntact(kept);
    return true;
}

} // namespace s2b
