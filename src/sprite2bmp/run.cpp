#include "run.hpp"

#include "archive.hpp"
#include "archive_load.hpp"
#include "convert.hpp"
#include "settings.hpp"
#include "threads.hpp"

#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace s2b {

namespace {

// made is set to the output directory when this run made it.
Status runArchive(const std::vector<std::string>& args, FileSystem& fs, int threads,
                  std::string& made) {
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
    std::error_code there;
    fs.openRead(settings.opt_output_dir, there);
    fs.makeDirectory(settings.opt_output_dir);
    if (there == std::errc::no_such_file_or_directory) {
        made = settings.opt_output_dir;
    }
    const OutputFlags flags = selectOutputs(settings.opt_file_filt);
    const LoadedArchive memblock = loadArchive(*in); // the archive in memory, read once
    if (memblock.changed()) {
        return Status::NothingDone;
    }
    fs.keepIntact({in->id()});
    in.reset();
    if (!convertArchive(memblock.img, settings, flags, fs, threads)) {
        return Status::NotWritten;
    }
    return options.empty() ? Status::Complete : Status::CompleteWithOptions;
}

} // namespace

// The one place where an error of the run becomes its status: memory that
// runs out anywhere, from the first allocation on, and an archive that
// breaks a limit. No file is left half written (see the file layer). A run
// that ends with nothing done or a malformed archive takes back the output
// directory it made, when nothing was written into it.
Status run(const std::vector<std::string>& args, FileSystem& fs, int threads) {
    std::string made;
    Status status = Status::Malformed;
    try {
        status = runArchive(args, fs, threads > 0 ? threads : availableCores(), made);
    } catch (const MalformedArchive&) {
        status = Status::Malformed;
    } catch (const std::bad_alloc&) {
        status = Status::Malformed;
    }
    if (!made.empty() && (status == Status::NothingDone || status == Status::Malformed)) {
        fs.removeEmptyDirectory(made);
    }
    return status;
}

} // namespace s2b
