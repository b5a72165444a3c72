// The unpack benchmark: spritearc unpack at -j 1, -j 8 and -j all cores,
// side by side with the route users take without it, sprite2bmp followed by
// ImageMagick's `mogrify -format png` over its BMP files.
//
// Each tool runs as a child process into a fresh directory on a tmpfs (so
// that the figures are the tools' work, not the disk's); the directory is
// removed between runs, untimed. unpack's figure is the best of --runs runs,
// the route's of one run (it takes minutes on S). After the timed runs the
// PNG files are checked: every -j gives the same bytes, and the files of
// -j 1, decoded with libspng, have the workload's sizes and, in the masks,
// exactly its transparent, half-transparent and opaque pixels.
//
// files/s counts the PNG files written, MB/s their bytes (10^6), for each
// column; the targets: -j all at least 10x the route's files/s on S, and
// -j N at least 0.7 N times as fast as -j 1 for N up to 8.
//
// Workload H, one 16384 x 16384 bitmap, has no route: ImageMagick's
// policy refuses images wider than 16,000 pixels.
//
// Usage: spritearc_unpack_bench SPRITEARC SPRITE2BMP TMPFS_PARENT [--runs=N]
//                               [--workload=S|B|H] [--no-route]
//        spritearc_unpack_bench SPRITEARC SPRITE2BMP TMPFS_PARENT --memory
//
// --memory: the time and the largest resident size of one run each of
// unpack and unpack --rgba on 64,000 small entries and on four transparent
// entries of 16384 x 16384, and of pack --base of the small entries' unpack,
// beside the archive's size.
#include "workloads.hpp"

#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using s2b::bench::Workload;
using Bytes = std::vector<uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Child {
    double seconds = 0;
    long maxrssKiB = 0;
};

// Runs the command in dir and waits for it; it must end with one of the
// statuses allowed.
Child runChild(const std::vector<std::string>& argv, const std::string& dir,
               std::initializer_list<int> allowed = {0}) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        fail("cannot start " + argv[0] + ": " + std::strerror(err));
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fail("wait4: " + std::string(std::strerror(errno)));
        }
    }
    Child c;
    c.seconds = now() - start;
    c.maxrssKiB = usage.ru_maxrss;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
        fail(argv[0] + " ended with status " + std::to_string(code));
    }
    return c;
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out) {
        fail("cannot write " + p.string());
    }
}

struct Tree {
    size_t files = 0;
    uint64_t bytes = 0;
};

// The files of dir with the extension, their count and bytes.
Tree pngTree(const fs::path& dir) {
    Tree t;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".png") {
            ++t.files;
            t.bytes += e.file_size();
        }
    }
    return t;
}

struct DecodedPng {
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = -1;
    Bytes pixels;
};

DecodedPng decodePng(const Bytes& file, const std::string& name) {
    const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr ihdr{};
    size_t size = 0;
    DecodedPng d;
    if (spng_set_png_buffer(ctx.get(), file.data(), file.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size) != 0) {
        fail(name + ": not a PNG libspng reads");
    }
    d.pixels.resize(size);
    if (spng_decode_image(ctx.get(), d.pixels.data(), size, SPNG_FMT_PNG, 0) != 0) {
        fail(name + ": libspng cannot decode it");
    }
    d.width = ihdr.width;
    d.height = ihdr.height;
    d.colourType = ihdr.color_type;
    return d;
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// unpack's files of the workload: one PNG for each BMP sprite2bmp writes,
// of its size, the pictures indexed, the masks greyscale, and the masks'
// pixels the workload's transparent, half-transparent and opaque pixels.
void checkUnpack(const Workload& w, const fs::path& dir, const std::string& bmpDir) {
    uint64_t alpha[3] = {};
    for (const std::string& bmp : w.outputs) {
        const bool mask = bmp.size() > 9 && bmp.compare(bmp.size() - 9, 9, ".MASK.BMP") == 0;
        const std::string stem = bmp.substr(0, bmp.size() - (mask ? 9 : 4));
        const std::string name = stem + (mask ? ".mask.png" : ".png");
        const DecodedPng png = decodePng(readFile(dir / name), name);
        const Bytes header = readFile(fs::path(bmpDir) / bmp);
        if (header.size() < 26 || png.width != le32(header, 18) || png.height != le32(header, 22)) {
            fail(name + ": not the size of " + bmp);
        }
        if (png.colourType != (mask ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_INDEXED)) {
            fail(name + ": colour type " + std::to_string(png.colourType));
        }
        if (mask) {
            for (const uint8_t v : png.pixels) {
                alpha[v == 0 ? 0 : v == 128 ? 1 : 2] += 1;
                if (v != 0 && v != 128 && v != 255) {
                    fail(name + ": mask value " + std::to_string(v));
                }
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (alpha[k] != w.rlePixels[k]) {
            fail("the masks hold " + std::to_string(alpha[k]) + " pixels of kind " +
                 std::to_string(k) + ", not " + std::to_string(w.rlePixels[k]));
        }
    }
}

bool sameTrees(const fs::path& a, const fs::path& b) {
    size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(a)) {
        if (readFile(e.path()) != readFile(b / e.path().filename())) {
            return false;
        }
        ++n;
    }
    size_t m = 0;
    for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator(b)) {
        ++m;
    }
    return n == m;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Figure {
    std::string label;
    double seconds = 0;
    Tree tree;
    long maxrssKiB = 0;
};

void printFigures(const std::vector<Figure>& figures) {
    std::printf("  %-28s %9s %11s %9s %8s %9s\n", "", "seconds", "files/s", "MB/s", "files",
                "RSS MiB");
    for (const Figure& f : figures) {
        std::printf("  %-28s %9.3f %11.0f %9.1f %8zu %9.1f\n", f.label.c_str(), f.seconds,
                    static_cast<double>(f.tree.files) / f.seconds,
                    static_cast<double>(f.tree.bytes) / 1e6 / f.seconds, f.tree.files,
                    static_cast<double>(f.maxrssKiB) / 1024);
    }
}

int benchWorkload(const Workload& w, const std::string& spritearc, const std::string& sprite2bmp,
                  const fs::path& work, int runs, bool route) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const fs::path archive = work / (w.name + ".arc");
    writeFile(archive, w.archive);
    std::printf("\nworkload %s: %s\n  archive %.1f MB, load average before: %s\n", w.name.c_str(),
                w.description.c_str(), static_cast<double>(w.archive.size()) / 1e6,
                loadAverage().c_str());

    std::vector<int> jobs = {1};
    if (cores > 8) {
        jobs.push_back(8);
    }
    if (cores > 1) {
        jobs.push_back(cores);
    }
    std::vector<Figure> figures;
    std::map<int, double> best;
    for (const int j : jobs) {
        Figure f;
        f.label = "unpack -j " + std::to_string(j);
        f.seconds = 1e30;
        const fs::path dir = work / (w.name + ".j" + std::to_string(j));
        for (int r = 0; r < runs; ++r) {
            fs::remove_all(dir);
            sync();
            const Child c = runChild({spritearc, "unpack", "--quiet", "-j", std::to_string(j), "-o",
                                      dir.string(), archive.string()},
                                     work.string());
            if (c.seconds < f.seconds) {
                f.seconds = c.seconds;
                f.maxrssKiB = c.maxrssKiB;
            }
        }
        f.tree = pngTree(dir);
        best[j] = f.seconds;
        figures.push_back(f);
    }

    // The route: sprite2bmp's BMP files, then mogrify over them.
    const fs::path bmpDir = work / (w.name + ".bmp");
    fs::remove_all(bmpDir);
    runChild({sprite2bmp, "-o:" + bmpDir.string(), archive.string()}, work.string(), {1});
    Figure routeFigure;
    if (route) {
        routeFigure.label = "sprite2bmp + mogrify";
        fs::remove_all(bmpDir);
        sync();
        const Child convert =
            runChild({sprite2bmp, "-o:" + bmpDir.string(), archive.string()}, work.string(), {1});
        const Child mogrify = runChild({"mogrify", "-format", "png", "*.BMP"}, bmpDir.string());
        routeFigure.seconds = convert.seconds + mogrify.seconds;
        routeFigure.maxrssKiB = std::max(convert.maxrssKiB, mogrify.maxrssKiB);
        routeFigure.tree = pngTree(bmpDir);
        figures.push_back(routeFigure);
    }
    std::printf("  load average after: %s\n", loadAverage().c_str());
    printFigures(figures);

    // The files: the same for every -j, and right.
    const fs::path first = work / (w.name + ".j1");
    checkUnpack(w, first, bmpDir.string());
    for (const int j : jobs) {
        if (j != 1 && !sameTrees(first, work / (w.name + ".j" + std::to_string(j)))) {
            fail("unpack -j " + std::to_string(j) + " wrote other files than -j 1");
        }
    }
    std::printf("  checked: %zu PNG files decoded, sizes and mask pixels as built; every -j the "
                "same bytes\n",
                figures.front().tree.files);

    int missed = 0;
    for (const int j : jobs) {
        if (j == 1) {
            continue;
        }
        const double scaling = best[1] / best[j];
        const double target = 0.7 * std::min(j, 8);
        std::printf("  scaling -j %d over -j 1: %.2fx (target %.1fx) %s\n", j, scaling, target,
                    scaling >= target ? "met" : "MISSED");
        missed += scaling >= target ? 0 : 1;
    }
    if (route) {
        const double speedup = routeFigure.seconds / best[jobs.back()];
        std::printf("  -j %d over the route: %.1fx%s\n", jobs.back(), speedup,
                    w.name == "S" ? (speedup >= 10 ? " (target 10x: met)" : " (target 10x: MISSED)")
                                  : "");
        missed += w.name == "S" && speedup < 10 ? 1 : 0;
    }
    return missed;
}

// One run's time and largest resident size beside the archive's size.
void printMemory(const std::string& what, const Child& c, double archiveMb) {
    const double mb = static_cast<double>(c.maxrssKiB) / 1024.0;
    std::printf("%s: %.2f s, max RSS %.0f MB, archive %.1f MB (%.2fx)\n", what.c_str(), c.seconds,
                mb, archiveMb, mb / archiveMb);
}

void memoryFigures(const std::string& spritearc, const fs::path& work) {
    for (s2b::bench::Workload (*make)() :
         {s2b::bench::sheetEntries64k, s2b::bench::transparentGiants}) {
        const fs::path archive = work / "memory.arc";
        const s2b::bench::WorkloadFile w = s2b::bench::writeWorkload(make, archive);
        const double archiveMb = static_cast<double>(w.bytes) / (1024.0 * 1024.0);
        for (const bool rgba : {false, true}) {
            const fs::path out = work / "out";
            std::vector<std::string> argv = {spritearc, "unpack", "-o", out.string()};
            if (rgba) {
                argv.push_back("--rgba");
            }
            argv.push_back(archive.string());
            const Child c = runChild(argv, work.string());
            printMemory(std::string("spritearc unpack ") + (rgba ? "--rgba " : "") + "(" +
                            w.description + ")",
                        c, archiveMb);
            if (!rgba && w.name == "S64") {
                const Child p = runChild({spritearc, "pack", "--base", archive.string(), "-o",
                                          (work / "packed.arc").string(), out.string()},
                                         work.string());
                printMemory("spritearc pack --base (" + w.description + ")", p, archiveMb);
                fs::remove(work / "packed.arc");
            }
            fs::remove_all(out);
        }
        fs::remove(archive);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s SPRITEARC SPRITE2BMP TMPFS_PARENT [--runs=N] "
                     "[--workload=S|B|H] [--no-route]\n",
                     argv[0]);
        return 2;
    }
    int runs = 3;
    std::string only;
    bool route = true;
    bool memory = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--workload=", 0) == 0) {
            only = a.substr(11);
        } else if (a == "--no-route") {
            route = false;
        } else if (a == "--memory") {
            memory = true;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
            return 2;
        }
    }
    const std::string spritearc = fs::absolute(argv[1]).string();
    const std::string sprite2bmp = fs::absolute(argv[2]).string();
    const fs::path work =
        fs::path(argv[3]) / ("spritearc-unpack-bench." + std::to_string(getpid()));
    int missed = 0;
    try {
        fs::create_directories(work);
        if (memory) {
            memoryFigures(spritearc, work);
            fs::remove_all(work);
            return 0;
        }
        std::printf("unpack benchmark: %u cores, best of %d runs for unpack, one run for the "
                    "route, on %s\n",
                    std::thread::hardware_concurrency(), runs, argv[3]);
        if (only.empty() || only == "S") {
            missed +=
                benchWorkload(s2b::bench::smallEntries(), spritearc, sprite2bmp, work, runs, route);
        }
        if (only.empty() || only == "B") {
            missed +=
                benchWorkload(s2b::bench::bigEntries(), spritearc, sprite2bmp, work, runs, route);
        }
        if (only.empty() || only == "H") {
            missed +=
                benchWorkload(s2b::bench::hugeEntry(), spritearc, sprite2bmp, work, runs, false);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    std::printf("\n%s\n", missed == 0 ? "all targets met" : "some targets missed (see above)");
    return 0;
}
