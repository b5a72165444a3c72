// Packing: an archive's bytes assembled from a manifest and the images of
// its entries, the inverse of unpacking.
//
// Every byte the manifest keeps is put back where it was: the head, the gaps
// after the two counts, each palette's gap, each record's head gaps, an RLE
// record's data gap, offset-slot bytes and tail, a bitmap record's row gaps,
// tail and size field, and the bytes after the last entry. A kept byte
// string of the wrong length (an image that changed height has more or
// fewer rows) keeps the bytes that fit and is filled up with 00.
//
// RLE rows are encoded canonically: each row exactly its width of pixels,
// every stretch of one kind as few runs as fit (FF count for transparent
// pixels, FE count bytes for half-transparent ones, n bytes for at most 0xFD
// opaque ones), the rows one after another so that the offsets rise.
//
// With an original archive, an entry whose images and manifest fields are
// those of the original's entry of the same index keeps that entry's bytes
// as they were, run coding and quirks included.
//
// Every archive made here is walked and decoded again before it is handed
// back: each entry must give its images, its palette and its name field.
#pragma once

#include "archive.hpp"
#include "manifest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace s2b {

// The images of one entry, top row first, without padding. A bitmap entry
// has a picture only; an RLE entry also a mask, one value a pixel: 0x00
// transparent, 0x80 half-transparent, 0xFF opaque (a transparent pixel's
// picture index is not stored).
struct PackImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> mask;
};

// The entry that cannot be packed, or the limit the archive would break; the
// text names the entry.
struct PackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The run codes of one row of width pixels, appended to out.
void encodeRleRow(const uint8_t* picture, const uint8_t* mask, size_t width,
                  std::vector<uint8_t>& out);

// The name field of an entry: its `field`, or its `name` followed by NUL
// bytes when the name was edited. Throws PackError for a name of more than
// 32 bytes or with a code point above 255 (the text does not name the
// entry).
NameField entryNameField(const ManifestEntry& e);

// "entry 3 \"HERO.RLE\"", for messages.
std::string entryLabel(const ManifestEntry& e, size_t position);

// The manifest's palettes, decoded as the archive's are.
std::vector<PaletteRgb> manifestPalettes(const Manifest& m);

// An original archive, walked once: every entry read and checked as
// sprite2bmp reads it.
struct Original {
    ArchiveView img;
    ArchiveHead head;
    std::vector<EntryRecord> entries;
};

// Throws PackError when the original is not an archive that converts
// completely.
Original readOriginal(const ArchiveView& img);

// The picture of the original's entry i, top row first, as unpack writes it
// (transparent pixels hold index 0xFF).
std::vector<uint8_t> originalPicture(const Original& o, size_t i);

// The images of the original's entry i, as unpack writes them.
PackImage originalEntryImages(const Original& o, size_t i);

// The images of the original's entry of that index, one a partial unpack
// left out. Throws PackError when the original has no entry of the index.
PackImage leftOutImages(const Original& o, int index);

// The images of the original's entries of these indices (those a partial
// unpack left out). Throws PackError when the original breaks a limit or
// has no entry of an index.
std::vector<PackImage> originalImages(const ArchiveView& base, const std::vector<int>& indices);

// Told how many entries are done (counted from the last), while the archive
// is made.
using PackProgress = std::function<void(size_t entriesDone)>;

// Where the archive's bytes go, a piece at a time in order; false stops
// the writing.
using PackSink = std::function<bool(const uint8_t* bytes, size_t n)>;

// The archive of the manifest's entries, in the manifest's order, made as
// the entries' images come: each entry is checked and encoded when it is
// added and only its bytes are kept (none for a record kept as it was:
// those are the original's), so that the images of one entry at a time
// take memory. An entry that does not read back from its own bytes alone
// (it may read beyond its record: a bitmap's pal where its size field puts
// it, a kept RLE record's rows where its offsets do) keeps its images until
// finish(), which checks it against the bytes that follow it, as many as a
// record can reach.
//
// The manifest and the original (the archive the directory was unpacked
// from; null for none) must outlive the packer. An entry's manifest fields
// are read when it is added; an entry whose palette the caller still picks
// is added once it has one.
class ArchivePacker {
  public:
    ArchivePacker(const Manifest& m, const Original* original);
    ~ArchivePacker();
    ArchivePacker(const ArchivePacker&) = delete;
    ArchivePacker& operator=(const ArchivePacker&) = delete;

    // The images of entry i, in any order, each entry once. A limit the
    // entry breaks is told by finish().
    void add(size_t i, PackImage im);

    // Once every entry is added: throws PackError, before a byte is
    // written, when a limit would be broken (what the manifest says as a
    // whole first, then the first entry in order that breaks one of its
    // own, then the entries from the last as the archive is made from its
    // end). Time and memory grow with the entries' bytes: each entry is
    // checked once.
    void finish(const PackProgress& progress = nullptr);

    // The archive's length, once finished.
    uint64_t size() const;

    // Hands the finished archive's bytes to sink in order; false when the
    // sink stopped. The pieces stay valid while the packer and the
    // original do.
    bool write(const PackSink& sink) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole archive in memory, with images[i] for entry i and base the
// original's bytes (or null); throws PackError as ArchivePacker does, and
// also when the original is not an archive that converts completely.
std::vector<uint8_t> packArchive(const Manifest& m, const std::vector<PackImage>& images,
                                 const ArchiveView* base);

} // namespace s2b
