/*
 * Joins the layer's parts into the one FileSystem of the process and keeps what the outputs of a
 * run share: the open output directory and the list of files to leave alone. Both go to makeOutput
 * as they stand at that moment, so makeDirectory and keepIntact have to come before the create
 * calls they are meant for. An openRead after makeDirectory drops the directory again.
 */
#include "layer.hpp"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace s2b {
namespace sys {

Self self;

namespace {

class StdFileSystem final : public FileSystem {
  public:
    StdFileSystem() {
        installSignalHandlers();
        pthread_atfork(forkPrepare, forkParent, forkChild);
    }
    ~StdFileSystem() override { drainReapers(); }
    StdFileSystem(const StdFileSystem&) = delete;
    StdFileSystem& operator=(const StdFileSystem&) = delete;

    // A new run: paths are taken as they are until it makes its directory.
    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        outputDir_.reset();
        return openInput(path, error);
    }

    void makeDirectory(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directory(path, ec);
        outputDir_.reset();
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto dir = std::make_shared<OutputDir>();
        dir->fd = fd;
        // An empty path has failed the open above, so back() has a character to look at.
        dir->prefix = path.back() == '/' ? path : path + '/';
        dir->tmpfs = onTmpfs(fd);
        outputDir_ = std::move(dir);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return makeOutput(path, dirOf(path), kept_, false, AtPath::Replace);
    }

    std::unique_ptr<OutputFile> createWhole(const std::string& path, AtPath atPath) override {
        return makeOutput(path, dirOf(path), kept_, true, atPath);
    }

    void keepIntact(const KeptFiles& ids) override {
        // A new list each time, so that whoever still holds the last one never sees it change.
        kept_ = std::make_shared<const KeptFiles>(ids);
    }

    void removeEmptyDirectory(const std::string& path) override { ::rmdir(path.c_str()); }

  private:
    // The output directory when path lies under it.
    std::shared_ptr<OutputDir> dirOf(const std::string& path) const {
        // The match is by text alone: with the prefix "out/", "out/a.png" lies under it, while
        // "out/", "out//" and "outer/a.png" do not, nor does "./out/a.png".
        const OutputDir* d = outputDir_.get();
        if (d == nullptr || path.size() <= d->prefix.size() ||
            path.compare(0, d->prefix.size(), d->prefix) != 0 ||
            path.find_first_not_of('/', d->prefix.size()) == std::string::npos) {
            return nullptr;
        }
        return outputDir_;
    }

    std::shared_ptr<const KeptFiles> kept_ = std::make_shared<const KeptFiles>();
    std::shared_ptr<OutputDir> outputDir_;
};

} // namespace

} // namespace sys

FileSystem& realFileSystem() {
    static sys::StdFileSystem fs;
    return fs;
}

} // namespace s2b
