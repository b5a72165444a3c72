// PNG files from whole images held in memory: small ones encoded with
// libspng, large ones by our own writer (png_pieces), which deflates them in
// pieces side by side.
//
// Every image is 8 bits per sample, not interlaced, its rows top first and
// packed without padding:
//
//   kind       colour type  bytes per pixel  pixel bytes
//   indexed    3            1                palette index
//   greyscale  0            1                grey value
//   RGBA       6            4                red, green, blue, alpha
//
// A file holds IHDR, PLTE (indexed only, always all 256 colours in order),
// IDAT chunks and IEND, and nothing else: no tRNS, no gAMA, cHRM or sRGB, no
// text or time. Encoding is deterministic: the same image and level give the
// same bytes.
//
// An image whose image data (its rows, each with its filter byte) takes more
// than kPngPieceBytes is written in pieces: see png_pieces.hpp. The others
// keep libspng's bytes.
//
// Memory: the caller's image and the output (a small image's reserved once
// at a bound of the file's size, so that it is never copied); libspng keeps
// only a few rows of its own while it filters and deflates. A file written
// to a sink as it is made (writeRgbaPngWindows) is never held.
#pragma once

#include "stored_colours.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace s2b {

using PngColour = Rgb8;

constexpr int kPngPaletteColours = 256;
using PngPalette = std::array<PngColour, kPngPaletteColours>;

// Deflate levels as zlib counts them: 0 stores, 9 compresses hardest.
constexpr int kMinDeflateLevel = 0;
constexpr int kMaxDeflateLevel = 9;

// The levels that spritearc's --compression names: fast, default and max.
// The strongest is beyond zlib's: libdeflate's slowest and smallest
// (png_pieces.hpp), for every image; small images at the other levels keep
// libspng's bytes.
constexpr int kFastDeflateLevel = 1;
constexpr int kDefaultDeflateLevel = 6;
constexpr int kStrongestDeflateLevel = 12;

// Runs task(0), ..., task(count - 1), each once, side by side on threads of
// the caller's or one after another, and returns when every one has run.
// The tasks throw nothing. An empty runner stands for the calling thread.
using TaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;

// The tasks run by the runner, or in order here when it is empty.
void runTasks(const TaskRunner& runner, size_t count, const std::function<void(size_t)>& task);

// The whole PNG file, or the reason there is none.
struct PngFile {
    std::vector<uint8_t> bytes; // empty on failure
    std::string error;          // empty on success
    bool ok() const { return error.empty(); }
};

// indices: width * height palette indices.
PngFile encodeIndexedPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& indices,
                         const PngPalette& palette, int level, const TaskRunner& runner = {});

// values: width * height grey values.
PngFile encodeGreyPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& values,
                      int level, const TaskRunner& runner = {});

// rgba: width * height pixels of 4 bytes.
PngFile encodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, int level,
                      const TaskRunner& runner = {});

// Writes row y of an image (top row 0), its width * bytes per pixel bytes,
// to out. Called from the runner's tasks, side by side: it must be safe to
// call from several threads at once, and throws nothing but std::bad_alloc.
using PngRowSource = std::function<void(uint32_t y, uint8_t* out)>;

// The same file as encodeRgbaPng of the image whose rows the source gives.
// A large image is never held whole: each piece asks for the rows it
// deflates, so that the memory is the pieces' own (see png_pieces.hpp).
PngFile encodeRgbaPngRows(uint32_t width, uint32_t height, const PngRowSource& rows, int level,
                          const TaskRunner& runner = {});

// Where a file's bytes go as they are made, in order. false when they could
// not be taken: the writing stops there.
using PngByteSink = std::function<bool(const uint8_t* data, size_t size)>;

// Told, on the writer's own thread and never during its tasks, that rows
// first to end - 1 are deflated next: returns where their image data lies
// as the file holds it (each row its filter byte, 0, then its bytes; row
// after row), which stays there, unchanged, until the next call.
using PngRowWindow = std::function<const uint8_t*(uint32_t first, uint32_t end)>;

// An image made a window of rows at a time: the image data of
// piecesAtOnce pieces of a large image (see png_pieces.hpp), deflated side
// by side where it lies and written before the next window is asked for;
// a small image's rows are one window.
struct PngRowWindows {
    PngRowWindow window;
    size_t piecesAtOnce = 1;
};

// Why a written file is not whole; empty when it is. sinkFailed when the
// sink refused bytes (its own error says why).
struct PngWritten {
    std::string error;
    bool sinkFailed = false;
    bool ok() const { return error.empty(); }
};

// The same bytes as encodeRgbaPng of the image, written to the sink as
// they are made: the run holds a window's rows and its pieces, never the
// image or the file.
PngWritten writeRgbaPngWindows(uint32_t width, uint32_t height, const PngRowWindows& windows,
                               int level, const TaskRunner& runner, const PngByteSink& sink);

} // namespace s2b
