// The write-path benchmark: how much longer the converter takes than writing
// its output tree alone.
//
// For each workload and each file system the converter (the real binary, as
// a child process) and the floor take turns, first each into a fresh
// directory, then each over the tree its previous run left (a re-run). The
// floor (sprite2bmp_floor, floor.cpp) is a program of its own that reads the
// archive the fastest way and writes the converter's own output tree, given
// to it as a pack file, the fastest safe way, on 8 threads: what a
// converter cannot do faster, without decoding anything. Fresh trees are
// removed between runs and the file system is synced before every run;
// neither is timed.
//
// Usage: sprite2bmp_bench TOOL FLOOR DISK_PARENT TMPFS_PARENT [--runs=N]
//                         [--workload=S|B] [--cpu=N] [--no-disk] [--no-tmpfs]
//                         [--quick]
//
// --cpu=N pins both sides to CPU N (default -1: no pinning; -2: the last CPU
// allowed). --quick: 3 runs a figure, tmpfs only (some seconds).
//
// The run works in a directory sprite2bmp-bench.PID made in each parent
// (archives and output trees) and removes it at its end.
#include "workloads.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using s2b::bench::Workload;
using Bytes = std::vector<uint8_t>;

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

void checkInterrupted() {
    if (interrupted) {
        throw Stop("interrupted");
    }
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool readFull(int fd, void* data, size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFull(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Child processes ------------------------------------------------------------

// A child's ru_maxrss includes what the process that spawned it had
// resident (the kernel carries the old address space's high-water mark over
// exec). The converter is therefore spawned by a small launcher, forked
// before the benchmark builds anything, which also takes the wall time from
// spawn to exit.
struct ChildResult {
    int status = 0;     // from wait4
    double seconds = 0; // spawn to exit
    long maxrssKiB = 0; // ru_maxrss
    double user = 0;    // ru_utime, seconds
    double system = 0;  // ru_stime, seconds
};

class Launcher {
  public:
    void start() {
        int request[2];
        int reply[2];
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        pid_ = fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            close(request[1]);
            close(reply[0]);
            serve(request[0], reply[1]);
        }
        close(request[0]);
        close(reply[1]);
        toLauncher_ = request[1];
        fromLauncher_ = reply[0];
    }

    ChildResult run(const std::vector<std::string>& args) {
        std::string msg;
        const uint32_t argc = static_cast<uint32_t>(args.size());
        msg.append(reinterpret_cast<const char*>(&argc), sizeof argc);
        for (const std::string& a : args) {
            const uint32_t n = static_cast<uint32_t>(a.size());
            msg.append(reinterpret_cast<const char*>(&n), sizeof n);
            msg += a;
        }
        Reply r{};
        if (!writeFull(toLauncher_, msg.data(), msg.size()) ||
            !readFull(fromLauncher_, &r, sizeof r)) {
            checkInterrupted();
            fail("launcher gone");
        }
        if (r.spawnError != 0) {
            errno = r.spawnError;
            fail("cannot start " + args[0]);
        }
        return {r.status, r.seconds, r.maxrssKiB, r.user, r.system};
    }

    void stop() {
        if (pid_ > 0) {
            close(toLauncher_);
            close(fromLauncher_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    struct Reply {
        int spawnError;
        int status;
        double seconds;
        long maxrssKiB;
        double user;
        double system;
    };

    [[noreturn]] static void serve(int in, int out) {
        for (;;) {
            uint32_t argc = 0;
            if (!readFull(in, &argc, sizeof argc)) {
                _exit(0);
            }
            std::vector<std::string> args(argc);
            for (std::string& a : args) {
                uint32_t n = 0;
                if (!readFull(in, &n, sizeof n)) {
                    _exit(1);
                }
                a.resize(n);
                if (!readFull(in, a.data(), n)) {
                    _exit(1);
                }
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            Reply r{};
            pid_t child = 0;
            rusage ru{};
            const double t0 = now();
            r.spawnError = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
            if (r.spawnError == 0) {
                while (wait4(child, &r.status, 0, &ru) < 0 && errno == EINTR) {
                }
            }
            r.seconds = now() - t0;
            r.maxrssKiB = ru.ru_maxrss;
            r.user = static_cast<double>(ru.ru_utime.tv_sec) + 1e-6 * ru.ru_utime.tv_usec;
            r.system = static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * ru.ru_stime.tv_usec;
            if (!writeFull(out, &r, sizeof r)) {
                _exit(1);
            }
        }
    }

    pid_t pid_ = -1;
    int toLauncher_ = -1;
    int fromLauncher_ = -1;
};

// Files ----------------------------------------------------------------------

void writeWholeFile(const std::string& path, const Bytes& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || !writeFull(fd, data.data(), data.size()) || close(fd) != 0) {
        fail("cannot write " + path);
    }
}

Bytes readWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        fail("cannot open " + path);
    }
    Bytes data(static_cast<size_t>(st.st_size));
    if (!readFull(fd, data.data(), data.size())) {
        fail("cannot read " + path);
    }
    close(fd);
    return data;
}

uint64_t freeBytes(const std::string& dir) {
    struct statvfs v {};
    if (statvfs(dir.c_str(), &v) != 0) {
        fail("statvfs " + dir);
    }
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// The kind of file system dir is on, for the report.
std::string fileSystemType(const std::string& dir) {
    struct statfs v {};
    if (statfs(dir.c_str(), &v) != 0) {
        return "unknown";
    }
    switch (static_cast<unsigned long>(v.f_type)) {
    case 0xEF53:
        return "ext2/3/4";
    case 0x01021994:
        return "tmpfs";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(v.f_type));
    return text;
}

void syncFileSystem(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

uint64_t fnv1a(uint64_t h, const Bytes& data) {
    for (uint8_t b : data) {
        h = (h ^ b) * 0x100000001B3ull;
    }
    return h;
}

// The tree as the floor reads it: a 32-bit count, then per file a 32-bit
// name length, the name, a 64-bit size and the bytes.
void writePack(const std::string& path, const Workload& w, const std::vector<Bytes>& tree) {
    Bytes pack;
    auto add = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        pack.insert(pack.end(), b, b + n);
    };
    const uint32_t count = static_cast<uint32_t>(tree.size());
    add(&count, sizeof count);
    for (size_t i = 0; i < tree.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(w.outputs[i].size());
        const uint64_t size = tree[i].size();
        add(&n, sizeof n);
        add(w.outputs[i].data(), n);
        add(&size, sizeof size);
        add(tree[i].data(), tree[i].size());
    }
    writeWholeFile(path, pack);
}

// Measurement ----------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Result {
    std::string workload;
    std::string fsName;
    bool full = false; // into a directory that holds the tree already
    size_t files = 0;
    uint64_t outputBytes = 0;
    uint64_t archiveBytes = 0;
    uint64_t checksum = 0;
    std::vector<double> converter;   // seconds
    std::vector<double> baseline;    // seconds
    std::vector<double> user;        // converter CPU seconds in user mode
    std::vector<double> system;      // and in the kernel
    std::vector<double> floorSystem; // the floor's in the kernel
    long maxrssKiB = 0;              // largest over the converter runs
    double ratioTarget = 0;
};

struct Config {
    std::string tool;
    std::string floor;
    int runs = 9;
};

std::string exitText(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// The converter's outputs in dir, checked against the expected names and
// sizes; with `expect`, also against those bytes.
std::vector<Bytes> collectTree(const Workload& w, const std::string& dir,
                               const std::vector<Bytes>* expect) {
    size_t present = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++present;
    }
    if (present != w.outputs.size()) {
        throw std::runtime_error(dir + ": " + std::to_string(present) + " files, expected " +
                                 std::to_string(w.outputs.size()));
    }
    std::vector<Bytes> tree;
    for (size_t i = 0; i < w.outputs.size(); ++i) {
        Bytes b = readWholeFile(dir + "/" + w.outputs[i]);
        if (b.size() != w.sizes[i]) {
            throw std::runtime_error(w.outputs[i] + ": " + std::to_string(b.size()) +
                                     " bytes, expected " + std::to_string(w.sizes[i]));
        }
        if (expect != nullptr && b != (*expect)[i]) {
            throw std::runtime_error(w.outputs[i] + " differs from the first run");
        }
        if (expect == nullptr) {
            tree.push_back(std::move(b));
        }
    }
    return tree;
}

ChildResult convert(Launcher& launcher, const Config& cfg, const std::string& outDir,
                    const std::string& archive) {
    // Options make a successful run end with status 1.
    const ChildResult r = launcher.run({cfg.tool, "-o:" + outDir, archive});
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) > 1) {
        checkInterrupted();
        throw std::runtime_error("converter failed on " + archive + ": " + exitText(r.status));
    }
    return r;
}

// Fresh: each run writes into a directory that does not exist yet. Full:
// each run writes over the tree of the run before, as a re-run does.
std::optional<Result> measure(Launcher& launcher, const Config& cfg, const Workload& w,
                              const std::string& fsName, const std::string& root, bool full) {
    Result res;
    res.workload = w.name;
    res.fsName = fsName;
    res.full = full;
    res.files = w.outputs.size();
    res.outputBytes = w.outputBytes;
    res.archiveBytes = w.archive.size();
    res.ratioTarget = w.name == "S" ? 1.10 : 1.20;

    // The archive and two output trees, with room to spare.
    const uint64_t need = w.archive.size() + 3 * w.outputBytes + (uint64_t{256} << 20);
    const uint64_t avail = freeBytes(root);
    if (avail < need) {
        std::printf("  %s %s: skipped, %llu MiB free on %s, %llu MiB needed\n", w.name.c_str(),
                    fsName.c_str(), static_cast<unsigned long long>(avail >> 20), root.c_str(),
                    static_cast<unsigned long long>(need >> 20));
        return std::nullopt;
    }
    const std::string archive = root + "/" + w.name + ".arc";
    const std::string convDir = root + "/conv";
    const std::string baseDir = root + "/base";
    const std::string pack = root + "/" + w.name + ".pack";
    writeWholeFile(archive, w.archive);

    // A first run, not timed, gives the tree the baseline writes.
    convert(launcher, cfg, convDir, archive);
    const std::vector<Bytes> tree = collectTree(w, convDir, nullptr);
    if (!full) {
        fs::remove_all(convDir);
    }
    res.checksum = 0xCBF29CE484222325ull;
    for (const Bytes& b : tree) {
        res.checksum = fnv1a(res.checksum, b);
    }
    writePack(pack, w, tree);
    // Fresh: O_EXCL and unnamed files; full: old files freed by reapers.
    std::vector<std::string> floorArgs{cfg.floor, "-a", archive, "-t", "8", "-m"};
    if (full) {
        floorArgs.insert(floorArgs.end(), {"defer", "-R", "16"});
    } else {
        floorArgs.push_back("safe");
    }
    floorArgs.insert(floorArgs.end(), {pack, baseDir});
    auto runFloor = [&] {
        const ChildResult r = launcher.run(floorArgs);
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
            checkInterrupted();
            throw std::runtime_error("the floor failed: " + exitText(r.status));
        }
        return r;
    };
    runFloor();
    collectTree(w, baseDir, &tree);
    if (!full) {
        fs::remove_all(baseDir);
    }

    for (int run = 0; run < cfg.runs; ++run) {
        // Alternate which side goes first.
        for (int side = 0; side < 2; ++side) {
            checkInterrupted();
            syncFileSystem(root);
            if ((side == 0) == (run % 2 == 0)) {
                const ChildResult r = convert(launcher, cfg, convDir, archive);
                res.converter.push_back(r.seconds);
                res.user.push_back(r.user);
                res.system.push_back(r.system);
                res.maxrssKiB = std::max(res.maxrssKiB, r.maxrssKiB);
                collectTree(w, convDir, &tree);
                if (!full) {
                    fs::remove_all(convDir);
                }
            } else {
                const ChildResult r = runFloor();
                res.baseline.push_back(r.seconds);
                res.floorSystem.push_back(r.system);
                if (!full) {
                    fs::remove_all(baseDir);
                }
            }
        }
    }
    fs::remove_all(convDir);
    fs::remove_all(baseDir);
    fs::remove(archive);
    fs::remove(pack);
    syncFileSystem(root);

    const char* dirKind = full ? "full" : "fresh";
    std::printf("  %-2s %-6s %-5s converter ms:", w.name.c_str(), fsName.c_str(), dirKind);
    for (double t : res.converter) {
        std::printf(" %.1f", 1e3 * t);
    }
    std::printf("\n  %-2s %-6s %-5s floor ms:     ", w.name.c_str(), fsName.c_str(), dirKind);
    for (double t : res.baseline) {
        std::printf(" %.1f", 1e3 * t);
    }
    std::printf("\n  %-2s %-6s %-5s converter CPU, median: user %.1f ms, system %.1f ms; floor "
                "system %.1f ms\n",
                w.name.c_str(), fsName.c_str(), dirKind, 1e3 * median(res.user),
                1e3 * median(res.system), 1e3 * median(res.floorSystem));
    std::fflush(stdout);
    return res;
}

// The first three fields of /proc/loadavg: other work on the machine shows
// in the figures.
std::string loadAverage() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) {
        return "unknown";
    }
    double a = 0, b = 0, c = 0;
    const int got = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    if (got != 3) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}
double mb(uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

void printTable(const std::vector<Result>& results, int runs) {
    std::printf(
        "\nsprite2bmp beside the floor, median of %d runs. floor = the archive read by 4 threads "
        "into\nhuge pages and the same tree written from memory by 8 threads (O_EXCL or O_TMPFILE "
        "on free\npaths, temporary name and rename over taken ones; in a full directory the old "
        "files freed\nby 16 reaper threads); ratio = conv/floor of the medians, paired = median of "
        "the per-run\nratios. dir: fresh = a new output directory, full = over the tree of the run "
        "before. Both\nsides write through the page cache (no fsync). MB = 10^6 bytes, MiB = 2^20 "
        "bytes.\n\n",
        runs);
    std::printf("%-3s %-6s %-5s %6s %8s %8s %9s %9s %6s %-14s %6s %7s %8s %8s %-13s\n", "wl", "fs",
                "dir", "files", "out MB", "arch MB", "conv ms", "floor ms", "ratio", "target",
                "paired", "MB/s", "files/s", "RSS MiB", "RSS target");
    for (const Result& r : results) {
        const double conv = median(r.converter);
        const double base = median(r.baseline);
        const double ratio = conv / base;
        // The median of each run's own ratio: less moved by drift over the
        // runs.
        std::vector<double> pairs;
        for (size_t i = 0; i < r.converter.size() && i < r.baseline.size(); ++i) {
            pairs.push_back(r.converter[i] / r.baseline[i]);
        }
        const double paired = median(pairs);
        const double rss = static_cast<double>(r.maxrssKiB) / 1024.0;
        const double rssLimit = mib(r.archiveBytes) + 16.0;
        char target[32];
        std::snprintf(target, sizeof target, "<=%.2f %s", r.ratioTarget,
                      ratio <= r.ratioTarget ? "met" : "MISSED");
        char rssTarget[32];
        std::snprintf(rssTarget, sizeof rssTarget, "<=%.1f %s", rssLimit,
                      rss <= rssLimit ? "met" : "MISSED");
        std::printf(
            "%-3s %-6s %-5s %6zu %8.1f %8.1f %9.1f %9.1f %6.3f %-14s %6.3f %7.0f %8.0f %8.1f "
            "%-13s\n",
            r.workload.c_str(), r.fsName.c_str(), r.full ? "full" : "fresh", r.files,
            mb(r.outputBytes), mb(r.archiveBytes), 1e3 * conv, 1e3 * base, ratio, target, paired,
            mb(r.outputBytes) / conv, static_cast<double>(r.files) / conv, rss, rssTarget);
    }
    std::printf("\nThe RSS target is the archive size + 16 MiB.\nOutput tree checksums "
                "(FNV-1a):");
    for (const Result& r : results) {
        if (!r.full) {
            std::printf(" %s/%s %016llx", r.workload.c_str(), r.fsName.c_str(),
                        static_cast<unsigned long long>(r.checksum));
        }
    }
    std::printf("\n");
}

// Each run works in PARENT/sprite2bmp-bench.PID and removes it at the end.
constexpr const char* kWorkPrefix = "sprite2bmp-bench.";

// Removes what an earlier run that was killed left in parent.
void removeStale(const std::string& parent) {
    const std::string prefix = kWorkPrefix;
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !entry.is_directory()) {
            continue;
        }
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            std::error_code ec;
            fs::remove_all(entry.path(), ec);
        }
    }
}

// Pins this process (and so the launcher and every converter run) to cpu;
// -2 picks the last CPU allowed, -1 leaves the affinity alone. Returns the
// CPU used, or -1.
int pinToCpu(int cpu) {
    if (cpu == -1) {
        return -1;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return -1;
    }
    if (cpu == -2) {
        for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
            if (CPU_ISSET(c, &allowed)) {
                cpu = c;
                break;
            }
        }
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        return -1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

int usage() {
    std::fprintf(stderr, "usage: sprite2bmp_bench TOOL FLOOR DISK_PARENT TMPFS_PARENT [--runs=N] "
                         "[--workload=S|B] [--cpu=N] [--no-disk] [--no-tmpfs] [--quick]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    int cpu = -1; // -2: the last CPU this process may use, -1: none
    std::vector<std::string> positional;
    std::string only;
    bool useDisk = true;
    bool useTmpfs = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            cfg.runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--workload=", 0) == 0) {
            only = a.substr(11);
        } else if (a.rfind("--cpu=", 0) == 0) {
            cpu = std::atoi(a.c_str() + 6);
        } else if (a == "--no-disk") {
            useDisk = false;
        } else if (a == "--no-tmpfs") {
            useTmpfs = false;
        } else if (a == "--quick") {
            cfg.runs = 3;
            useDisk = false;
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 4) {
        return usage();
    }
    // Both sides run threads: pinned only on request.
    cpu = pinToCpu(cpu);

    // Before anything large is made, so that the launcher stays small.
    Launcher launcher;
    try {
        launcher.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sprite2bmp_bench: %s\n", e.what());
        return 1;
    }
    cfg.tool = fs::absolute(positional[0]).string();
    cfg.floor = fs::absolute(positional[1]).string();
    std::vector<std::pair<std::string, std::string>> roots; // name, directory
    if (useDisk) {
        roots.emplace_back("disk", fs::absolute(positional[2]).string());
    }
    if (useTmpfs) {
        roots.emplace_back("tmpfs", fs::absolute(positional[3]).string());
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int status = 0;
    std::vector<Result> results;
    std::vector<std::string> made;
    try {
        const ChildResult idle = launcher.run({cfg.tool});
        std::printf("sprite2bmp_bench: %s, %d runs per figure, %ld CPUs, load average %s\n",
                    cfg.tool.c_str(), cfg.runs, sysconf(_SC_NPROCESSORS_ONLN),
                    loadAverage().c_str());
        if (cpu >= 0) {
            std::printf("  converter and baseline pinned to CPU %d\n", cpu);
        } else {
            std::printf("  not pinned to a CPU\n");
        }
        // What every converter run pays before and after its work: start,
        // loading its libraries, exit.
        std::vector<double> idleTimes{idle.seconds};
        for (int i = 1; i < cfg.runs; ++i) {
            idleTimes.push_back(launcher.run({cfg.tool}).seconds);
        }
        std::printf("  the converter without an archive: ru_maxrss %.1f MiB, %.2f ms (median) from "
                    "start to exit\n",
                    static_cast<double>(idle.maxrssKiB) / 1024.0, 1e3 * median(idleTimes));
        for (auto& [name, dir] : roots) {
            removeStale(dir);
            dir += "/" + std::string(kWorkPrefix) + std::to_string(getpid());
            fs::create_directory(dir);
            made.push_back(dir);
            std::printf("  %-5s: %s (%s)\n", name.c_str(), dir.c_str(),
                        fileSystemType(dir).c_str());
        }
        for (const char* wl : {"S", "B"}) {
            if (!only.empty() && only != wl) {
                continue;
            }
            checkInterrupted();
            const double t0 = now();
            const Workload w =
                std::string(wl) == "S" ? s2b::bench::smallEntries() : s2b::bench::bigEntries();
            const uint64_t* px = w.rlePixels;
            const double all = static_cast<double>(px[0] + px[1] + px[2]);
            std::printf("  %s: %s; archive %.1f MB, output %.1f MB in %zu files; RLE pixels "
                        "%.0f%% transparent, %.0f%% half, %.0f%% opaque (built in %.1f s)\n",
                        wl, w.description.c_str(), mb(w.archive.size()), mb(w.outputBytes),
                        w.outputs.size(), 100 * px[0] / all, 100 * px[1] / all, 100 * px[2] / all,
                        now() - t0);
            std::fflush(stdout);
            for (const bool full : {false, true}) {
                for (const auto& [name, dir] : roots) {
                    if (auto r = measure(launcher, cfg, w, name, dir, full)) {
                        results.push_back(*r);
                    }
                }
            }
        }
        printTable(results, cfg.runs);
        std::printf("Load average at the end: %s\n", loadAverage().c_str());
    } catch (const Stop&) {
        std::fprintf(stderr, "sprite2bmp_bench: interrupted\n");
        status = 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sprite2bmp_bench: %s\n", e.what());
        status = 1;
    }
    for (const std::string& dir : made) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    launcher.stop();
    return status;
}
