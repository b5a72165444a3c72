// Fuzz target: the archive, the command-line options, the archive path and a
// file-system fault, all drawn from the input.
//
// Layout, read from the end:
//
//   last byte c     bits 0-2  n, the number of options
//                   bits 3-4  fault: 0 none, 1 the disk fills up, 2 a create
//                             fails, 3 a close fails
//                   bits 5-6  archive path (see kArchivePaths)
//                   bit 7     threads: 0 the calling one alone (cheap), 1 four
//   2 bytes before  the fault's parameter p (16-bit), present only with a fault
//   before that     n options, each after a NUL, the last option last: the
//                   input is cut at its last NUL n times (an option without a
//                   NUL before it takes the rest, leaving an empty archive)
//   the rest        the archive
//
// Disk full: spaceLeft = (p & 0x3FFF) << (4 * (p >> 14)) bytes. Create or
// close: the (p % 64 + 1)-th file created fails to open or to close.
#include "filesys.hpp"
#include "fuzz_invariants.hpp"
#include "memory_fs.hpp"
#include "run.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

enum class Fault { None, DiskFull, CreateFails, CloseFails };

struct ArchivePath {
    const char* path;
    const char* outputDir; // where the outputs go without an -o option
    const char* parent;    // a directory that exists before the run, or ""
};

constexpr ArchivePath kArchivePaths[] = {
    {"in.arc", "in", ""},
    {"in", "in_out", ""},
    {"a.b/in", "a.b/in_out", "a.b"},
    {"a.b/in.tar.arc", "a.b/in.tar", "a.b"},
};

// Hands every call to the memory file system, and switches its fault on for
// the chosen file when that file is created.
class FaultyFileSystem final : public s2b::FileSystem {
  public:
    FaultyFileSystem(s2b::testing::MemoryFileSystem& mem, Fault fault, unsigned which)
        : mem_(mem), fault_(fault), which_(which) {}

    std::unique_ptr<s2b::InputFile> openRead(const std::string& path,
                                             std::error_code& error) override {
        return mem_.openRead(path, error);
    }
    void makeDirectory(const std::string& path) override { mem_.makeDirectory(path); }
    std::unique_ptr<s2b::OutputFile> create(const std::string& path) override {
        if (++creates_ == which_) {
            if (fault_ == Fault::CreateFails) {
                mem_.failCreate.insert(path);
            } else if (fault_ == Fault::CloseFails) {
                mem_.failClose.insert(path);
            }
        }
        return mem_.create(path);
    }
    void keepIntact(const s2b::KeptFiles& ids) override { mem_.keepIntact(ids); }

  private:
    s2b::testing::MemoryFileSystem& mem_;
    Fault fault_;
    unsigned which_;
    unsigned creates_ = 0;
};

// The directory the last -o option names, or the default.
std::string expectedOutputDir(const std::vector<std::string>& options, const std::string& dflt) {
    std::string dir = dflt;
    for (const std::string& o : options) {
        if (o.size() >= 4 && o[0] == '-' && o[1] == 'o') {
            dir = o.substr(3);
        }
    }
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t end = size;
    uint8_t control = 0;
    if (end > 0) {
        control = data[--end];
    }
    const size_t nOptions = control & 7u;
    const Fault fault = static_cast<Fault>((control >> 3) & 3u);
    const ArchivePath& where = kArchivePaths[(control >> 5) & 3u];
    unsigned p = 0;
    if (fault != Fault::None) {
        for (int i = 0; i < 2 && end > 0; ++i) {
            p = p << 8 | data[--end];
        }
    }

    std::vector<std::string> options(nOptions);
    for (size_t i = nOptions; i-- > 0;) {
        size_t nul = end;
        while (nul > 0 && data[nul - 1] != 0) {
            --nul;
        }
        options[i].assign(reinterpret_cast<const char*>(data) + nul, end - nul);
        end = nul > 0 ? nul - 1 : 0;
    }

    s2b::testing::MemoryFileSystem mem;
    if (where.parent[0] != '\0') {
        mem.directories.insert(where.parent);
    }
    mem.files[where.path].assign(data, data + end);
    if (fault == Fault::DiskFull) {
        mem.spaceLeft = uint64_t{p & 0x3FFFu} << (4 * (p >> 14));
    }
    FaultyFileSystem fs(mem, fault, p % 64 + 1);

    std::vector<std::string> args{"sprite2bmp"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(where.path);
    const s2b::Status outcome = s2b::run(args, fs, (control & 0x80u) != 0 ? 4 : 1);

    const int status = s2b::fuzz::checkOutcome(outcome);
    s2b::fuzz::check(status != (options.empty() ? 1 : 0),
                     "status " + std::to_string(status) + " with " +
                         std::to_string(options.size()) + " options");
    s2b::fuzz::checkFiles(mem, where.path, data, end, expectedOutputDir(options, where.outputDir));
    return 0;
}
