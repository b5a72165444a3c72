// spritearc unpack: every entry of an archive as PNG files (the picture
// indexed with the entry's 256 colours, the mask greyscale, on request an
// RGBA image), and a manifest with every byte the images do not hold.
//
// One thread walks and decodes the archive in order; N workers encode the
// PNG files and write them; the messages come in entry order. The manifest
// is written into its file meanwhile, a piece at a time, and put in place
// last. At most N + 1 entries' images are held at once. The files and the
// manifest are the same for every N.
#pragma once

#include "filesys.hpp"
#include "manifest.hpp"
#include "select.hpp"
#include "status.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace s2b {

struct UnpackOptions {
    std::string archive;
    std::optional<std::string> outputDir; // default: sprite2bmp's
    // Of several archives (and of one), the parent of their directories,
    // each named as its default directory; instead of outputDir.
    std::optional<std::string> intoDir;
    bool rgba = false;                  // also NAME.rgba.png
    int jobs = 1;                       // encoding threads, at least 1
    int level = 6;                      // deflate level, 0-9
    Terminal progress = Terminal::None; // the status line on err, as it is drawn there
    bool force = false;                 // unpack over an earlier unpack's manifest
    bool palettes = false;              // also each palette's files
    // Bytes one entry's images may take; 0: half the machine's memory.
    uint64_t imageMemory = 0;
    // The entries whose files are written; the manifest lists every entry
    // and says which were left out.
    EntrySelection selection;
    // Of a run over several archives: the progress line's start ("archive
    // 2 of 5: ") and the time the run began.
    std::string progressLabel;
    std::optional<std::chrono::steady_clock::time_point> started;
    // The other archives of the run, which no output replaces.
    KeptFiles otherArchives;
    std::vector<std::string> otherArchivePaths; // for messages
};

// The file name endings of an entry's images.
constexpr const char* kPictureSuffix = ".png";
constexpr const char* kMaskSuffix = ".mask.png";
constexpr const char* kRgbaSuffix = ".rgba.png";

// Unpacks the archive; messages go to err (prefixed "spritearc: "). Returns
// the exit status: 0, 1 (the selection takes no entry: nothing written), 2
// (the archive does not open), 3 (it breaks a limit: the entries before the
// break are unpacked and the manifest holds the error), 4 (the directory
// takes no files: nothing written; or a file could not be written, or an
// entry's images did not fit in memory: its files are skipped, and the
// manifest lists the files it names that were not written, "unwritten").
Status unpackArchive(const UnpackOptions& options, std::ostream& err, FileSystem& fs);

// Makes dir and the directories above it, each a level.
void makeDirectories(FileSystem& fs, const std::string& dir);

// Makes the directories above a file's path, as makeDirectories.
void makeParentDirectories(FileSystem& fs, const std::string& path);

// The last part of a path ("out/a" gives "a"), after any separator the
// platform takes.
std::string lastPathPart(const std::string& path);

// Makes dir with its parents and checks that it takes files, by making the
// file `probe` in it (then dropped, nothing written). Where it does not,
// says why once on err ("spritearc: DIR: No such file or directory") and
// returns false.
bool makeOutputDirectory(FileSystem& fs, const std::string& dir, const std::string& probe,
                         std::ostream& err);

// The files that the manifest in dir (an unpack's) names, each with what
// it is to that unpack ("entry 3 \"HERO\"'s picture"), the manifest itself
// among them; none where dir holds no manifest.
std::map<std::string, std::string> unpackedFiles(FileSystem& fs, const std::string& dir);

// Checks the files a command is about to write into dir (names in it)
// against those of the unpack there (unpackedFiles): where it names one of
// them, says so on err and returns false.
bool clearOfUnpack(const std::map<std::string, std::string>& unpacked, const std::string& dir,
                   const std::vector<std::string>& names, std::ostream& err);

// Writes the file whole; false when it could not be.
bool writeFile(FileSystem& fs, const std::string& path, const uint8_t* data, size_t size);

// The output directory of each archive: -o's (one archive only), a
// sub-directory of --into's named as the archive's default directory, or
// the default. Throws std::invalid_argument, saying why, for -o with several
// archives and when two archives would share one.
std::vector<std::string> unpackDirectories(const std::vector<std::string>& archives,
                                           const std::optional<std::string>& outputDir,
                                           const std::optional<std::string>& intoDir);

// Every archive of a run of several, in options, so that no output of the
// run replaces one of them.
void keepTheRunsArchives(const std::vector<std::string>& archives, UnpackOptions& options,
                         FileSystem& fs);

// Unpacks each archive into its directory, one progress line for them all;
// returns the worst status (RunStatus: 1 only when the selection took no
// entry of any archive; 2 and nothing done when two archives would share a
// directory).
Status unpackArchives(const UnpackOptions& options, const std::vector<std::string>& archives,
                      std::ostream& err, FileSystem& fs);

} // namespace s2b
