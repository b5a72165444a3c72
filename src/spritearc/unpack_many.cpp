// unpack of several archives in one run.
#include "naming.hpp"
#include "status.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace s2b {

namespace {

std::string lastPart(const std::string& path) {
    const size_t at = path.find_last_of(kDirSeparator);
    return at == std::string::npos ? path : path.substr(at + 1);
}

} // namespace

std::vector<std::string> unpackDirectories(const std::vector<std::string>& archives,
                                           const std::optional<std::string>& outputDir) {
    std::vector<std::string> dirs;
    std::map<std::string, std::string> owner; // directory -> archive
    for (const std::string& archive : archives) {
        std::string dir = nativeSeparators(defaultOutputDir(archive));
        if (outputDir) {
            const std::string out = nativeSeparators(*outputDir);
            dir = archives.size() == 1 ? out : joinPath(out, lastPart(dir));
        }
        const auto [it, added] = owner.emplace(dir, archive);
        if (!added) {
            throw std::invalid_argument(it->second + " and " + archive +
                                        " would both unpack into " + dir);
        }
        dirs.push_back(dir);
    }
    return dirs;
}

Status unpackArchives(const UnpackOptions& options, const std::vector<std::string>& archives,
                      std::ostream& err, FileSystem& fs) {
    std::vector<std::string> dirs;
    try {
        dirs = unpackDirectories(archives, options.outputDir);
    } catch (const std::invalid_argument& e) {
        err << "spritearc: " << e.what() << "; give each its own -o\n";
        return Status::NothingDone;
    }
    UnpackOptions one = options;
    one.started = std::chrono::steady_clock::now();
    Status worst = Status::Complete;
    for (size_t i = 0; i < archives.size(); ++i) {
        one.archive = archives[i];
        one.outputDir = dirs[i];
        if (archives.size() > 1) {
            one.progressLabel = "archive " + std::to_string(i + 1) + " of " +
                                std::to_string(archives.size()) + ": ";
        }
        worst = std::max(worst, unpackArchive(one, err, fs));
    }
    return worst;
}

} // namespace s2b
