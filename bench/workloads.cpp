/*
 * Builds the benchmark archives from fixed random seeds, together with the record of what
 * unpacking them must give. A builder fills a testing::Archive and ends with finishWorkload, which
 * serialises it; addRle and addBitmap note the expected BMP names and sizes in the Workload as
 * entries go in. RLE pictures are painted row by row from a list of shapes, and the pixel kinds
 * counted on the way are what the benchmark compares the decoded masks with. writeWorkload runs a
 * builder in a child process and leaves the caller only the file, its name, description and size.
 */
#include "workloads.hpp"

#include "archive_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace s2b::bench {

namespace {

using testing::Alpha;
using testing::Bytes;

// splitmix64: the same archives on every run.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Each call moves the state on, so an added, dropped or reordered draw changes every later
    // pixel and shape of the workload.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [lo, hi].
    int range(int lo, int hi) {
        // Needs lo <= hi. range(12, 20) takes the draw modulo 9 and gives 12 to 20.
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }

  private:
    uint64_t state_;
};

testing::Palette gradientPalette() {
    testing::Palette p;
    for (int i = 0; i < kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] = testing::rgb565(i >> 3, i >> 2, (255 - i) >> 3);
    }
    return p;
}

// Pads to five digits, so callers can cut the base name with substr(0, 6): 'R', 7 and "RLE" give
// "R00007.RLE" and the base "R00007". That holds up to 99999.
std::string numbered(char letter, int n, const char* ext) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%05d.%s", letter, n, ext);
    return text;
}

uint64_t bmpSize(int width, int height) {
    // BMP rows are padded to a multiple of four bytes: width 5 needs 3 more, width 48 none, where
    // the outer % 4 turns 4 into 0.
    const int spaces = (4 - width % 4) % 4;
    return 1078 + static_cast<uint64_t>(width + spaces) * static_cast<uint64_t>(height);
}

// A shape painted over a row canvas: an ellipse or a rectangle, with a
// half-transparent band of `edge` pixels around an opaque inside, or (for a
// shadow) half-transparent all over.
struct Shape {
    bool ellipse = true;
    bool shadow = false;
    double cx = 0, cy = 0; // centre
    double rx = 0, ry = 0; // half extents, the band included
    // An edge as large as rx or ry leaves no opaque inside, since span then gets an extent of zero
    // or less.
    double edge = 1;
    // The lowest palette index used; paintRow adds up to 31 + 3, so the 200 the builders draw at
    // most ends at 234 and does not wrap.
    int colour = 0;
};

// The span [x0, x1) of the shape's row y at half extents rx, ry (empty
// when the row misses it).
void span(const Shape& s, double rx, double ry, int y, int width, int& x0, int& x1) {
    x0 = x1 = 0;
    // Measured from the middle of the pixel row. For an ellipse with centre 16, 16 and both
    // extents 10, row 16 has dy 0.5 and half about 9.99, which rounds to the span [6, 26).
    const double dy = y + 0.5 - s.cy;
    // Also keeps the division by ry and the square root below defined.
    if (rx <= 0 || ry <= 0 || std::fabs(dy) >= ry) {
        return;
    }
    const double half = s.ellipse ? rx * std::sqrt(1.0 - (dy / ry) * (dy / ry)) : rx;
    x0 = std::clamp(static_cast<int>(std::lround(s.cx - half)), 0, width);
    x1 = std::clamp(static_cast<int>(std::lround(s.cx + half)), 0, width);
}

// Paints one row of one shape over what earlier shapes left there. The outer span covers the whole
// shape and the inner one, shrunk by edge, its opaque part; a shadow keeps the inner span empty
// and so never turns a pixel opaque.
void paintRow(const Shape& s, int y, int width, uint8_t* pixels, Alpha* alpha, Random& rnd) {
    int o0 = 0, o1 = 0, i0 = 0, i1 = 0;
    span(s, s.rx, s.ry, y, width, o0, o1);
    if (!s.shadow) {
        span(s, s.rx - s.edge, s.ry - s.edge, y, width, i0, i1);
    }
    for (int x = o0; x < o1; ++x) {
        const size_t at = static_cast<size_t>(x);
        const bool inside = x >= i0 && x < i1;
        if (inside) {
            alpha[at] = Alpha::Opaque;
        } else if (alpha[at] != Alpha::Opaque) {
            alpha[at] = Alpha::Half;
        } else {
            // A half-transparent pixel leaves an opaque one beneath it as it was, colour included,
            // and takes no random draw.
            continue;
        }
        const int shade = s.shadow ? 0 : ((x + y) >> 3) & 31;
        pixels[at] = static_cast<uint8_t>(s.colour + shade + static_cast<int>(rnd.next() & 3));
    }
}

// Paints the shapes in list order, so later ones lie on top, and adds the row's pixels to
// pixelCount by the value of Alpha. The benchmark reads those counts as transparent,
// half-transparent, opaque, so the enum must keep that order.
Bytes encodeShapes(const std::vector<Shape>& shapes, int y, int width, Random& rnd,
                   uint64_t (&pixelCount)[3]) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width), 0);
    std::vector<Alpha> alpha(static_cast<size_t>(width), Alpha::Transparent);
    for (const Shape& s : shapes) {
        paintRow(s, y, width, pixels.data(), alpha.data(), rnd);
    }
    for (Alpha a : alpha) {
        ++pixelCount[static_cast<int>(a)];
    }
    return testing::encodeRow(pixels.data(), alpha.data(), pixels.size());
}

// Besides building the entry it adds its pixels to w.rlePixels, so each entry built must go into
// the archive once, or the mask check fails.
testing::RleEntry rleEntry(Workload& w, const std::string& name, int width, int height,
                           const std::vector<Shape>& shapes, Random& rnd) {
    testing::RleEntry e;
    e.name = testing::nameField(name);
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    size_t size = 0;
    for (int y = 0; y < height; ++y) {
        e.rows.push_back(encodeShapes(shapes, y, width, rnd, w.rlePixels));
        size += e.rows.back().size();
    }
    // The size must stay below 16,777,216 bytes. A 4096 x 2048 entry has 8,388,608 pixels, so its
    // rows must average less than two bytes a pixel.
    if (size >= (size_t{1} << 24)) {
        throw std::runtime_error("RLE data of " + name + " does not fit the size field");
    }
    return e;
}

// Smooth diagonal bands with a little noise.
testing::BitmapEntry bitmapEntry(const std::string& name, int width, int height, int seed,
                                 Random& rnd) {
    testing::BitmapEntry e;
    e.name = testing::nameField(name);
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    e.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The cast wraps modulo 256, which makes the bands repeat. With seed 0, x = 40 and y =
            // 10 give 60 >> 2 = 15, plus noise of 0 to 7.
            e.pixels[at++] =
                static_cast<uint8_t>(seed + ((x + 2 * y) >> 2) + static_cast<int>(rnd.next() & 7));
        }
    }
    return e;
}

// An RLE entry unpacks to a picture and a mask of the same size, hence two outputs. outputs and
// sizes run in parallel, and the sizes are taken before e is moved from.
void addRle(Workload& w, testing::Archive& a, testing::RleEntry e, const std::string& base) {
    w.outputs.push_back(base + ".BMP");
    w.outputs.push_back(base + ".MASK.BMP");
    w.sizes.push_back(bmpSize(e.width, e.height));
    w.sizes.push_back(bmpSize(e.width, e.height));
    a.entries.emplace_back(std::move(e));
}

void addBitmap(Workload& w, testing::Archive& a, testing::BitmapEntry e, const std::string& base) {
    w.outputs.push_back(base + ".BMP");
    w.sizes.push_back(bmpSize(e.width, e.height));
    a.entries.emplace_back(std::move(e));
}

// Call it after the last entry is added: later ones would be in neither the archive bytes nor the
// total.
void finishWorkload(Workload& w, const testing::Archive& a) {
    w.archive = testing::build(a);
    w.outputBytes = 0;
    for (uint64_t s : w.sizes) {
        w.outputBytes += s;
    }
}

// kRle RLE entries of 32 x 32 and kBitmap bitmap entries of 48 x 48.
Workload smallEntriesOf(const std::string& name, int kRle, int kBitmap) {
    Workload w;
    w.name = name;
    w.description =
        std::to_string(kRle) + " RLE 32x32 + " + std::to_string(kBitmap) + " bitmap 48x48";
    testing::Archive a;
    a.palettes.push_back(gradientPalette());
    // With one seed for every count, the RLE entries of a smaller workload equal the first ones of
    // a larger.
    Random rnd(1);
    for (int i = 0; i < kRle; ++i) {
        // A soft-edged blob, now and then with a shadow under it.
        std::vector<Shape> shapes;
        if (i % 4 == 0) {
            Shape shadow;
            shadow.shadow = true;
            shadow.cx = 18;
            shadow.cy = 26;
            shadow.rx = 12;
            shadow.ry = 4;
            // Goes in before the blob, which is then painted over it.
            shapes.push_back(shadow);
        }
        Shape blob;
        blob.ellipse = i % 3 != 0;
        blob.cx = rnd.range(12, 20);
        blob.cy = rnd.range(12, 20);
        // A blob may reach past the canvas, as with centre 20 and extent 14; span clips it at 32.
        blob.rx = rnd.range(6, 14);
        blob.ry = rnd.range(6, 14);
        blob.edge = 1.5;
        blob.colour = rnd.range(0, 200);
        shapes.push_back(blob);
        const std::string base = numbered('R', i, "RLE").substr(0, 6);
        addRle(w, a, rleEntry(w, numbered('R', i, "RLE"), 32, 32, shapes, rnd), base);
    }
    for (int i = 0; i < kBitmap; ++i) {
        const std::string base = numbered('B', i, "IMG").substr(0, 6);
        addBitmap(w, a, bitmapEntry(numbered('B', i, "IMG"), 48, 48, i, rnd), base);
    }
    finishWorkload(w, a);
    return w;
}

} // namespace

// The benchmark applies its 10x target by the name "S".
Workload smallEntries() {
    return smallEntriesOf("S", 20000, 5000);
}

Workload sheetEntries() {
    return smallEntriesOf("S45", 36000, 9000);
}

// 64,000 entries in all. The memory run recognises the name "S64" and measures pack on this
// workload alone.
Workload sheetEntries64k() {
    return smallEntriesOf("S64", 51200, 12800);
}

// Adds its entries directly and records no outputs, sizes or pixel counts, so it suits the memory
// figures but not the check of unpacked files.
Workload transparentGiants() {
    constexpr int kSide = 16384;
    Workload w;
    w.name = "T";
    w.description = "4 RLE 16384x16384, all transparent";
    testing::Archive a;
    a.palettes.push_back(gradientPalette());
    testing::Bytes row;
    // Splits the row into runs of at most 255 pixels: 16384 becomes 64 runs of 255 and one of 64.
    for (int left = kSide; left > 0; left -= 255) {
        const testing::Bytes run = testing::transparent(std::min(left, 255));
        row.insert(row.end(), run.begin(), run.end());
    }
    for (int i = 0; i < 4; ++i) {
        a.entries.push_back(testing::rleOf(numbered('T', i, "RLE"), kSide,
                                           std::vector<testing::Bytes>(kSide, row)));
    }
    finishWorkload(w, a);
    return w;
}

Workload bigEntries() {
    constexpr int kWidth = 4096;
    constexpr int kHeight = 2048;
    Workload w;
    w.name = "B";
    w.description = "6 RLE 4096x2048 + 2 bitmap 4096x2048";
    testing::Archive a;
    a.palettes.push_back(gradientPalette());
    Random rnd(2);
    for (int i = 0; i < 6; ++i) {
        std::vector<Shape> shapes;
        const int count = rnd.range(4, 7);
        for (int k = 0; k < count; ++k) {
            Shape s;
            s.ellipse = rnd.range(0, 2) != 0;
            s.cx = rnd.range(300, kWidth - 300);
            s.cy = rnd.range(200, kHeight - 200);
            s.rx = rnd.range(120, 700);
            s.ry = rnd.range(100, 500);
            s.edge = rnd.range(2, 6);
            s.colour = rnd.range(0, 200);
            // Overrides the values drawn above rather than skipping the draws, and comes first so
            // that the other shapes cover it.
            if (k == 0) {
                // A translucent shadow under the others.
                s.shadow = true;
                s.ellipse = true;
                s.rx = 1400;
                s.ry = 250;
                s.cx = kWidth / 2.0;
                s.cy = kHeight - 300;
            }
            shapes.push_back(s);
        }
        addRle(w, a, rleEntry(w, numbered('R', i, "RLE"), kWidth, kHeight, shapes, rnd),
               numbered('R', i, "RLE").substr(0, 6));
    }
    for (int i = 0; i < 2; ++i) {
        addBitmap(w, a, bitmapEntry(numbered('B', i, "IMG"), kWidth, kHeight, 40 * i, rnd),
                  numbered('B', i, "IMG").substr(0, 6));
    }
    finishWorkload(w, a);
    return w;
}

Workload hugeEntry() {
    constexpr int kSide = 16384;
    Workload w;
    w.name = "H";
    w.description = "1 bitmap 16384x16384";
    testing::Archive a;
    a.palettes.push_back(gradientPalette());
    Random rnd(3);
    testing::BitmapEntry e = bitmapEntry("HUGE.IMG", kSide, kSide, 0, rnd);
    // The 24-bit size field cannot hold (w + 2) * h; pal sits at 32 + size,
    // here in the unread gap of the first row, which holds palette 0.
    e.size = kSide;
    // The expected BMP size comes from width and height, so the altered size field does not affect
    // it.
    addBitmap(w, a, std::move(e), "HUGE");
    finishWorkload(w, a);
    return w;
}

// Building in a forked child keeps the archive's memory out of the caller, whose own size could
// otherwise show in the peak RSS of programs it spawns on Linux. Call it while no other thread
// runs, because the child allocates memory after the fork. Throws if the child fails.
WorkloadFile writeWorkload(Workload (*make)(), const std::filesystem::path& path) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        close(fds[0]);
        const Workload w = make();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(w.archive.data()),
                  static_cast<std::streamsize>(w.archive.size()));
        // Closed before out is tested, so that a failed final flush counts as a failure too.
        out.close();
        // The parent splits at the first newline, so a workload's name must not contain one.
        const std::string said = w.name + "\n" + w.description;
        const bool told =
            out && write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        // _exit skips the flush of stdio buffers copied from the parent, whose pending output
        // would otherwise appear twice.
        _exit(told ? 0 : 1);
    }
    // Without this the parent would itself hold the write end open and read would never report the
    // end.
    close(fds[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) {
            said.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const size_t line = said.find('\n');
    // The exit status vouches for the file and the newline for the message; both are needed before
    // file_size is taken.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos) {
        throw std::runtime_error("the workload could not be written to " + path.string());
    }
    return {said.substr(0, line), said.substr(line + 1), std::filesystem::file_size(path)};
}

} // namespace s2b::bench
