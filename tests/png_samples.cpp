// Writes large PNG files through the encoder, for readers outside the test
// suite (.ci/check-png-readers): for each case NAME.png (the default level)
// and NAME-max.png (the strongest), each with its pixels as
// plain samples, NAME.rgb (indexed, its palette's colours), NAME.gray or
// NAME.rgba, the names telling ImageMagick the format.
//
// Usage: spritearc_png_samples DIR
#include "png.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using s2b::PngFile;
using s2b::PngPalette;

enum class Kind { Indexed, Grey, Rgba };

struct Sample {
    const char* name;
    Kind kind;
    uint32_t width;
    uint32_t height;
};

// Beside the small ones libspng writes, images of several pieces, cut inside
// rows and at them. Both sides stay within ImageMagick's policy of 16,000
// pixels (Debian's /etc/ImageMagick-6/policy.xml); rows longer than a piece
// are the test suite's.
const Sample kSamples[] = {
    {"small-indexed", Kind::Indexed, 61, 17},   {"cut-inside-a-row", Kind::Grey, 1024, 1024},
    {"cut-at-a-row", Kind::Grey, 1023, 2048},   {"odd-rgba", Kind::Rgba, 1001, 700},
    {"odd-indexed", Kind::Indexed, 1531, 1500}, {"wide", Kind::Rgba, 15999, 301},
    {"tall", Kind::Grey, 699, 15999},
};

PngPalette palette() {
    PngPalette p;
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                static_cast<uint8_t>(i * 7 + 3)};
    }
    return p;
}

// Runs of a colour broken up by a pattern, as sprites are.
uint8_t sampleAt(uint32_t x, uint32_t y, uint32_t channel) {
    return static_cast<uint8_t>((x / 3 + y / 5) * 37 + channel * 85 + ((x ^ y) & 16));
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const PngPalette pal = palette();
    for (const Sample& s : kSamples) {
        const uint32_t channels = s.kind == Kind::Rgba ? 4 : 1;
        std::vector<uint8_t> pixels;
        std::vector<uint8_t> samples;
        for (uint32_t y = 0; y < s.height; ++y) {
            for (uint32_t x = 0; x < s.width; ++x) {
                for (uint32_t c = 0; c < channels; ++c) {
                    pixels.push_back(sampleAt(x, y, c));
                }
                if (s.kind == Kind::Indexed) {
                    const s2b::PngColour& colour = pal[pixels.back()];
                    samples.insert(samples.end(), {colour.red, colour.green, colour.blue});
                }
            }
        }
        const char* format = s.kind == Kind::Indexed ? "rgb"
                             : s.kind == Kind::Grey  ? "gray"
                                                     : "rgba";
        if (s.kind != Kind::Indexed) {
            samples = pixels;
        }
        // Each at the default level and at the strongest (libdeflate's).
        for (const int level : {s2b::kDefaultDeflateLevel, s2b::kStrongestDeflateLevel}) {
            PngFile f;
            switch (s.kind) {
            case Kind::Indexed:
                f = s2b::encodeIndexedPng(s.width, s.height, pixels, pal, level);
                break;
            case Kind::Grey:
                f = s2b::encodeGreyPng(s.width, s.height, pixels, level);
                break;
            case Kind::Rgba:
                f = s2b::encodeRgbaPng(s.width, s.height, pixels, level);
                break;
            }
            const std::string name =
                std::string(s.name) + (level == s2b::kStrongestDeflateLevel ? "-max" : "");
            const std::string base = dir + "/" + name;
            if (!f.ok() || !write(base + ".png", f.bytes) || !write(base + "." + format, samples)) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(),
                             f.ok() ? "cannot be written" : f.error.c_str());
                return 1;
            }
            std::printf("%s %s %u %u\n", name.c_str(), format, s.width, s.height);
        }
    }
    return 0;
}
