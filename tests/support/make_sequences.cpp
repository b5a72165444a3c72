// Writes an archive of many small animations, for the browser tests and the
// benchmark of preview, gallery and thumbnail:
//
//   make_sequences OUT.arc ENTRIES FRAMES
//
// ENTRIES entries in sequences of FRAMES frames, named A00000_01.RLE,
// A00000_02.RLE, ...: four sequences in five of 32 x 32 RLE frames (a disc
// with a half-transparent rim on a transparent ground, moving across the
// frames), the fifth of 48 x 48 bitmap frames. Each frame is about 1 KiB
// (45,000 entries make an archive of about 50 MB). The same arguments
// always give the same bytes.
#include "archive_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace s2b::testing;

constexpr int kRleSide = 32;
constexpr int kBitmapSide = 48;

Palette palette() {
    Palette p;
    for (int i = 0; i < s2b::kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] = rgb565(i >> 3, (i * 3) & 63, (255 - i) >> 3);
    }
    return p;
}

RleEntry disc(const std::string& name, int seq, int frame) {
    std::vector<Bytes> rows;
    const int cx = 8 + (frame * 3) % 16;
    const int cy = 16;
    for (int y = 0; y < kRleSide; ++y) {
        uint8_t pixels[kRleSide];
        Alpha alpha[kRleSide];
        for (int x = 0; x < kRleSide; ++x) {
            const int d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            pixels[x] = static_cast<uint8_t>(seq * 7 + x * 3 + y * 5);
            alpha[x] = d < 64 ? Alpha::Opaque : d < 100 ? Alpha::Half : Alpha::Transparent;
        }
        rows.push_back(encodeRow(pixels, alpha, kRleSide));
    }
    return rleOf(name, kRleSide, rows);
}

BitmapEntry tile(const std::string& name, int seq, int frame) {
    Bytes pixels;
    for (int y = 0; y < kBitmapSide; ++y) {
        for (int x = 0; x < kBitmapSide; ++x) {
            pixels.push_back(static_cast<uint8_t>(((x + frame) / 6 + y / 6) % 2 ? seq : 255 - seq));
        }
    }
    return bitmapOf(name, kBitmapSide, kBitmapSide, std::move(pixels));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_sequences OUT.arc ENTRIES FRAMES\n");
        return 2;
    }
    const int entries = std::atoi(argv[2]);
    const int frames = std::atoi(argv[3]);
    if (entries < 0 || entries > 65535 || frames < 1) {
        std::fprintf(stderr, "make_sequences: ENTRIES 0-65535, FRAMES 1 or more\n");
        return 2;
    }
    Archive a;
    a.palettes = {palette()};
    for (int i = 0; i < entries; ++i) {
        const int seq = i / frames;
        const int frame = i % frames + 1;
        char name[32];
        if (seq % 5 == 4) {
            std::snprintf(name, sizeof name, "A%05d_%02d.IMG", seq, frame);
            a.entries.push_back(tile(name, seq, frame));
        } else {
            std::snprintf(name, sizeof name, "A%05d_%02d.RLE", seq, frame);
            a.entries.push_back(disc(name, seq, frame));
        }
    }
    const Bytes bytes = build(a);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good() ? 0 : 1;
}
