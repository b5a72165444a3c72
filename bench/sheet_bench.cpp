// The sprite-sheet benchmark: spritearc sheet on an archive of 45,000 small
// entries (36,000 RLE 32 x 32, 9,000 bitmap 48 x 48) at the default page
// size of 4096 x 4096 and padding 1, in a directory on a tmpfs.
//
// Prints the best time of --runs runs (each run as a child process, its
// pages removed between runs, untimed), the pages with their sizes and how
// full the frames make them, the bytes written and the largest resident
// size of a run.
//
// Usage: spritearc_sheet_bench SPRITEARC TMPFS_PARENT [--runs=N]
//                              [--max-size=N] [--compression=fast|default|max]
//        spritearc_sheet_bench --archive-only=PATH [S64|T|H|B]  (writes the
//                      archive, for bench/packers/compare.mjs, or one of the
//                      memory workloads, to look at a run in a profiler)
//        spritearc_sheet_bench SPRITEARC TMPFS_PARENT --memory[=S64|T|H]
//
// --memory: the time and the largest resident size of one run each on
// 64,000 small entries (beside the archive's size), on four transparent
// entries of 16384 x 16384 with --max-size 16384, and on one bitmap entry
// of 16384 x 16384.
#include "workloads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Wraps s in single quotes so that a POSIX shell takes it as one literal word. Inside single
// quotes nothing can be escaped, so each quote in s closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// A file that can't be opened or parsed makes parse throw, which ends the benchmark through the
// handler in main.
nlohmann::json readJson(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// A directory of the run's files, removed with everything in it.
struct ScratchDir {
    fs::path dir;
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// One run of the command in a child: its time and its largest resident
// size in MB.
struct Measured {
    double seconds = 0;
    double maxRssMb = 0;
    int status = -1;
};

Measured measure(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

int memoryFigures(const std::string& spritearc, const fs::path& parent, const std::string& only) {
    const fs::path dir = parent / ("spritearc-sheet-memory-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const ScratchDir scratch{dir};
    struct Case {
        s2b::bench::Workload (*make)();
        const char* options;
    };
    for (const Case& c : {Case{s2b::bench::sheetEntries64k, ""},
                          Case{s2b::bench::transparentGiants, "--max-size 16384 "},
                          Case{s2b::bench::hugeEntry, "--max-size 16384 "}}) {
        const fs::path archive = dir / "memory.arc";
        const s2b::bench::WorkloadFile w = s2b::bench::writeWorkload(c.make, archive);
        if (!only.empty() && w.name != only) {
            continue;
        }
        const double archiveMb = static_cast<double>(w.bytes) / (1024.0 * 1024.0);
        const std::string command = quoted(spritearc) + " sheet " + c.options + "-o " +
                                    quoted((dir / "out" / "s.png").string()) + " " +
                                    quoted(archive.string());
        const Measured m = measure(command);
        std::printf("spritearc sheet %s(%s): %.2f s, max RSS %.0f MB, archive %.1f MB (%.2fx), "
                    "status %d\n",
                    c.options, w.description.c_str(), m.seconds, m.maxRssMb, archiveMb,
                    m.maxRssMb / archiveMb, m.status);
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
        fs::remove(archive, ec);
    }
    return 0;
}

int run(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]).rfind("--archive-only=", 0) == 0) {
        const std::string name = argc >= 3 ? argv[2] : "";
        s2b::bench::Workload w = name == "S64" ? s2b::bench::sheetEntries64k()
                                 : name == "T" ? s2b::bench::transparentGiants()
                                 : name == "H" ? s2b::bench::hugeEntry()
                                 : name == "B" ? s2b::bench::bigEntries()
                                               : s2b::bench::sheetEntries();
        return writeBytes(argv[1] + std::string("--archive-only=").size(), w.archive) ? 0 : 1;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s SPRITEARC TMPFS_PARENT [--runs=N] [--max-size=N] "
                     "[--compression=fast|default|max]\n",
                     argv[0]);
        return 2;
    }
    const std::string spritearc = fs::absolute(argv[1]).string();
    if (argc >= 4 && std::string(argv[3]).rfind("--memory", 0) == 0) {
        const std::string a = argv[3];
        return memoryFigures(spritearc, argv[2], a.size() > 9 ? a.substr(9) : "");
    }
    int runs = 3;
    std::string maxSize = "4096";
    std::string compression; // the program's default when not given
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--max-size=", 0) == 0) {
            maxSize = a.substr(11);
        } else if (a.rfind("--compression=", 0) == 0) {
            compression = a.substr(14);
        }
    }
    const fs::path dir = fs::path(argv[2]) / ("spritearc-sheet-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const ScratchDir scratch{dir};
    const fs::path archive = dir / "s45.arc";
    const s2b::bench::WorkloadFile w = s2b::bench::writeWorkload(s2b::bench::sheetEntries, archive);
    const fs::path sheet = dir / "sheet" / "s45.png";
    const std::string command = quoted(spritearc) + " sheet --max-size " + maxSize +
                                (compression.empty() ? "" : " --compression " + compression) +
                                " -o " + quoted(sheet.string()) + " " + quoted(archive.string());
    double best = 1e30;
    double maxRssMb = 0;
    for (int r = 0; r < runs; ++r) {
        std::error_code ec;
        fs::remove_all(sheet.parent_path(), ec);
        fs::create_directories(sheet.parent_path());
        const Measured m = measure(command);
        if (m.status != 0) {
            throw std::runtime_error("spritearc sheet failed: " + command);
        }
        best = std::min(best, m.seconds);
        maxRssMb = std::max(maxRssMb, m.maxRssMb);
    }

    std::vector<fs::path> maps;
    uint64_t bytes = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(sheet.parent_path())) {
        bytes += e.file_size();
        if (e.path().extension() == ".json" && !readJson(e.path()).contains("textures")) {
            maps.push_back(e.path()); // a page's map, not the multi-pack map
        }
    }
    std::sort(maps.begin(), maps.end());
    size_t frames = 0;
    std::printf("spritearc sheet, workload %s (%s), %zu-byte archive, --max-size %s, "
                "--compression %s\n",
                w.name.c_str(), w.description.c_str(), static_cast<size_t>(w.bytes),
                maxSize.c_str(), compression.empty() ? "default" : compression.c_str());
    for (const fs::path& m : maps) {
        const nlohmann::json j = readJson(m);
        const uint64_t pw = j["meta"]["size"]["w"], ph = j["meta"]["size"]["h"];
        uint64_t area = 0;
        for (const auto& [name, f] : j["frames"].items()) {
            area += f["frame"]["w"].get<uint64_t>() * f["frame"]["h"].get<uint64_t>();
        }
        frames += j["frames"].size();
        std::printf("  %-14s %5llu x %-5llu %6zu frames, %5.1f %% covered\n",
                    m.filename().string().c_str(), static_cast<unsigned long long>(pw),
                    static_cast<unsigned long long>(ph), j["frames"].size(),
                    100.0 * static_cast<double>(area) / static_cast<double>(pw * ph));
    }
    std::printf("  pages %zu, frames %zu, %.1f MB written\n", maps.size(), frames,
                static_cast<double>(bytes) / 1e6);
    std::printf("  time %.3f s (best of %d), %.0f entries/s, max RSS %.0f MB\n", best, runs,
                static_cast<double>(frames) / best, maxRssMb);
    return frames == 45000 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Catching here guarantees that the stack is unwound, so the work directory is removed after a
    // failure too.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spritearc_sheet_bench: %s\n", e.what());
        return 1;
    }
}
