#include "palettes.hpp"

#include "load.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "stored_colours.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

namespace s2b {

namespace {

constexpr const char* kPaletteStemPrefix = "PAL";

PaletteColours manifestColours(const ManifestPalette& p) {
    PaletteColours out;
    for (size_t c = 0; c < out.size(); ++c) {
        out[c] = decodeStoredColour(p.colours[c]);
    }
    return out;
}

// The stored values of a file's colours; refuses the first colour that no
// stored value gives.
std::array<uint16_t, kColoursPerPalette> storedValues(const PaletteColours& colours,
                                                      const std::string& path, size_t n) {
    std::array<uint16_t, kColoursPerPalette> out{};
    for (size_t c = 0; c < colours.size(); ++c) {
        const std::optional<uint16_t> v = storedValue(colours[c]);
        if (!v) {
            throw PackError(path + ": colour " + std::to_string(c) + " of palette " +
                            std::to_string(n) + " is " + colourText(colours[c]) +
                            ", which an archive cannot store (its colours are RGB565); the "
                            "nearest it can is " +
                            colourText(nearestStorable(colours[c])));
        }
        out[c] = *v;
    }
    return out;
}

Status writePalettes(const PalettesOptions& options, std::ostream& err, FileSystem& fs) {
    Inspection r;
    LoadedArchive loaded;
    if (!loadForWriting(options.archive, err, fs, r, loaded)) {
        return r.status();
    }
    std::vector<PaletteRgb> palettes;
    try {
        palettes = readablePalettes(loaded.img);
        // A palette block cut short: the walk's error, which names the palette.
        const int nbrOfPal = readU8(loaded.img, kPalCountPos, Reason::PaletteCountCut);
        if (palettes.size() < static_cast<size_t>(nbrOfPal)) {
            decodePalettes(loaded.img, kPaletteBlockPos, nbrOfPal);
        }
    } catch (const MalformedArchive& e) {
        r.error = e;
    }
    if (r.status() != Status::Complete && palettes.empty()) {
        err << "spritearc: " << options.archive << ": " << errorText(r) << "\n";
        return r.status();
    }
    std::string dir = options.outputDir.value_or(defaultOutputDir(options.archive));
    if (dir.empty()) {
        dir = "."; // -o "": the working directory, never the root
    }
    makeDirectories(fs, dir);
    bool failed = false;
    writePaletteFiles(fs, dir, palettes, options.formats, [&](const std::string& path) {
        err << "spritearc: " << path << ": cannot be written\n";
        failed = true;
    });
    if (r.status() != Status::Complete) {
        err << "spritearc: " << options.archive << ": " << errorText(r) << "\n";
        return r.status();
    }
    return failed ? Status::NotWritten : Status::Complete;
}

} // namespace

std::string paletteStem(size_t n) {
    char s[16];
    std::snprintf(s, sizeof s, "%s%03zu", kPaletteStemPrefix, n);
    return s;
}

std::vector<PaletteRgb> readablePalettes(const ArchiveView& img) {
    if (img.size <= kPalCountPos) {
        return {};
    }
    const int64_t declared = readU8(img, kPalCountPos);
    const int64_t colourBytes = kColourSize * kColoursPerPalette;
    const int64_t room = img.size < kPaletteBlockPos + colourBytes
                             ? 0
                             : (img.size - kPaletteBlockPos - colourBytes) / kPaletteRecordSize + 1;
    return decodePalettes(img, kPaletteBlockPos, static_cast<int>(std::min(declared, room)));
}

std::vector<ManifestPaletteFiles>
writePaletteFiles(FileSystem& fs, const std::string& dir, const std::vector<PaletteRgb>& palettes,
                  const std::vector<PaletteFormat>& formats,
                  const std::function<void(const std::string& path)>& failed) {
    std::vector<ManifestPaletteFiles> written(palettes.size());
    for (size_t n = 0; n < palettes.size(); ++n) {
        const std::string stem = paletteStem(n);
        const PaletteColours colours = paletteColours(palettes[n]);
        for (const PaletteFormat f : formats) {
            const std::string name = stem + "." + paletteFormatName(f);
            const std::string path = joinPath(dir, name);
            const std::vector<uint8_t> bytes = paletteFile(f, colours, stem);
            if (!bytes.empty() && writeFile(fs, path, bytes.data(), bytes.size())) {
                written[n].emplace_back(paletteFormatName(f), name);
            } else {
                failed(path);
            }
        }
    }
    return written;
}

const PaletteRead* PaletteFileReads::read(const std::string& path, const std::string& format,
                                          size_t n) {
    const std::optional<PaletteFormat> f = paletteFormatOf(format);
    if (!f) {
        throw PackError("palette " + std::to_string(n) + ": the manifest names " + path + " as \"" +
                        format + "\", which is not a palette format (gpl, pal, act or png)");
    }
    const auto [at, added] = reads_.try_emplace({path, *f});
    std::optional<PaletteRead>& r = at->second;
    if (!added) {
        return r ? &*r : nullptr;
    }
    const std::unique_ptr<InputFile> in = fs_.openRead(path);
    if (in == nullptr) {
        return nullptr;
    }
    const uint64_t length = in->length();
    PaletteRead refused;
    refused.error = paletteSizeError(*f, length);
    if (!refused.ok()) {
        r = std::move(refused);
        return &*r;
    }
    // Below the format's limit, so it fits in memory's sizes.
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!in->readAll(bytes.data(), length)) {
        return nullptr;
    }
    r = readPaletteFile(*f, bytes.data(), bytes.size());
    return &*r;
}

std::optional<std::array<uint16_t, kColoursPerPalette>>
editedPalette(const ManifestPalette& p, size_t n, const std::vector<PaletteFileRead>& files) {
    const PaletteColours kept = manifestColours(p);
    std::optional<PaletteColours> edit;
    std::optional<std::array<uint16_t, kColoursPerPalette>> values;
    const PaletteFileRead* editedFile = nullptr;
    for (const PaletteFileRead& f : files) {
        const PaletteRead& read = *f.read;
        if (!read.ok()) {
            throw PackError(f.path + ": " + read.error);
        }
        if (read.colours == kept) {
            continue;
        }
        if (edit && read.colours != *edit) {
            throw PackError(editedFile->path + " and " + f.path + " both change palette " +
                            std::to_string(n) +
                            ", each differently; keep the edit in one of them and the other "
                            "as unpack wrote it");
        }
        values = storedValues(read.colours, f.path, n);
        edit = read.colours;
        editedFile = &f;
    }
    return values;
}

Status writeArchivePalettes(const PalettesOptions& options, std::ostream& err, FileSystem& fs) {
    try {
        return writePalettes(options, err, fs);
    } catch (const std::bad_alloc&) {
        err << "spritearc: memory ran out\n";
        return Status::Malformed;
    }
}

} // namespace s2b
