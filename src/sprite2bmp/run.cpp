#include "run.hpp"

#include "archive.hpp"
#include "archive_load.hpp"
#include "convert.hpp"
#include "settings.hpp"
#include "threads.hpp"

#include <memory>
#include <new>

namespace s2b {

namespace {

Status runArchive(const std::vector<std::string>& args, FileSystem& fs, int threads) {
    if (args.size() < 2) {
        return Status::NothingDone;
    }
    const std::string& archivePath = args.back();
    std::unique_ptr<InputFile> in = fs.openRead(archivePath);
    if (in == nullptr) {
        return Status::NothingDone;
    }
    const std::vector<std::string> options(args.begin() + 1, args.end() - 1);
    const Settings settings = readOptions(options, defaultOutputDir(archivePath));
    fs.makeDirectory(settings.opt_output_dir);
    const OutputFlags flags = selectOutputs(settings.opt_file_filt);
    const LoadedArchive memblock = loadArchive(*in); // the archive in memory, read once
    if (memblock.changed()) {
        return Status::NothingDone;
    }
    fs.keepIntact(in->id());
    in.reset();
    if (!convertArchive(memblock.img, settings, flags, fs, threads)) {
        return Status::NotWritten;
    }
    return options.empty() ? Status::Complete : Status::CompleteWithOptions;
}

} // namespace

// The one place where an error of the run becomes its status: memory that
// runs out anywhere, from the first allocation on, and an archive that
// breaks a limit. No file is left half written (see the file layer).
Status run(const std::vector<std::string>& args, FileSystem& fs, int threads) {
    try {
        return runArchive(args, fs, threads > 0 ? threads : availableCores());
    } catch (const MalformedArchive&) {
        return Status::Malformed;
    } catch (const std::bad_alloc&) {
        return Status::Malformed;
    }
}

} // namespace s2b
