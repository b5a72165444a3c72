// spritearc palettes: every palette of an archive as the palette files that
// pixel editors load (GIMP .gpl, JASC .pal, Adobe .act and a swatch PNG),
// named PAL000.gpl, PAL001.gpl, ... so that they sort. unpack --palettes
// writes them beside the images and the manifest names them; pack takes an
// edited one back.
#pragma once

#include "archive.hpp"
#include "filesys.hpp"
#include "manifest.hpp"
#include "palette_files.hpp"
#include "status.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace s2b {

struct PalettesOptions {
    std::string archive;
    std::optional<std::string> outputDir; // default: sprite2bmp's
    std::vector<PaletteFormat> formats{kPaletteFormats.begin(), kPaletteFormats.end()};
};

// Writes the palettes' files; messages go to err (prefixed "spritearc: ").
// Returns the exit status: 0; 2 the archive does not open; 3 the palette
// block is cut short (the palettes before the cut are written) or memory
// ran out; 4 a file could not be written.
Status writeArchivePalettes(const PalettesOptions& options, std::ostream& err, FileSystem& fs);

// "PAL000" for palette 0: the stem of its files.
std::string paletteStem(size_t n);

// The palettes of the archive up to the first whose colours it does not
// hold whole, decoded.
std::vector<PaletteRgb> readablePalettes(const ArchiveView& img);

// Writes the files of each palette into dir; each one that cannot be
// written is handed to `failed` by its name in dir, with the system's
// reason where it gave one. Returns the files of each palette, as the
// manifest names them (those not written too).
std::vector<ManifestPaletteFiles> writePaletteFiles(
    FileSystem& fs, const std::string& dir, const std::vector<PaletteRgb>& palettes,
    const std::vector<PaletteFormat>& formats,
    const std::function<void(const std::string& name, const std::string& reason)>& failed);

// The names of the palettes' files in their directory, in the order
// writePaletteFiles writes them.
std::vector<std::string> paletteFileNames(size_t palettes,
                                          const std::vector<PaletteFormat>& formats);

// The palette files a manifest names, read for pack: each file once,
// however many palettes name it, checked against its format's size before
// its bytes are read, and only its colours kept.
class PaletteFileReads {
  public:
    explicit PaletteFileReads(FileSystem& fs) : fs_(fs) {}

    // The file's colours, or what is wrong with it; nullptr when it does
    // not open or read, error then the system's reason. Throws PackError
    // for a format the manifest names that is none (gpl, pal, act or png),
    // naming palette n.
    const PaletteRead* read(const std::string& path, const std::string& format, size_t n,
                            std::error_code& error);

    // The files opened, which no output of the pack may replace.
    struct Opened {
        FileId id;
        std::string path;
    };
    const std::vector<Opened>& opened() const { return opened_; }

  private:
    FileSystem& fs_;
    std::map<std::pair<std::string, PaletteFormat>, std::optional<PaletteRead>> reads_;
    std::map<std::pair<std::string, PaletteFormat>, std::error_code> failed_;
    std::vector<Opened> opened_;
};

// One of a palette's files as pack read it.
struct PaletteFileRead {
    std::string path; // for messages
    const PaletteRead* read = nullptr;
};

// Palette n of the manifest as its files give it: nothing when every file
// holds the manifest's colours, else the stored values of the edited
// file's colours. Throws PackError, naming the file, for a file that does
// not read, a colour that no stored value gives (with the nearest that one
// does), or two files edited differently.
std::optional<std::array<uint16_t, kColoursPerPalette>>
editedPalette(const ManifestPalette& p, size_t n, const std::vector<PaletteFileRead>& files);

} // namespace s2b
