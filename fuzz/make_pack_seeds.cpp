// Writes the seed corpora of the pack fuzz targets: PNG files as image
// editors save them (every colour type, 16-bit, tRNS, interlaced, low bit
// depths, extra chunks, cut short, a huge declared size) and manifests
// (unpack's own, with new entries, a key twice, a path out of the
// directory, a broken version), palette files (as unpack writes them
// and as editors save them), and pictures to remap onto a palette.
//
//   make_pack_seeds DIR   writes DIR/png/*, DIR/manifest/*, DIR/palette/*
//                         and DIR/remap/*, replacing what was there
#include "fuzz_pack_dir.hpp"
#include "palette_files.hpp"
#include "png_files.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace s2b::testing;

// Emptying dir first drops seeds that an earlier run wrote under names no longer made, so whatever
// else was kept in dir is lost too. The seed names become file names, so two seeds of one name in
// a list would leave just the later one.
void writeAll(const fs::path& dir, const std::vector<std::pair<std::string, Bytes>>& seeds) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, bytes] : seeds) {
        // Binary mode, since a text stream may translate newline bytes on some platforms and so
        // change a PNG or a CRLF palette.
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + (dir / name).string());
        }
    }
}

Bytes textBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Replaces the first occurrence only. Without a match the text comes back unchanged and no error
// is raised, so from must match the manifest's spacing and quoting exactly, or the seed is just a
// copy of unpack's manifest.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

std::vector<std::pair<std::string, Bytes>> pngSeeds() {
    const Unpacked& u = s2b::fuzz::packDirectoryFiles();
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& [path, bytes] : u.fs.files) {
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
            // substr(2) drops the "d/" of the directory: "d/HERO.png" becomes the seed
            // "unpack_HERO.png".
            out.emplace_back("unpack_" + path.substr(2), bytes);
        }
    }
    // The sprite's colours with alpha, in every form.
    const Bytes rgba = {0, 0, 0, 0,   16, 16, 16, 255, 8,   8,   8,   255,
                        8, 8, 8, 128, 24, 24, 24, 255, 255, 255, 255, 255};
    // The six pixels have equal red, green and blue, so a grey form can hold their colours as well
    // as an RGB one; the alphas include 0, 128 and 255.
    const struct {
        const char* name;
        Saved form;
    } forms[] = {{"rgba8", Saved::Rgba8},
                 {"rgba16", Saved::Rgba16},
                 {"grey_alpha", Saved::GreyAlpha},
                 {"indexed_trns", Saved::IndexedTrns},
                 {"grey_trns", Saved::GreyTrns},
                 {"rgb_trns", Saved::RgbTrns},
                 {"rgb8", Saved::Rgb8},
                 {"interlaced", Saved::Interlaced}};
    for (const auto& f : forms) {
        out.emplace_back(f.name, savedAs(f.form, 3, 2, rgba));
    }
    // One form serves the next four seeds, each changing only some fields and inheriting the rest,
    // so their order matters: the chunks come last to keep them out of the earlier files.
    PngFileForm s;
    s.width = 3;
    s.height = 2;
    s.colourType = 0;
    s.bitDepth = 16;
    // A 16-bit sample has an exact 8-bit value when its two bytes are equal: 32896 is 128 * 257
    // and 65535 is 255 * 257. The samples 128 and 255 are not multiples of 257, so they have none.
    s.samples = {0, 128, 255, 0, 32896, 65535};
    out.emplace_back("grey16_inexact", writePngFile(s));
    s.bitDepth = 2;
    // Two bits hold 0 to 3, and a row of three pixels takes 6 bits, which leaves 2 bits of padding
    // in its byte.
    s.samples = {0, 1, 2, 3, 2, 1};
    out.emplace_back("grey2", writePngFile(s));
    s.colourType = 3;
    s.bitDepth = 4;
    s.palette = {{0, 0, 0}, {255, 255, 255}, {8, 8, 8}, {16, 16, 16}};
    // Three alphas for four colours: PNG lets tRNS be shorter than the palette, and colour 3 is
    // then opaque.
    s.alphas = {0, 255, 128};
    s.samples = {0, 1, 2, 3, 2, 1};
    out.emplace_back("indexed4_trns", writePngFile(s));
    // The explicit length 3 in the tEXt chunk keeps the zero byte between keyword and text; built
    // from the literal alone, the string would end after "a".
    s.chunks = {{"zTXt", Bytes({'C', 0, 0, 0x78, 0x9C, 1, 2, 3})},
                {"tEXt", textBytes(std::string("a\0b", 3))}};
    out.emplace_back("indexed4_text_chunks", writePngFile(s));
    const Bytes whole = savedAs(Saved::Rgba8, 3, 2, rgba);
    // The closing IEND chunk takes 12 bytes, so a cut of 20 also removes the last 8 bytes of the
    // chunk before it.
    out.emplace_back("cut_short", Bytes(whole.begin(), whole.end() - 20));
    Bytes huge = whole;
    // The width is at bytes 16 to 19 and the height at 20 to 23, both big-endian, after the 8-byte
    // signature and the length and type of IHDR. 00 00 FF FF reads as 65535.
    huge[16] = huge[20] = 0;
    huge[17] = huge[21] = 0;
    huge[18] = huge[19] = huge[22] = huge[23] = 0xFF; // 65535 x 65535, its CRC now wrong
    out.emplace_back("huge_declared", huge);
    // Interlaced at every bit depth below 8, and at sizes whose last pass
    // is not the seventh (one row high, one pixel wide).
    PngFileForm low;
    low.colourType = 3;
    low.interlaced = true;
    for (const int depth : {1, 2, 4}) {
        low.bitDepth = depth;
        low.palette.clear();
        for (int i = 0; i < (1 << depth); ++i) {
            low.palette.push_back({static_cast<uint8_t>(i * 16), 8, 16});
        }
        // At 9 x 5 all seven passes have pixels. At 3 x 1 the sixth is the last with any, at 1 x 3
        // the first, fifth and seventh have one each, and at 1 x 1 only the first does.
        for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{9, 5}, {3, 1}, {1, 3}, {1, 1}}) {
            low.width = w;
            low.height = h;
            low.samples.clear();
            for (uint32_t i = 0; i < w * h; ++i) {
                // The modulo keeps each index inside the palette of 1 << depth colours. At depth 2
                // and width 9, pixel 9 (the first of row 1) gets (45 + 1) % 4 = 2.
                low.samples.push_back(static_cast<uint16_t>((i * 5 + i / w) % (1u << depth)));
            }
            out.emplace_back("interlaced_indexed" + std::to_string(depth) + "_" +
                                 std::to_string(w) + "x" + std::to_string(h),
                             layOutPngFile(low));
        }
    }
    // Width, height and the single sample 0 remain from the loop's last size, 1 x 1. The palette
    // is cleared because PNG allows none in a greyscale image.
    low.colourType = 0;
    low.bitDepth = 1;
    low.palette.clear();
    out.emplace_back("interlaced_grey1_1x1", layOutPngFile(low));
    return out;
}

// Palette files, each with its format as the last byte (0 gpl, 1 pal, 2
// act, 3 png): as unpack writes them and as editors save them.
std::vector<std::pair<std::string, Bytes>> paletteSeeds() {
    using s2b::PaletteFormat;
    s2b::PaletteColours colours;
    for (size_t c = 0; c < colours.size(); ++c) {
        // Red equals the index, so colours read back in another order show. The casts wrap modulo
        // 256: colour 40 is 40, 215, 24 (280 - 256).
        colours[c] = {static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                      static_cast<uint8_t>(c * 7)};
    }
    std::vector<std::pair<std::string, Bytes>> out;
    const auto add = [&](const std::string& name, PaletteFormat f, Bytes bytes) {
        // The target takes this byte as a position in kPaletteFormats, so the enum's values must
        // follow the order of that array, or a seed would be read as another format.
        bytes.push_back(static_cast<uint8_t>(f));
        out.emplace_back(name, std::move(bytes));
    };
    for (const PaletteFormat f : s2b::kPaletteFormats) {
        add(std::string("written_") + s2b::paletteFormatName(f), f,
            s2b::paletteFile(f, colours, "PAL000"));
    }
    // Starts with a UTF-8 byte order mark. A \x escape takes in every hex digit that follows it,
    // so the text right after the mark must not begin with one; the G of GIMP ends it.
    std::string gimp = "\xEF\xBB\xBFGIMP Palette\r\nName: edited\r\nChannels: RGBA\r\n# a\r\n";
    std::string jasc = "JASC-PAL\n0100\n256\n";
    for (const s2b::Rgb8& k : colours) {
        const std::string rgb =
            std::to_string(k.red) + " " + std::to_string(k.green) + " " + std::to_string(k.blue);
        gimp += rgb + " 255\tname\r\n\r\n";
        jasc += rgb + "\n";
    }
    add("gimp_rgba_crlf_bom", PaletteFormat::Gpl, textBytes(gimp));
    add("jasc_lf", PaletteFormat::Pal, textBytes(jasc));
    Bytes act = s2b::paletteFile(PaletteFormat::Act, colours, "");
    // The first two bytes are a big-endian count of colours, 1 * 256 + 0 = 256, appended after the
    // colour table.
    act.insert(act.end(), {1, 0, 0xFF, 0xFF});
    add("act_counted", PaletteFormat::Act, act);
    // The swatch as an editor saves it: interlaced, 8-bit indexed.
    PngFileForm swatch;
    swatch.width = swatch.height = s2b::kSwatchSide;
    swatch.colourType = 3;
    swatch.interlaced = true;
    swatch.palette.assign(colours.begin(), colours.end());
    // Pixels are laid out row by row, and the integer divisions give those of one cell the same
    // index: the first cell is 0 throughout, and the cell below it is kSwatchCells.
    for (uint32_t y = 0; y < s2b::kSwatchSide; ++y) {
        for (uint32_t x = 0; x < s2b::kSwatchSide; ++x) {
            swatch.samples.push_back(static_cast<uint16_t>(
                y / s2b::kSwatchCellSize * s2b::kSwatchCells + x / s2b::kSwatchCellSize));
        }
    }
    add("swatch_interlaced", PaletteFormat::Png, layOutPngFile(swatch));
    return out;
}

std::vector<std::pair<std::string, Bytes>> manifestSeeds() {
    const Unpacked& u = s2b::fuzz::packDirectoryFiles();
    const Bytes& m = u.fs.files.at("d/manifest.json");
    const std::string text(m.begin(), m.end());
    std::vector<std::pair<std::string, Bytes>> out;
    out.emplace_back("unpack", m);
    // The same key with two values, so what the manifest means depends on how the reader treats
    // duplicates.
    out.emplace_back("key_twice", textBytes(replaced(text, "\"kind\": \"rle\"",
                                                     "\"kind\": \"rle\", \"kind\": \"bitmap\"")));
    out.emplace_back("picture_outside", textBytes(replaced(text, "\"picture\": \"B.png\"",
                                                           "\"picture\": \"../B.png\"")));
    out.emplace_back("version_2", textBytes(replaced(text, "\"version\": 1", "\"version\": 2")));
    // The inserted text ends in a comma, so it needs an entry after it, which the archive's own
    // two supply. One new entry reuses B.png and the other has no picture.
    out.emplace_back("new_entries",
                     textBytes(replaced(text, "\"entries\": [",
                                        "\"entries\": [{\"kind\": \"bitmap\", \"name\": \"N.IMG\", "
                                        "\"palette\": 0, \"picture\": \"B.png\"}, {\"kind\": "
                                        "\"rle\", \"name\": \"E.RLE\", \"palette\": 0},")));
    out.emplace_back("minimal", textBytes("{\"format\": \"spritearc-manifest\", \"version\": 1, "
                                          "\"palettes\": [], \"entries\": []}"));
    return out;
}

// The remap target's input: flags, a palette of n colours with the indices
// that may be chosen, a width and pixels (see fuzz_remap.cpp).
Bytes remapInput(uint8_t flags, const std::vector<s2b::Rgb8>& palette,
                 const std::vector<bool>& usable, uint8_t width,
                 const std::vector<std::array<uint8_t, 4>>& pixels) {
    // The palette needs 1 to 64 colours. The target reads this byte modulo 64, plus 1: 64 colours
    // are stored as 63 and read as 64, but 65 would be read as 1 and the fields after it would
    // shift.
    Bytes b = {flags, static_cast<uint8_t>(palette.size() - 1)};
    for (const s2b::Rgb8& c : palette) {
        b.insert(b.end(), {c.red, c.green, c.blue});
    }
    Bytes bits((palette.size() + 7) / 8, 0);
    for (size_t i = 0; i < usable.size(); ++i) {
        // Lowest bit first, as the target reads them: {false, true} gives the byte 2. usable must
        // not be longer than the palette, whose size sets the number of bytes.
        bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (usable[i] ? 1 : 0) << (i % 8));
    }
    b.insert(b.end(), bits.begin(), bits.end());
    b.push_back(static_cast<uint8_t>(width - 1));
    for (const auto& p : pixels) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

std::vector<std::pair<std::string, Bytes>> remapSeeds() {
    std::vector<s2b::Rgb8> ramp;
    std::vector<s2b::Rgb8> repeated;
    // The target takes up to 64 colours.
    for (int i = 0; i < 256; ++i) {
        ramp.push_back(
            {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3)});
    }
    for (int i = 0; i < 24; ++i) {
        // Indices 0, 60, 120 and 180 of the ramp, six times each. The target's exhaustive search
        // takes the lowest of equal colours, so the answers must lie in 0 to 3.
        repeated.push_back(ramp[static_cast<size_t>(i % 4 * 60)]);
    }
    const std::vector<s2b::Rgb8> few(ramp.begin(), ramp.begin() + 32);
    std::vector<bool> most(256, true);
    // Every fifth colour from 0 may not be chosen, which leaves 51 of the first 64 and 25 of the
    // first 32.
    for (size_t i = 0; i < most.size(); i += 5) {
        most[i] = false;
    }
    std::vector<std::array<uint8_t, 4>> pixels;
    // 384 pixels fill whole rows at each width used below: 16 rows of 24, 24 of 16 and 48 of 8.
    // Every ninth pixel from the first has bit 0 of its last byte set and keeps its index.
    for (int i = 0; i < 24 * 16; ++i) {
        pixels.push_back({static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13),
                          static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i % 9 == 0)});
    }
    // The flags 0 to 3 cover nearest and dither, each without and with the table of found colours.
    // In the last seed only colour 1 may be chosen, so each pixel not kept must get index 1.
    return {
        {"nearest_most_colours",
         remapInput(0, std::vector<s2b::Rgb8>(ramp.begin(), ramp.begin() + 64),
                    std::vector<bool>(most.begin(), most.begin() + 64), 24, pixels)},
        {"dither_few",
         remapInput(1, few, std::vector<bool>(most.begin(), most.begin() + 32), 24, pixels)},
        {"nearest_kept_repeated", remapInput(2, repeated, std::vector<bool>(24, true), 16, pixels)},
        {"dither_one_usable",
         remapInput(3, {{0, 0, 0}, {255, 255, 255}}, {false, true}, 8, pixels)}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        // All the seeds are built before the first directory is emptied, so an exception while
        // building leaves the old corpora in place. One while writing can leave some directories
        // replaced and others not.
        const auto png = pngSeeds();
        const auto manifest = manifestSeeds();
        const auto palette = paletteSeeds();
        const auto remap = remapSeeds();
        writeAll(fs::path(argv[1]) / "remap", remap);
        writeAll(fs::path(argv[1]) / "png", png);
        writeAll(fs::path(argv[1]) / "manifest", manifest);
        writeAll(fs::path(argv[1]) / "palette", palette);
        std::printf("make_pack_seeds: %zu png seeds, %zu manifest seeds, %zu palette seeds, %zu "
                    "remap seeds in %s\n",
                    png.size(), manifest.size(), palette.size(), remap.size(), argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_pack_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
