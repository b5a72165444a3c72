// The pack benchmark.
//
// 1. Time against entries: archives of 16,000 and 64,000 entries (half RLE
//    sprites of 16 x 16 with half-transparent edges, half bitmaps of 16 x 16
//    whose size field puts pal inside their rows), unpacked in memory; every
//    bitmap's pixels under its pal are then edited, so that each one must be
//    written again with pal after its rows. Timed: `spritearc pack` on the
//    in-memory directory, without and with --base (the sprites then keep
//    their records). Linear in the entries: 64,000 take about four times
//    what 16,000 take.
// 2. Memory: one RLE sprite of 20,000 x 20,000 pixels (opaque blocks and
//    half-transparent edges on a transparent ground), written to TMPDIR,
//    unpacked there by the real spritearc, then packed by it, without and
//    with --base; the peak resident memory of each child (its images take
//    800 MB, one byte a pixel for the picture and for the mask).
//
// Usage: spritearc_pack_bench SPRITEARC TMPDIR [--runs=N] [--no-memory]
#include "archive_builder.hpp"
#include "memory_fs.hpp"
#include "png.hpp"
#include "spritearc_run.hpp"
#include "unpacked.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace s2b::testing;

namespace {

constexpr uint16_t kSmallSide = 16;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

Palette greyRamp() {
    Palette p;
    for (int c = 0; c < s2b::kColoursPerPalette; ++c) {
        p.colours[static_cast<size_t>(c)] = rgb565(c & 31, c >> 2, (c * 5) & 31);
    }
    return p;
}

// A 16 x 16 sprite: a transparent corner, a half-transparent edge and an
// opaque middle, its indices depending on k.
RleEntry smallSprite(int k) {
    std::vector<Bytes> rows;
    for (int y = 0; y < kSmallSide; ++y) {
        const int t = y % 4;
        Bytes px;
        for (int x = 0; x < kSmallSide - t - 2; ++x) {
            px.push_back(static_cast<uint8_t>(k + x + y));
        }
        rows.push_back(concat({transparent(t), half({static_cast<uint8_t>(k), 7}), opaque(px)}));
    }
    return rleOf("S" + std::to_string(k) + ".RLE", kSmallSide, rows);
}

// A 16 x 16 bitmap whose pal (0) lies at its first two pixels.
BitmapEntry palInside(int k) {
    BitmapEntry b;
    b.name = nameField("B" + std::to_string(k) + ".IMG");
    b.width = kSmallSide;
    b.height = kSmallSide;
    for (int i = 0; i < kSmallSide * kSmallSide; ++i) {
        b.pixels.push_back(static_cast<uint8_t>(i < 2 ? 0 : k + i));
    }
    b.size = 0;
    return b;
}

void timeEntries(int entries, int runs) {
    Archive a;
    a.palettes = {greyRamp()};
    for (int k = 0; k < entries; ++k) {
        if (k % 2 == 0) {
            a.entries.push_back(smallSprite(k));
        } else {
            a.entries.push_back(palInside(k));
        }
    }
    const Bytes archive = build(a);
    Unpacked u = unpackInMemory(archive, 8);
    // Each bitmap's first pixel edited: pal no longer reads there.
    const s2b::PaletteRgb rgb = s2b::manifestPalettes(u.manifest)[0];
    s2b::PngPalette palette{};
    for (size_t c = 0; c < palette.size(); ++c) {
        palette[c] = {rgb[c], rgb[256 + c], rgb[512 + c]};
    }
    int edited = 0;
    for (size_t i = 0; i < u.manifest.entries.size(); ++i) {
        const s2b::ManifestEntry& me = u.manifest.entries[i];
        if (!me.rle) {
            s2b::PackImage im = u.images[i];
            im.picture[0] = 9;
            u.fs.files["d/" + *me.picture] =
                s2b::encodeIndexedPng(kSmallSide, kSmallSide, im.picture, palette, 6).bytes;
            ++edited;
        }
    }
    for (const bool base : {false, true}) {
        double best = 1e9;
        for (int r = 0; r < runs; ++r) {
            u.fs.files.erase("out.arc");
            std::vector<std::string> args = {"pack", "-o", "out.arc"};
            if (base) {
                args.insert(args.end(), {"--base", "in.arc"});
            }
            args.push_back("d");
            const auto start = std::chrono::steady_clock::now();
            const SpritearcOutput o = spritearc(args, u.fs);
            best = std::min(best, seconds(start));
            if (o.status != 0) {
                throw std::runtime_error("pack failed: " + o.err);
            }
        }
        std::printf("  %6d entries (%d bitmaps written again)%s  %8.3f s  (%.1f us an entry)\n",
                    entries, edited, base ? ", --base" : "        ", best, 1e6 * best / entries);
        std::fflush(stdout);
    }
}

struct Child {
    double seconds = 0;
    long maxrssKiB = 0;
};

Child run(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& s : argv) {
            args.push_back(const_cast<char*>(s.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[1] + " failed");
    }
    return {seconds(start), usage.ru_maxrss};
}

// 20,000 x 20,000: rows of 1,000 transparent pixels, a half-transparent
// pixel, blocks of opaque pixels, a half-transparent pixel, and the rest
// transparent; one row in four of each block of 100 rows is opaque for 2,000
// pixels, the others for 200 (the run codes must stay below 16 MB).
RleEntry bigSprite() {
    constexpr int kSide = 20000;
    std::vector<Bytes> rows;
    rows.reserve(kSide);
    for (int y = 0; y < kSide; ++y) {
        const int opaqueLen = (y % 100) < 25 ? 2000 : 200;
        std::vector<Bytes> parts;
        int x = 0;
        auto clear = [&](int n) {
            while (n > 0) {
                const int k = std::min(n, 255);
                parts.push_back(transparent(k));
                n -= k;
                x += k;
            }
        };
        clear(1000);
        parts.push_back(half({static_cast<uint8_t>(y % 200)}));
        for (int left = opaqueLen; left > 0;) {
            const int k = std::min(left, 253);
            Bytes px(static_cast<size_t>(k), static_cast<uint8_t>(16 + (y / 100) % 64));
            parts.push_back(opaque(px));
            left -= k;
        }
        parts.push_back(half({3}));
        x += opaqueLen + 2;
        clear(kSide - x);
        Bytes row;
        for (const Bytes& p : parts) {
            row.insert(row.end(), p.begin(), p.end());
        }
        rows.push_back(std::move(row));
    }
    return rleOf("HUGE.RLE", kSide, rows);
}

void measureMemory(const std::string& spritearc, const fs::path& tmp) {
    const fs::path dir = tmp / ("s2b-pack-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path arc = dir / "huge.arc";
    {
        Archive a;
        a.palettes = {greyRamp()};
        a.entries = {bigSprite()};
        const Bytes bytes = build(a);
        std::ofstream(arc, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::printf("  20,000 x 20,000 sprite: archive of %.1f MB\n", bytes.size() / 1e6);
    }
    const Child unpack = run({spritearc, "unpack", "-q", "-o", (dir / "d").string(), arc.string()});
    std::printf("  unpack               %7.2f s  peak %6.0f MB\n", unpack.seconds,
                unpack.maxrssKiB / 1024.0);
    for (const bool base : {false, true}) {
        std::vector<std::string> args = {spritearc, "pack", "-q",
                                         "--force", "-o",   (dir / "out.arc").string()};
        if (base) {
            args.insert(args.end(), {"--base", arc.string()});
        }
        args.push_back((dir / "d").string());
        const Child pack = run(args);
        std::printf("  pack%s      %7.2f s  peak %6.0f MB\n", base ? " --base" : "       ",
                    pack.seconds, pack.maxrssKiB / 1024.0);
    }
    fs::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SPRITEARC TMPDIR [--runs=N] [--no-memory]\n", argv[0]);
        return 2;
    }
    int runs = 3;
    bool memory = true;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::max(1, std::stoi(a.substr(7)));
        } else if (a == "--no-memory") {
            memory = false;
        }
    }
    try {
        std::printf("pack against entries (best of %d, in memory):\n", runs);
        for (const int n : {16000, 64000}) {
            timeEntries(n, runs);
        }
        if (memory) {
            std::printf("pack of one large sprite (the real program, on %s):\n", argv[2]);
            measureMemory(fs::absolute(argv[1]).string(), argv[2]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pack bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
