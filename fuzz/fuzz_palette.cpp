// Fuzz target: the input is a palette file, its last byte the format (0
// gpl, 1 pal, 2 act, 3 png swatch; the value modulo 4). A file that reads,
// written in each of the four formats and read again, gives the same
// colours; one that does not read says why.
#include "fuzz_invariants.hpp"
#include "palette_files.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace s2b;
    if (size == 0) {
        return 0;
    }
    const PaletteFormat format = kPaletteFormats[data[size - 1] % kPaletteFormats.size()];
    try {
        const PaletteRead read = readPaletteFile(format, data, size - 1);
        if (!read.ok()) {
            return 0;
        }
        for (const PaletteFormat again : kPaletteFormats) {
            const std::vector<uint8_t> file = paletteFile(again, read.colours, "PAL000");
            const PaletteRead back = readPaletteFile(again, file.data(), file.size());
            const std::string what =
                std::string(paletteFormatName(format)) + " written as " + paletteFormatName(again);
            fuzz::check(back.ok(), what + ": does not read back: " + back.error);
            fuzz::check(back.colours == read.colours, what + ": other colours read back");
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
