/*
 * Carries an archive's palettes out to palette files and takes edited ones back as stored 16-bit
 * values. On the way out, writeArchivePalettes loads the archive, decodes the palettes it holds
 * whole, checks the target directory against the files of an unpack and only then writes. On the
 * way back, PaletteFileReads keeps what it read by path and format, and editedPalette compares
 * those colours with the manifest's to find the edit. Refusals on the way back are thrown as
 * PackError, while the way out reports by message and exit status.
 */
#include "palettes.hpp"

#include "command_status.hpp"
#include "load.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "stored_colours.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

namespace s2b {

namespace {

constexpr const char* kPaletteStemPrefix = "PAL";

std::string paletteFileName(size_t n, PaletteFormat f) {
    return paletteStem(n) + "." + paletteFormatName(f);
}

// Decodes the stored values into the form in which a palette file's colours arrive, so that
// editedPalette can compare the two directly.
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
            // Called for its throw, and its result is dropped: readablePalettes asks only for
            // palettes that fit, so it passes over the cut without an error. The palettes decoded
            // before the cut stay in the vector and are still written.
            decodePalettes(loaded.img, kPaletteBlockPos, nbrOfPal);
        }
    } catch (const MalformedArchive& e) {
        r.error = e;
    }
    // With palettes in hand an error does not end the command here; they are written first, and
    // the error is reported at the end.
    if (r.status() != Status::Complete && palettes.empty()) {
        sayTo(err, options.archive + ": " + errorText(r));
        return r.status();
    }
    std::string dir =
        nativeSeparators(options.outputDir.value_or(defaultOutputDir(options.archive)));
    if (dir.empty()) {
        dir = "."; // -o "": the working directory, never the root
    }
    // The files of an unpack there stay as they are: a swatch PAL000.png
    // never takes the place of an entry's picture, nor an edited palette
    // file that of its edit.
    const std::vector<std::string> names = paletteFileNames(palettes.size(), options.formats);
    // No palettes or no formats give no names, and names.front() below needs at least one. The
    // directory is not made in that case.
    if (names.empty()) {
        return Status::Complete;
    }
    // Comes before the directory is made and any palette is written, so a refusal changes nothing
    // there.
    if (!clearOfUnpack(unpackedFiles(fs, dir), dir, names, err)) {
        return Status::NothingDone;
    }
    if (!makeOutputDirectory(fs, dir, names.front(), err)) {
        return Status::NotWritten;
    }
    bool failed = false;
    // A failure is noted and the loop inside goes on, so one file that cannot be written does not
    // keep the others from being tried.
    writePaletteFiles(fs, dir, palettes, options.formats,
                      [&](const std::string& name, const std::string& reason) {
                          sayTo(err, joinPath(dir, name) + ": cannot be written" +
                                         (reason.empty() ? "" : ": " + reason));
                          failed = true;
                      });
    // The archive's error outranks a failed write in the exit status; the failed files have had
    // their messages by now.
    if (r.status() != Status::Complete) {
        sayTo(err, options.archive + ": " + errorText(r));
        return r.status();
    }
    return failed ? Status::NotWritten : Status::Complete;
}

} // namespace

// Pads to three digits, so palette 7 gives PAL007 and names sort by number up to 999. The buffer
// holds the prefix, 12 digits and the terminator; snprintf would cut a longer number instead of
// writing past the end.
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
    // How many palettes have all their colours in the image. The last one needs only its colours,
    // not the rest of its record, hence the + 1: exactly colourBytes after kPaletteBlockPos give 0
    // / kPaletteRecordSize + 1 = 1. The shorter case is split off because division rounds toward
    // zero, so a slightly negative dividend would also come out as 1.
    const int64_t room = img.size < kPaletteBlockPos + colourBytes
                             ? 0
                             : (img.size - kPaletteBlockPos - colourBytes) / kPaletteRecordSize + 1;
    // The declared count comes from one byte, so the smaller of the two is at most 255 and fits an
    // int.
    return decodePalettes(img, kPaletteBlockPos, static_cast<int>(std::min(declared, room)));
}

std::vector<std::string> paletteFileNames(size_t palettes,
                                          const std::vector<PaletteFormat>& formats) {
    std::vector<std::string> names;
    for (size_t n = 0; n < palettes; ++n) {
        for (const PaletteFormat f : formats) {
            names.push_back(paletteFileName(n, f));
        }
    }
    return names;
}

std::vector<ManifestPaletteFiles> writePaletteFiles(
    FileSystem& fs, const std::string& dir, const std::vector<PaletteRgb>& palettes,
    const std::vector<PaletteFormat>& formats,
    const std::function<void(const std::string& name, const std::string& reason)>& failed) {
    std::vector<ManifestPaletteFiles> named(palettes.size());
    for (size_t n = 0; n < palettes.size(); ++n) {
        const std::string stem = paletteStem(n);
        const PaletteColours colours = paletteColours(palettes[n]);
        for (const PaletteFormat f : formats) {
            const std::string name = paletteFileName(n, f);
            named[n].emplace_back(paletteFormatName(f), name);
            const std::vector<uint8_t> bytes = paletteFile(f, colours, stem);
            // Cleared so that a value left by an earlier call is not given as this file's reason.
            // Where errno is still 0 after a failure, the reason handed on is empty.
            errno = 0;
            // Empty bytes mean that no file content was made; this counts as a failure without a
            // reason, and nothing is written.
            if (bytes.empty() || !writeFile(fs, joinPath(dir, name), bytes.data(), bytes.size())) {
                failed(name, bytes.empty() || errno == 0 ? std::string()
                                                         : std::generic_category().message(errno));
            }
        }
    }
    return named;
}

const PaletteRead* PaletteFileReads::read(const std::string& path, const std::string& format,
                                          size_t n, std::error_code& error) {
    const std::optional<PaletteFormat> f = paletteFormatOf(format);
    if (!f) {
        throw PackError("palette " + std::to_string(n) + ": the manifest names " + path + " as \"" +
                        format + "\", which is not a palette format (gpl, pal, act or png)");
    }
    // The slot is made before the outcome is known and stays empty if the open or the read fails.
    // Map nodes do not move, so pointers returned earlier stay valid as more files are added.
    const auto [at, added] = reads_.try_emplace({path, *f});
    std::optional<PaletteRead>& r = at->second;
    if (!added) {
        // For a file that failed before, this is its kept reason. For one with a result, failed_
        // has no entry and the lookup makes a default one, which clears error.
        error = failed_[{path, *f}];
        return r ? &*r : nullptr;
    }
    const std::unique_ptr<InputFile> in = fs_.openRead(path, error);
    if (in == nullptr) {
        failed_[{path, *f}] = error;
        return nullptr;
    }
    // Listed as soon as it is open, so a file refused for its size or content is among the opened
    // ones too.
    opened_.push_back({in->id(), path});
    const uint64_t length = in->length();
    PaletteRead refused;
    refused.error = paletteSizeError(*f, length);
    if (!refused.ok()) {
        // A wrong size is kept as a result that carries its own error text; nullptr is left for
        // files that do not open or read.
        r = std::move(refused);
        return &*r;
    }
    // Below the format's limit, so it fits in memory's sizes.
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!in->readAll(bytes.data(), length)) {
        // The slot stays empty, so a later request gets nullptr and this same error without
        // opening the file again.
        error = failed_[{path, *f}] = std::make_error_code(std::errc::io_error);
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
        // The pointer must not be null: the caller has to deal with a file that did not open
        // before it comes here.
        const PaletteRead& read = *f.read;
        if (!read.ok()) {
            throw PackError(f.path + ": " + read.error);
        }
        // A file that still holds the manifest's colours has no say, so an edit in one format wins
        // over the untouched files beside it.
        if (read.colours == kept) {
            continue;
        }
        // Two files changed to the same colours agree and pass; only differing edits are refused.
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
        sayTo(err, "memory ran out");
        return Status::Malformed;
    }
}

} // namespace s2b
