// unpack of several archives in one run.
#include "command_status.hpp"
#include "naming.hpp"
#include "status.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace s2b {

// Gives one directory for each archive, in the order of the archives, so that the caller can pair
// the two lists by index. It only works on names, so a refusal comes before anything is written.
std::vector<std::string> unpackDirectories(const std::vector<std::string>& archives,
                                           const std::optional<std::string>& outputDir,
                                           const std::optional<std::string>& intoDir) {
    if (outputDir && archives.size() > 1) {
        throw std::invalid_argument("-o names the directory of one archive; give --into DIR to "
                                    "unpack each of several into DIR/NAME");
    }
    std::vector<std::string> dirs;
    std::map<std::string, std::string> owner; // directory -> archive
    for (const std::string& archive : archives) {
        std::string dir = nativeSeparators(defaultOutputDir(archive));
        if (outputDir) {
            dir = nativeSeparators(*outputDir);
        } else if (intoDir) {
            // Only the last part of the default directory is kept, so a/X and b/X both become
            // DIR/X; the check below catches that.
            dir = joinPath(nativeSeparators(*intoDir), lastPathPart(dir));
        }
        // emplace leaves an existing entry alone, so after a clash it->second is still the earlier
        // archive, for the message. An archive given twice clashes with itself here.
        const auto [it, added] = owner.emplace(dir, archive);
        if (!added) {
            throw std::invalid_argument(it->second + " and " + archive +
                                        " would both unpack into " + dir +
                                        "; unpack each with its own -o");
        }
        dirs.push_back(dir);
    }
    return dirs;
}

void keepTheRunsArchives(const std::vector<std::string>& archives, UnpackOptions& options,
                         FileSystem& fs) {
    // Both lists are built anew, whatever the caller's options held. An archive that cannot be
    // opened enters neither, which keeps the two in step: the same index means the same archive.
    options.otherArchives.clear();
    options.otherArchivePaths.clear();
    for (const std::string& archive : archives) {
        if (const std::unique_ptr<InputFile> in = fs.openRead(archive)) {
            options.otherArchives.push_back(in->id());
            options.otherArchivePaths.push_back(archive);
        }
    }
}

Status unpackArchives(const UnpackOptions& options, const std::vector<std::string>& archives,
                      std::ostream& err, FileSystem& fs) {
    std::vector<std::string> dirs;
    try {
        dirs = unpackDirectories(archives, options.outputDir, options.intoDir);
    } catch (const std::invalid_argument& e) {
        sayTo(err, e.what());
        return Status::NothingDone;
    }
    // A copy, since the options are const and each turn of the loop sets its own archive and
    // directory.
    UnpackOptions one = options;
    // Done before the loop, so that the first unpack already knows the archives still to come.
    keepTheRunsArchives(archives, one, fs);
    one.started = std::chrono::steady_clock::now();
    RunStatus worst;
    for (size_t i = 0; i < archives.size(); ++i) {
        one.archive = archives[i];
        one.outputDir = dirs[i];
        if (archives.size() > 1) {
            one.progressLabel = "archive " + std::to_string(i + 1) + " of " +
                                std::to_string(archives.size()) + ": ";
        }
        // The status is collected and the loop goes on, so an archive that fails does not keep the
        // later ones from being unpacked.
        worst.add(unpackArchive(one, err, fs));
    }
    return worst.status();
}

} // namespace s2b
