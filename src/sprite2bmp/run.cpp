#include "run.hpp"

#include "archive.hpp"
#include "convert.hpp"
#include "settings.hpp"

#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace s2b {

int exitStatus(Outcome outcome) {
    switch (outcome) {
    case Outcome::Complete:
        return 0;
    case Outcome::CompleteWithOptions:
        return 1;
    case Outcome::CannotOpen:
        return 2;
    case Outcome::Malformed:
        return 3;
    case Outcome::OutputFailed:
        return 4;
    }
    return 3;
}

namespace {

// made is set to the output directory when this run made it.
Outcome runArchive(const std::vector<std::string>& args, FileSystem& fs, int threads,
                   std::string& made) {
    if (args.size() < 2) {
        return Outcome::CannotOpen;
    }
    const std::string& archivePath = args.back();
    std::unique_ptr<InputFile> in = fs.openRead(archivePath);
    if (in == nullptr) {
        return Outcome::CannotOpen;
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
    try {
        const WholeFile memblock = readWhole(*in, kPositionLimit);
        if (memblock.status == WholeFile::Status::Changed) {
            return Outcome::CannotOpen;
        }
        const ArchiveView img =
            archiveImage(memblock.buffer ? memblock.buffer->data() : nullptr, memblock.length,
                         memblock.status == WholeFile::Status::Read);
        fs.keepIntact({in->id()});
        in.reset();
        if (!convertArchive(img, settings, flags, fs, threads)) {
            return Outcome::OutputFailed;
        }
    } catch (const MalformedArchive&) {
        return Outcome::Malformed;
    }
    return options.empty() ? Outcome::Complete : Outcome::CompleteWithOptions;
}

} // namespace

// Memory that runs out anywhere, from the first allocation on, ends the run
// with its status; no file is left half written (see the file layer). A
// run that ends with nothing done or a malformed archive takes back the
// output directory it made, when nothing was written into it.
Outcome run(const std::vector<std::string>& args, FileSystem& fs, int threads) {
    std::string made;
    Outcome outcome = Outcome::Malformed;
    try {
        outcome = runArchive(args, fs, threads > 0 ? threads : availableCores(), made);
    } catch (const std::bad_alloc&) {
        outcome = Outcome::Malformed;
    }
    if (!made.empty() && (outcome == Outcome::CannotOpen || outcome == Outcome::Malformed)) {
        fs.removeEmptyDirectory(made);
    }
    return outcome;
}

} // namespace s2b
