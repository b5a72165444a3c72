#include "pack_command.hpp"

#include "command_status.hpp"
#include "decode.hpp"
#include "entry_text.hpp"
#include "load.hpp"
#include "manifest.hpp"
#include "memory_budget.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "palette_files.hpp"
#include "palettes.hpp"
#include "png_read.hpp"
#include "progress.hpp"
#include "task_threads.hpp"
#include "text.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace s2b {

namespace {

constexpr uint32_t kMaxSide = 0xFFFF; // an entry's width and height
constexpr uint8_t kOpaqueAlpha = 255;
// RgbaRows stores it for each transparent pixel. PictureRows does so when it maps colours, but
// keeps the PNG's own index when it takes the indices directly.
constexpr uint8_t kUnseenIndex = 0xFF; // the picture index of a transparent pixel

// Decimal megabytes, rounded up so that a small need is not shown as nothing: 1 byte gives "1 MB",
// 1000001 bytes give "2 MB".
std::string megabytes(uint64_t bytes) {
    return std::to_string((bytes + 999999) / 1000000) + " MB";
}

// The memory the run's images and files may take, and what they hold.
struct Budget {
    uint64_t limit = 0;
    // Goes up in take() and comes down in readImages alone, when an original's picture is dropped.
    uint64_t held = 0;

    // Takes bytes for what `what` names, or refuses before they are
    // allocated.
    void take(uint64_t bytes, const std::string& what) {
        if (bytes > limit || held > limit - bytes) {
            throw PackError(what + " take " + megabytes(bytes) + ", more than the " +
                            megabytes(limit - held) + " of memory left for the images");
        }
        held += bytes;
    }
};

// The files a pack reads, so that its archive replaces none of them.
struct PackInputs {
    KeptFiles ids;
    std::vector<std::string> paths;
    uint64_t bytes = 0; // read in all

    void add(const FileId& id, const std::string& path) {
        ids.push_back(id);
        paths.push_back(path);
    }
};

// The bytes of a file of the unpacked directory (the manifest, an image,
// a palette file), noted among the inputs; the system's reason when it
// does not open or read whole. With a budget, the file and `beside` bytes
// more are taken from it before the read; the caller gives them back.
std::error_code readFileBytes(FileSystem& fs, const std::string& path, std::vector<uint8_t>& out,
                              PackInputs& inputs, Budget* budget = nullptr, uint64_t beside = 0) {
    std::error_code error;
    const std::unique_ptr<InputFile> in = fs.openRead(path, error);
    if (in == nullptr) {
        return error;
    }
    inputs.add(in->id(), path);
    const uint64_t length = in->length();
    if (budget != nullptr) {
        budget->take(length + beside,
                     path + ": its " + std::to_string(length) + " bytes and their reading");
    }
    if (length > out.max_size()) {
        throw std::bad_alloc();
    }
    out.resize(static_cast<size_t>(length));
    if (!in->readAll(out.data(), length)) {
        return std::make_error_code(std::errc::io_error);
    }
    inputs.bytes += length;
    return {};
}

std::string sizeText(uint32_t w, uint32_t h) {
    return std::to_string(w) + " x " + std::to_string(h) + " pixels";
}

std::string cannotOpen(const std::string& path, const std::error_code& error) {
    return path + ": " + error.message();
}

std::string pixelText(uint32_t x, uint32_t y) {
    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

std::string colourText(const uint8_t* c) {
    // Seven characters and the NUL. The bytes 255, 128, 0 give "(255, 128, 0) #ff8000".
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c[0], c[1], c[2]);
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) +
           ") " + hex;
}

// One number for each colour, 0xRRGGBB, so that colours can be compared and hashed: (1, 2, 3)
// gives 0x010203.
uint32_t key(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}

uint32_t colourKey(const PaletteRgb& p, uint8_t i) {
    // The palette holds its colours as three planes, all reds, then all greens, then all blues, so
    // the parts of one colour lie kColoursPerPalette bytes apart.
    return key(p[i], p[kColoursPerPalette + i], p[2 * kColoursPerPalette + i]);
}

// An entry's palette: its colours, and each colour's lowest index. When
// its palette file was edited, the colours unpack wrote count too: images
// still carry them.
struct EntryPalette {
    int number = 0;
    // This and unedited point into the caller's palette vectors, which must stay alive and unmoved
    // as long as the entry palette is used.
    const PaletteRgb* rgb = nullptr;
    const PaletteRgb* unedited = nullptr;
    std::unordered_map<uint32_t, uint8_t> lowest;

    // Whether index i shows the colour k, as edited or as unpack wrote it.
    // An entry whose palette pack picks has none yet: no index shows any.
    bool shows(uint8_t i, uint32_t k) const {
        return rgb != nullptr && (colourKey(*rgb, i) == k || colourKey(*unedited, i) == k);
    }
};

EntryPalette entryPalette(int number, const PaletteRgb& rgb, const PaletteRgb& unedited) {
    EntryPalette p;
    p.number = number;
    p.rgb = &rgb;
    p.unedited = &unedited;
    // Counting down lets a lower index overwrite a higher one: a colour at 3 and at 7 ends up as
    // 3.
    for (int c = kColoursPerPalette - 1; c >= 0; --c) {
        p.lowest[colourKey(rgb, static_cast<uint8_t>(c))] = static_cast<uint8_t>(c);
    }
    // emplace leaves a colour that is already there, so the edited palette wins and, among the old
    // colours, the lowest index. If index 5 went from red to blue, red still leads to 5 unless the
    // edited palette has red elsewhere.
    for (int c = 0; c < kColoursPerPalette; ++c) {
        p.lowest.emplace(colourKey(unedited, static_cast<uint8_t>(c)), static_cast<uint8_t>(c));
    }
    return p;
}

// Whether an indexed image's palette is one of rgb, index by index.
bool isPalette(const PngHeader& h, const PaletteRgb& rgb) {
    // A shorter palette is fine, as the loop compares just the colours it has: 16 colours equal to
    // the first 16 of rgb pass. A longer one could carry indices that the archive's palette has no
    // colour for.
    if (h.palette.size() > static_cast<size_t>(kColoursPerPalette)) {
        return false;
    }
    for (size_t i = 0; i < h.palette.size(); ++i) {
        const PngColour& c = h.palette[i];
        if (key(c.red, c.green, c.blue) != colourKey(rgb, static_cast<uint8_t>(i))) {
            return false;
        }
    }
    return true;
}

// Whether an indexed image's palette is the entry's (as edited or as
// unpack wrote it), index by index.
bool isEntryPalette(const PngHeader& h, const EntryPalette& pal) {
    return pal.rgb != nullptr && (isPalette(h, *pal.rgb) || isPalette(h, *pal.unedited));
}

// Palettes whose files (unpack --palettes) were edited take their colours.
void applyPaletteFiles(const std::string& dir, Manifest& m, PackInputs& inputs, FileSystem& fs) {
    PaletteFileReads reads(fs);
    for (size_t n = 0; n < m.palettes.size(); ++n) {
        std::vector<PaletteFileRead> files;
        for (const auto& [format, file] : m.palettes[n].files) {
            PaletteFileRead f{joinPath(dir, file), nullptr};
            std::error_code error;
            f.read = reads.read(f.path, format, n, error);
            if (f.read == nullptr) {
                throw PackError(cannotOpen(f.path, error) + "; the manifest names it for palette " +
                                std::to_string(n));
            }
            files.push_back(std::move(f));
        }
        if (const auto edited = editedPalette(m.palettes[n], n, files)) {
            m.palettes[n].colours = *edited;
        }
    }
    for (const PaletteFileReads::Opened& f : reads.opened()) {
        inputs.add(f.id, f.path);
    }
}

// A plane of an entry's images filled from a PNG's rows: top first for a
// plain image, so that only the rows read take memory; at once for an
// interlaced one.
struct PlaneFill {
    std::vector<uint8_t>* plane = nullptr;
    size_t width = 0;

    // Must come before the first row(). The caller charges the budget for the plane beforehand.
    void begin(std::vector<uint8_t>& p, const PngHeader& h) {
        plane = &p;
        width = h.width;
        p.clear();
        if (h.interlaced) {
            // Interlaced passes go over the image several times, so rows from the whole height are
            // written before the first pass is complete; the plane needs its full size from the
            // start.
            p.assign(size_t{h.width} * h.height, 0);
        } else {
            // With the room reserved, the growth in row() does not reallocate, which would move
            // the plane and for a while hold two copies that the budget knows nothing of.
            p.reserve(size_t{h.width} * h.height);
        }
    }

    uint8_t* row(uint32_t y) {
        // The end of row y. With width 10, row 2 needs 30 bytes and starts at byte 20.
        const size_t end = (size_t{y} + 1) * width;
        if (plane->size() < end) {
            plane->resize(end);
        }
        return plane->data() + size_t{y} * width;
    }
};

// The picture of the entry's original, decoded when first asked for: only
// a picture read by its colours needs it.
struct OriginalPicture {
    const Original* original = nullptr; // none without --base
    // Valid for original->entries whenever original is set; readImages checks this before it sets
    // either.
    size_t index = 0;
    std::vector<uint8_t> picture;
    bool decoded = false;

    // The original's indices, when it has the same size.
    const uint8_t* indices(uint32_t width, uint32_t height, Budget& budget) {
        if (original == nullptr) {
            return nullptr;
        }
        const EntryRecord& e = original->entries[index];
        // With another size the pixels no longer correspond, so nothing is decoded or charged and
        // colours fall back to their lowest index.
        if (e.head.width != static_cast<int32_t>(width) ||
            e.head.height != static_cast<int32_t>(height)) {
            return nullptr;
        }
        // Decoded once at most. The charge comes before the decoding, and readImages gives it back
        // when decoded is set.
        if (!decoded) {
            budget.take(uint64_t{width} * height, "the original's picture of " +
                                                      std::to_string(width) + " x " +
                                                      std::to_string(height) + " pixels");
            picture = originalPicture(*original, index);
            decoded = true;
        }
        return picture.data();
    }
};

// The colours of an entry's pixels that its palette does not hold, by
// position (kKeepPixel at every other pixel): what the remap maps. Made at
// the first such pixel.
struct PendingColours {
    std::vector<uint32_t> plane;
    size_t width = 0;

    bool any() const { return !plane.empty(); }

    void put(uint32_t x, uint32_t y, uint32_t rgb, uint32_t w, uint32_t h, Budget& budget,
             const std::string& label) {
        if (plane.empty()) {
            budget.take(4 * uint64_t{w} * h, label + ": the colours to remap of " + sizeText(w, h));
            plane.assign(size_t{w} * h, kKeepPixel);
            width = w;
        }
        plane[size_t{y} * width + x] = rgb;
    }

    // The colour waiting at a pixel, or kKeepPixel.
    uint32_t at(size_t x, size_t y) const {
        return plane.empty() ? kKeepPixel : plane[y * width + x];
    }
};

// What each PNG of an entry is read with.
struct EntryContext {
    std::string label;
    const EntryPalette* palette = nullptr;
    OriginalPicture* original = nullptr;
    Budget* budget = nullptr;
    PackInputs* inputs = nullptr;
    const PackRemap* remap = nullptr; // its alpha cut and background
    // Where colours the palette does not hold wait for the remap (or for
    // the palette, "auto"); null: such a colour refuses the pack.
    PendingColours* pending = nullptr;
};

// Whether alpha between the mask levels goes to the nearest level.
bool cutsAlpha(const EntryContext& ctx) {
    return ctx.remap != nullptr && ctx.remap->method.has_value();
}

// Colours to picture indices: the original's index at that pixel where it
// has the colour, else the lowest index with it.
class ColourIndex {
  public:
    ColourIndex(const EntryContext& ctx, const std::string& path, uint32_t width, uint32_t height)
        : ctx_(ctx), pal_(*ctx.palette), path_(path), width_(width), height_(height) {
        if (ctx.original != nullptr) {
            original_ = ctx.original->indices(width, height, *ctx.budget);
        }
    }

    uint8_t operator()(const uint8_t* rgba, uint32_t x, uint32_t y) {
        const uint32_t k = key(rgba[0], rgba[1], rgba[2]);
        if (original_ != nullptr) {
            const uint8_t was = original_[size_t{y} * width_ + x];
            if (pal_.shows(was, k)) {
                return was;
            }
        }
        if (!cached_ || k != lastKey_) {
            const auto it = pal_.lowest.find(k);
            if (it == pal_.lowest.end()) {
                if (ctx_.pending != nullptr) {
                    ctx_.pending->put(x, y, k, width_, height_, *ctx_.budget, ctx_.label);
                    return 0; // until the remap
                }
                throw PackError(path_ + ": " + pixelText(x, y) + " has the colour " +
                                colourText(rgba) + ", which palette " +
                                std::to_string(pal_.number) +
                                " of the manifest does not hold; give --remap nearest or --remap "
                                "dither to map such colours onto the palette");
            }
            cached_ = true;
            lastKey_ = k;
            lastIndex_ = it->second;
        }
        return lastIndex_;
    }

  private:
    const EntryContext& ctx_;
    const EntryPalette& pal_;
    const std::string& path_;
    uint32_t width_;
    uint32_t height_;
    const uint8_t* original_ = nullptr;
    bool cached_ = false;
    uint32_t lastKey_ = 0;
    uint8_t lastIndex_ = 0;
};

// A mask file: opaque greys 0, 128 and 255.
class MaskRows final : public PngRows {
  public:
    MaskRows(const EntryContext& ctx, const std::string& path, PackImage& im)
        : ctx_(ctx), path_(path), im_(im) {}

    void header(const PngHeader& h) override {
        // Charged from the header, before the plane is allocated, so a huge image is refused while
        // it still costs nothing.
        ctx_.budget->take(uint64_t{h.width} * h.height,
                          path_ + ": its " + sizeText(h.width, h.height));
        // PictureRows compares the picture's size with these, so the mask has to be read first.
        im_.width = h.width;
        im_.height = h.height;
        fill_.begin(im_.mask, h);
    }

    void row(const PngRow& r) override {
        uint8_t* out = fill_.row(r.y);
        for (uint32_t x = r.x0; x < im_.width; x += r.step) {
            const uint8_t* c = r.rgba + 4 * size_t{x};
            const bool grey = c[0] == c[1] && c[1] == c[2];
            if (grey && c[3] == kOpaqueAlpha && cutsAlpha(ctx_)) {
                out[x] = maskLevel(c[0], ctx_.remap->alphaCut);
                continue;
            }
            if (!grey || !isMaskValue(c[0]) || c[3] != kOpaqueAlpha) {
                const std::string what =
                    !grey ? "the colour " + colourText(c)
                    : c[3] != kOpaqueAlpha
                        ? "grey " + std::to_string(c[0]) + " with alpha " + std::to_string(c[3])
                        : "grey " + std::to_string(c[0]);
                throw PackError(path_ + ": " + pixelText(x, r.y) + " is " + what +
                                "; a mask's pixels are opaque black (0, transparent), grey (128, "
                                "half-transparent) or white (255, opaque)");
            }
            out[x] = c[0];
        }
    }

  private:
    const EntryContext& ctx_;
    const std::string& path_;
    PackImage& im_;
    PlaneFill fill_;
};

// A picture file: its indices, or its colours mapped to indices. Pixels the
// mask makes transparent are not looked at; every other pixel is opaque.
class PictureRows final : public PngRows {
  public:
    PictureRows(const EntryContext& ctx, const std::string& path, const std::string* maskPath,
                PackImage& im)
        : ctx_(ctx), path_(path), maskPath_(maskPath), im_(im) {}

    void header(const PngHeader& h) override {
        if (maskPath_ != nullptr && (h.width != im_.width || h.height != im_.height)) {
            throw PackError(path_ + " is " + std::to_string(h.width) + " x " +
                            std::to_string(h.height) + " pixels but " + *maskPath_ + " is " +
                            std::to_string(im_.width) + " x " + std::to_string(im_.height) +
                            "; a picture and its mask have the same size");
        }
        ctx_.budget->take(uint64_t{h.width} * h.height,
                          path_ + ": its " + sizeText(h.width, h.height));
        im_.width = h.width;
        im_.height = h.height;
        direct_ = h.indexed && isEntryPalette(h, *ctx_.palette);
        if (!direct_ || (maskPath_ == nullptr && cutsAlpha(ctx_))) {
            colours_.emplace(ctx_, path_, h.width, h.height);
        }
        fill_.begin(im_.picture, h);
    }

    void row(const PngRow& r) override {
        uint8_t* out = fill_.row(r.y);
        const uint8_t* mask = maskPath_ != nullptr
                                  ? im_.mask.data() + size_t{r.y} * static_cast<size_t>(im_.width)
                                  : nullptr;
        const uint32_t w = static_cast<uint32_t>(im_.width);
        for (uint32_t x = r.x0; x < w; x += r.step) {
            if (mask != nullptr && mask[x] == kMaskTransparent) {
                out[x] = direct_ ? r.index[x] : kUnseenIndex;
                continue;
            }
            const uint8_t* c = r.rgba + 4 * size_t{x};
            if (c[3] != kOpaqueAlpha && mask == nullptr && cutsAlpha(ctx_)) {
                out[x] = (*colours_)(overBackgroundOf(c, x, r.y).data(), x, r.y);
                continue;
            }
            if (c[3] != kOpaqueAlpha) {
                throw PackError(
                    path_ + ": " + pixelText(x, r.y) + " has alpha " + std::to_string(c[3]) +
                    (mask != nullptr
                         ? ", where the mask does not make it transparent; "
                           "transparency is the mask's (or the rgba image's, with --rgba)"
                         : "; a bitmap entry's picture is opaque"));
            }
            out[x] = direct_ ? r.index[x] : (*colours_)(c, x, r.y);
        }
    }

  private:
    // A bitmap entry's pixel that is not opaque, over the background.
    std::array<uint8_t, 4> overBackgroundOf(const uint8_t* c, uint32_t x, uint32_t y) const {
        if (!ctx_.remap->background) {
            throw PackError(ctx_.label + ": " + path_ + ": " + pixelText(x, y) + " has alpha " +
                            std::to_string(c[3]) +
                            "; a bitmap entry is opaque: give --background '#RRGGBB' to lay its "
                            "picture over that colour");
        }
        const Rgb8 over = overBackground(Rgb8{c[0], c[1], c[2]}, c[3], *ctx_.remap->background);
        return {over.red, over.green, over.blue, kOpaqueAlpha};
    }

    const EntryContext& ctx_;
    const std::string& path_;
    const std::string* maskPath_;
    PackImage& im_;
    PlaneFill fill_;
    bool direct_ = false;
    std::optional<ColourIndex> colours_;
};

// An rgba file: alpha 0, 128 or 255 gives the mask, the colour of every
// pixel not transparent its index.
class RgbaRows final : public PngRows {
  public:
    RgbaRows(const EntryContext& ctx, const std::string& path, PackImage& im)
        : ctx_(ctx), path_(path), im_(im) {}

    void header(const PngHeader& h) override {
        // Twice the pixels, as one file fills both the picture plane and the mask plane.
        ctx_.budget->take(2 * uint64_t{h.width} * h.height,
                          path_ + ": its " + sizeText(h.width, h.height));
        im_.width = h.width;
        im_.height = h.height;
        // An rgba file is read by its colours even when it is an indexed PNG.
        colours_.emplace(ctx_, path_, h.width, h.height);
        picture_.begin(im_.picture, h);
        mask_.begin(im_.mask, h);
    }

    void row(const PngRow& r) override {
        uint8_t* pic = picture_.row(r.y);
        uint8_t* msk = mask_.row(r.y);
        for (uint32_t x = r.x0; x < im_.width; x += r.step) {
            const uint8_t* c = r.rgba + 4 * size_t{x};
            if (!isMaskValue(c[3]) && !cutsAlpha(ctx_)) {
                throw PackError(path_ + ": " + pixelText(x, r.y) + " has alpha " +
                                std::to_string(c[3]) +
                                "; an rgba image holds alpha 0, 128 and 255 only (with --remap, "
                                "alpha between them goes to the nearest level)");
            }
            msk[x] = cutsAlpha(ctx_) ? maskLevel(c[3], ctx_.remap->alphaCut) : c[3];
            pic[x] = msk[x] == kMaskTransparent ? kUnseenIndex : (*colours_)(c, x, r.y);
        }
    }

  private:
    const EntryContext& ctx_;
    const std::string& path_;
    PackImage& im_;
    PlaneFill picture_;
    PlaneFill mask_;
    std::optional<ColourIndex> colours_;
};

// An rgba file held against the picture and mask already read: the same
// alpha at every pixel, and the same colour at every pixel not transparent.
class RgbaAgrees final : public PngRows {
  public:
    RgbaAgrees(const EntryPalette& pal, const PackImage& im, const PendingColours* pending,
               std::string disagree)
        : pal_(pal), im_(im), pending_(pending), disagree_(std::move(disagree)) {}

    void header(const PngHeader& h) override {
        if (h.width != im_.width || h.height != im_.height) {
            throw PackError(
                disagree_ + ": the rgba image is " + sizeText(h.width, h.height) +
                ", the picture " +
                sizeText(static_cast<uint32_t>(im_.width), static_cast<uint32_t>(im_.height)) +
                kHint);
        }
    }

    void row(const PngRow& r) override {
        const size_t at = size_t{r.y} * static_cast<size_t>(im_.width);
        for (uint32_t x = r.x0; x < im_.width; x += r.step) {
            const uint8_t* c = r.rgba + 4 * size_t{x};
            const uint8_t mask = im_.mask[at + x];
            const uint32_t k = key(c[0], c[1], c[2]);
            const uint32_t waiting = pending_ != nullptr ? pending_->at(x, r.y) : kKeepPixel;
            const bool same =
                waiting != kKeepPixel ? waiting == k : pal_.shows(im_.picture[at + x], k);
            if (c[3] != mask || (mask != kMaskTransparent && !same)) {
                throw PackError(disagree_ + " at " + pixelText(x, r.y) + kHint);
            }
        }
    }

  private:
    static constexpr const char* kHint =
        "; give --rgba to pack the rgba image, or --no-rgba to pack the picture and mask";
    const EntryPalette& pal_;
    const PackImage& im_;
    const PendingColours* pending_;
    std::string disagree_;
};

void readPngFile(FileSystem& fs, const std::string& path, const EntryContext& ctx, PngRows& rows) {
    std::vector<uint8_t> bytes;
    const uint64_t reader = pngReaderMemory(kMaxSide);
    if (const std::error_code error =
            readFileBytes(fs, path, bytes, *ctx.inputs, ctx.budget, reader)) {
        throw PackError(cannotOpen(path, error));
    }
    try {
        readPng(bytes.data(), bytes.size(), kMaxSide, rows);
        ctx.budget->held -= bytes.size() + reader;
    } catch (const PngError& e) {
        throw PackError(path + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw PackError(path + ": memory ran out while it was read");
    }
}

const std::string& fileOf(const std::optional<std::string>& file, const char* what,
                          const std::string& label, const char* hint) {
    if (!file) {
        throw PackError(label + ": the manifest names no " + what + " file" + hint);
    }
    return *file;
}

bool exists(FileSystem& fs, const std::string& path) {
    // A file that cannot be opened counts as absent, whatever the reason.
    return fs.openRead(path) != nullptr;
}

// A file that the manifest names (UTF-8), in dir, as the file system takes
// its name.
std::string fileIn(const std::string& dir, const std::string& name, const std::string& label,
                   FileSystem& fs) {
    const std::string native = fs.nativeName(name);
    if (native.empty()) {
        throw PackError(label + ": " + joinPath(dir, name) +
                        ": the system's code page has no character for one in this name");
    }
    return joinPath(dir, native);
}

PackImage entryImages(const std::string& dir, const ManifestEntry& me, const EntryContext& ctx,
                      RgbaChoice choice, FileSystem& fs) {
    PackImage im;
    if (!me.picture && !me.mask && !me.rgba) {
        // An entry without pixels has no image file.
        if (me.width != 0 && me.height != 0) {
            throw PackError(ctx.label + ": the manifest names no picture for its " +
                            std::to_string(me.width) + " x " + std::to_string(me.height) +
                            " image");
        }
        im.width = me.width;
        im.height = me.height;
        return im;
    }
    if (me.rle && choice == RgbaChoice::Rgba) {
        const std::string path = fileIn(
            dir, fileOf(me.rgba, "rgba", ctx.label, " (unpack with --rgba, or pack without)"),
            ctx.label, fs);
        RgbaRows rows(ctx, path, im);
        readPngFile(fs, path, ctx, rows);
        return im;
    }
    const std::string picturePath =
        fileIn(dir, fileOf(me.picture, "picture", ctx.label, ""), ctx.label, fs);
    if (!me.rle) {
        PictureRows rows(ctx, picturePath, nullptr, im);
        readPngFile(fs, picturePath, ctx, rows);
        return im;
    }
    const std::string maskPath = fileIn(dir, fileOf(me.mask, "mask", ctx.label, ""), ctx.label, fs);
    MaskRows mask(ctx, maskPath, im);
    readPngFile(fs, maskPath, ctx, mask);
    PictureRows picture(ctx, picturePath, &maskPath, im);
    readPngFile(fs, picturePath, ctx, picture);
    if (choice == RgbaChoice::Both && me.rgba) {
        // An rgba image beside them must show the same, so that an edit of
        // either is never dropped unseen. (One that is gone is not asked
        // for.)
        const std::string rgbaPath = fileIn(dir, *me.rgba, ctx.label, fs);
        if (exists(fs, rgbaPath)) {
            RgbaAgrees agrees(*ctx.palette, im, ctx.pending,
                              ctx.label + ": " + rgbaPath + " and " + picturePath + " with " +
                                  maskPath + " differ");
            readPngFile(fs, rgbaPath, ctx, agrees);
        }
    }
    return im;
}

Status refuse(std::ostream& err, const std::string& text, Status status) {
    sayTo(err, text);
    return status;
}

// The entries' images, read as the manifest names them, each handed to the
// packer as it is read. pending[i] gets the colours of entry i that wait
// for the remap (or for its palette); such an entry's images are held in
// images[i] instead, until the remap. Returns those entries, in order.
std::vector<size_t> readImages(const PackOptions& o, const Manifest& m,
                               const std::vector<PaletteRgb>& unedited, const Original* original,
                               PackInputs& inputs, std::vector<PendingColours>& pending,
                               std::vector<PackImage>& images, ArchivePacker& packer,
                               Progress& progress, FileSystem& fs) {
    const std::string dir = nativeSeparators(o.dir);
    const std::vector<PaletteRgb> palettes = manifestPalettes(m);
    Budget budget;
    budget.limit = o.imageMemory > 0 ? o.imageMemory : imageBudget();
    images.assign(m.entries.size(), PackImage{});
    std::vector<size_t> held;
    std::vector<std::optional<EntryPalette>> byNumber(palettes.size());
    const EntryPalette notYet; // of an entry whose palette pack picks
    pending.assign(m.entries.size(), PendingColours{});
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const ManifestEntry& me = m.entries[i];
        EntryContext ctx;
        ctx.label = entryLabel(me, i);
        ctx.budget = &budget;
        ctx.inputs = &inputs;
        ctx.remap = &o.remap;
        if (o.remap.method || me.autoPalette) {
            ctx.pending = &pending[i];
        }
        if (me.autoPalette && me.leftOut) {
            throw PackError(ctx.label + ": left out by the partial unpack, it keeps the "
                                        "original's images and palette; \"auto\" is for new "
                                        "entries");
        }
        if (me.autoPalette) {
            ctx.palette = &notYet;
        } else if (me.palette < 0 || static_cast<size_t>(me.palette) >= palettes.size()) {
            throw PackError(ctx.label + ": palette " + std::to_string(me.palette) +
                            " does not exist; the manifest has " + std::to_string(palettes.size()) +
                            " palettes");
        }
        if (!me.autoPalette) {
            std::optional<EntryPalette>& pal = byNumber[static_cast<size_t>(me.palette)];
            if (!pal) {
                pal = entryPalette(me.palette, palettes[static_cast<size_t>(me.palette)],
                                   unedited[static_cast<size_t>(me.palette)]);
            }
            ctx.palette = &*pal;
        }
        // The original's picture, for colours that more than one index has.
        OriginalPicture was;
        if (original != nullptr && !me.autoPalette && me.index && *me.index >= 0 &&
            static_cast<size_t>(*me.index) < original->entries.size() &&
            (original->entries[static_cast<size_t>(*me.index)].kind == EntryKind::Rle) == me.rle) {
            was.original = original;
            was.index = static_cast<size_t>(*me.index);
        }
        ctx.original = &was;
        const uint64_t heldBefore = budget.held;
        PackImage im;
        if (me.leftOut && original != nullptr) {
            // A partial unpack left it out: the original's images, and so
            // its bytes.
            budget.take(2 * uint64_t(me.width) * uint64_t(me.height),
                        ctx.label + ": the original's images");
            im = leftOutImages(*original, *me.index);
        } else {
            im = entryImages(dir, me, ctx, o.rgba, fs);
        }
        if (was.decoded) {
            budget.held -= was.picture.size();
        }
        if (me.autoPalette || pending[i].any()) {
            images[i] = std::move(im);
            held.push_back(i);
        } else {
            packer.add(i, std::move(im));
            budget.held = heldBefore; // the images are the packer's bytes now
        }
        progress.update(i + 1, inputs.bytes);
    }
    return held;
}

// The archive's bytes into out, a batch of pieces a call; false when a
// write failed.
bool writeArchive(const ArchivePacker& packer, OutputFile& out) {
    constexpr size_t kBatch = 1024;
    std::vector<ByteSpan> batch;
    batch.reserve(kBatch);
    const bool whole = packer.write([&](const uint8_t* bytes, size_t n) {
        batch.push_back(ByteSpan{bytes, n});
        if (batch.size() < kBatch) {
            return true;
        }
        const bool put = out.writeSpans(batch.data(), batch.size());
        batch.clear();
        return put;
    });
    return whole && out.writeSpans(batch.data(), batch.size());
}

// Runs work(i) for every i below count on up to jobs threads (taskThreads);
// an exception of any is thrown again here once all are done.
void onThreads(size_t count, int jobs, const std::function<void(size_t)>& work) {
    taskThreads(jobs)(count, work);
}

void note(std::ostream& err, const std::string& text) {
    err << "spritearc: " << printableText(text) << "\n";
}

// An Oklab distance as the lines give it: 100 from black to white.
std::string distanceText(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 100 * d);
    return text;
}

std::array<Rgb8, 256> paletteColours256(const PaletteRgb& p) {
    std::array<Rgb8, 256> c;
    for (size_t i = 0; i < c.size(); ++i) {
        c[i] = Rgb8{p[i], p[kColoursPerPalette + i], p[2 * kColoursPerPalette + i]};
    }
    return c;
}

// The palettes as the remap takes them, each made when first asked for
// (from any thread).
class RemapPalettes {
  public:
    RemapPalettes(const std::vector<PaletteRgb>& palettes, const PackRemap& remap)
        : palettes_(palettes), remap_(remap), made_(palettes.size()), once_(palettes.size()) {}

    // Throws PackError when the reserved indices leave the palette none.
    const RemapPalette& operator[](size_t n) {
        make(n);
        if (made_[n]->empty()) {
            throw PackError("palette " + std::to_string(n) +
                            ": --reserve leaves it no index to remap colours onto");
        }
        return *made_[n];
    }

    void make(size_t n) {
        std::call_once(once_[n], [&] {
            std::array<bool, 256> usable;
            for (size_t i = 0; i < usable.size(); ++i) {
                usable[i] = !remap_.reserved[i];
            }
            made_[n] = std::make_unique<RemapPalette>(paletteColours256(palettes_[n]), usable);
        });
    }

  private:
    const std::vector<PaletteRgb>& palettes_;
    const PackRemap& remap_;
    std::vector<std::unique_ptr<RemapPalette>> made_;
    std::vector<std::once_flag> once_;
};

// The colours waiting in an entry, with how many pixels have each.
std::vector<std::pair<uint32_t, uint64_t>> histogram(const PendingColours& p) {
    std::unordered_map<uint32_t, uint64_t> counts;
    for (const uint32_t c : p.plane) {
        if (c != kKeepPixel) {
            ++counts[c];
        }
    }
    std::vector<std::pair<uint32_t, uint64_t>> h(counts.begin(), counts.end());
    std::sort(h.begin(), h.end());
    return h;
}

// The palette of an entry that says "auto": the one whose colours are
// nearest to its picture's in all (the lowest of equals); without a remap,
// the lowest that holds every colour. Its pixels of colours that palette
// holds get their lowest index there; the others wait for the remap.
void pickPalette(const PackOptions& o, ManifestEntry& me, const std::string& label,
                 const std::vector<PaletteRgb>& palettes, const std::vector<PaletteRgb>& unedited,
                 RemapPalettes& remapPalettes, PendingColours& pending, PackImage& im,
                 std::ostream& err) {
    const auto colours = histogram(pending);
    std::optional<size_t> best;
    double bestError = 0;
    for (size_t n = 0; n < palettes.size(); ++n) {
        double error = 0;
        if (o.remap.method) {
            error = remapError(colours, remapPalettes[n]);
        } else {
            const EntryPalette pal = entryPalette(static_cast<int>(n), palettes[n], unedited[n]);
            const bool holds = std::all_of(colours.begin(), colours.end(), [&](const auto& c) {
                return pal.lowest.count(c.first) != 0;
            });
            if (!holds) {
                continue;
            }
        }
        if (!best || error < bestError) {
            best = n;
            bestError = error;
        }
    }
    if (!best) {
        throw PackError(label + ": no palette holds every colour of its picture (\"palette\": "
                                "\"auto\"); give --remap nearest or --remap dither to map them");
    }
    me.palette = static_cast<int>(*best);
    me.autoPalette = false;
    const EntryPalette pal = entryPalette(me.palette, palettes[*best], unedited[*best]);
    for (size_t i = 0; i < pending.plane.size(); ++i) {
        const auto it = pal.lowest.find(pending.plane[i]);
        if (pending.plane[i] != kKeepPixel && it != pal.lowest.end()) {
            im.picture[i] = it->second;
            pending.plane[i] = kKeepPixel;
        }
    }
    if (o.report) {
        note(err, label + ": palette " + std::to_string(*best) + " (auto" +
                      (o.remap.method ? ", total distance " + distanceText(bestError) : "") + ")");
    }
}

// Maps every colour waiting in an entry onto its palette, the entries on
// o.jobs threads, and says for each what moved.
void remapImages(const PackOptions& o, Manifest& m, const std::vector<PaletteRgb>& unedited,
                 std::vector<PendingColours>& pending, std::vector<PackImage>& images,
                 std::ostream& err) {
    const std::vector<PaletteRgb> palettes = manifestPalettes(m);
    RemapPalettes remapPalettes(palettes, o.remap);
    const bool picks = std::any_of(m.entries.begin(), m.entries.end(),
                                   [](const ManifestEntry& e) { return e.autoPalette; });
    if (picks && o.remap.method) {
        // Each is weighed for each such entry: all are made, side by side.
        onThreads(palettes.size(), o.jobs, [&](size_t n) { remapPalettes.make(n); });
    }
    for (size_t i = 0; i < m.entries.size(); ++i) {
        if (m.entries[i].autoPalette) {
            pickPalette(o, m.entries[i], entryLabel(m.entries[i], i), palettes, unedited,
                        remapPalettes, pending[i], images[i], err);
        }
    }
    if (!o.remap.method) {
        return;
    }
    std::vector<size_t> todo;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].any()) {
            todo.push_back(i);
        }
    }
    // The palettes first, side by side; then the first entry in order whose
    // palette has no index left says so.
    std::vector<size_t> used;
    for (const size_t i : todo) {
        used.push_back(static_cast<size_t>(m.entries[i].palette));
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    onThreads(used.size(), o.jobs, [&](size_t k) { remapPalettes.make(used[k]); });
    for (const size_t i : todo) {
        remapPalettes[static_cast<size_t>(m.entries[i].palette)];
    }
    std::vector<RemapStats> stats(pending.size());
    onThreads(todo.size(), o.jobs, [&](size_t k) {
        const size_t i = todo[k];
        PackImage& im = images[i];
        stats[i] = remapPixels(pending[i].plane.data(), static_cast<size_t>(im.width),
                               static_cast<size_t>(im.height),
                               remapPalettes[static_cast<size_t>(m.entries[i].palette)],
                               *o.remap.method, im.picture.data());
        pending[i].plane = {};
    });
    for (const size_t i : todo) {
        if (o.report && stats[i].pixels > 0) {
            note(err, entryLabel(m.entries[i], i) + ": " + std::to_string(stats[i].pixels) +
                          (stats[i].pixels == 1 ? " pixel" : " pixels") +
                          " remapped, distance mean " + distanceText(stats[i].mean()) +
                          ", largest " + distanceText(stats[i].largest));
        }
    }
}

// An archive at the output path, without --force.
Status refuseExisting(std::ostream& err, const std::string& output) {
    return refuse(err, output + ": exists; give --force to replace it", Status::NothingDone);
}

std::string reasonText(const std::error_code& error) {
    return error ? " (" + error.message() + ")" : std::string();
}

// The input among those read that the output path names, if any.
const std::string* inputAt(const FileId& output, const PackInputs& inputs) {
    for (size_t i = 0; i < inputs.ids.size(); ++i) {
        if (sameFile(output, inputs.ids[i])) {
            return &inputs.paths[i];
        }
    }
    return nullptr;
}

// "HERO.png, PAL000.gpl and 3 more".
std::string someNames(const std::vector<std::string>& names) {
    std::string text;
    const size_t shown = std::min<size_t>(names.size(), 3);
    for (size_t i = 0; i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// A new archive's entry names: the file's stem in capitals, then ".RLE",
// in the 32 bytes of the name field.
constexpr size_t kNewStemBytes = 28;
constexpr const char* kNewExtension = ".RLE";

// The name of the entry that the PNG file `file` (UTF-8; its stem before the
// last '.') gives: ASCII letters in capitals, digits, '-' and '_' kept,
// every other character '_', at most kNewStemBytes of them.
std::string newEntryName(const std::string& file) {
    std::string stem;
    bool inLetter = false; // within the bytes of one UTF-8 letter
    for (const char c : file.substr(0, file.rfind('.'))) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool continues = inLetter && (u & 0xC0) == 0x80;
        inLetter = u >= 0x80;
        if (!continues) {
            stem += u < 0x80 && (std::isalnum(u) != 0 || c == '-' || c == '_')
                        ? static_cast<char>(std::toupper(u))
                        : '_';
        }
    }
    return stem.substr(0, kNewStemBytes) + kNewExtension;
}

bool isPngName(const std::string& file) {
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    std::string ext = file.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "png";
}

// A palette file as a new archive's palette: each colour the nearest that
// the archive stores.
ManifestPalette newPalette(const std::string& path, size_t n, PackInputs& inputs, FileSystem& fs,
                           std::ostream& err, bool report) {
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::optional<PaletteFormat> format = paletteFormatOf(ext);
    if (!format) {
        throw PackError(path + ": not a palette file (.gpl, .pal, .act or .png) (--palette)");
    }
    std::vector<uint8_t> bytes;
    if (const std::error_code error = readFileBytes(fs, path, bytes, inputs)) {
        throw PackError(cannotOpen(path, error) + " (--palette)");
    }
    const PaletteRead read = readPaletteFile(*format, bytes.data(), bytes.size());
    if (!read.ok()) {
        throw PackError(path + ": " + read.error);
    }
    ManifestPalette p;
    int rounded = 0;
    for (size_t i = 0; i < p.colours.size(); ++i) {
        const Rgb8 c{read.colours[i].red, read.colours[i].green, read.colours[i].blue};
        const Rgb8 stored = nearestStorable(c);
        rounded += stored != c;
        p.colours[i] = *storedValue(stored);
    }
    if (report && rounded > 0) {
        note(err, "palette " + std::to_string(n) + " (" + path + "): " + std::to_string(rounded) +
                      " colours taken as the nearest the archive stores (5 bits red and blue, 6 "
                      "green)");
    }
    return p;
}

// The manifest of a new archive: the palette files, and every PNG file of
// the directory an RLE entry read as an rgba image, in the order of their
// names; with several palettes, each entry's is "auto".
Manifest newManifest(const PackOptions& o, const std::string& dir, PackInputs& inputs,
                     FileSystem& fs, std::ostream& err) {
    Manifest m;
    for (size_t n = 0; n < o.newPalettes.size(); ++n) {
        m.palettes.push_back(
            newPalette(nativeSeparators(o.newPalettes[n]), n, inputs, fs, err, o.report));
    }
    const std::optional<std::vector<std::string>> files = fs.filesIn(dir);
    if (!files) {
        throw PackError(dir + ": cannot open the directory");
    }
    std::unordered_map<std::string, std::string> taken; // entry name: its file
    for (const std::string& file : *files) {
        if (file == kManifestName) {
            throw PackError(joinPath(dir, file) + ": --new makes an archive from plain PNG files; "
                                                  "pack a directory with a manifest without --new");
        }
        if (!isPngName(file)) {
            continue;
        }
        ManifestEntry e;
        e.rle = true;
        e.name = newEntryName(file);
        const auto [at, fresh] = taken.emplace(e.name, file);
        if (!fresh) {
            throw PackError(joinPath(dir, at->second) + " and " + joinPath(dir, file) +
                            " would both be the entry " + e.name + "; rename one");
        }
        e.autoPalette = m.palettes.size() > 1;
        e.rgba = file;
        m.entries.push_back(std::move(e));
    }
    if (m.entries.empty()) {
        throw PackError(dir + ": holds no PNG files for --new");
    }
    m.entriesDeclared = static_cast<int>(m.entries.size());
    return m;
}

Status pack(PackOptions o, std::ostream& err, FileSystem& fs) {
    const std::string dir = nativeSeparators(o.dir);
    const std::string manifestPath = joinPath(dir, kManifestName);
    const std::optional<std::string> output =
        o.output ? nativeSeparators(*o.output) : defaultPackOutput(dir);
    if (!output) {
        return refuse(err, o.dir + ": a directory without a name; give -o ARCHIVE",
                      Status::NothingDone);
    }

    PackInputs inputs;
    Manifest m;
    if (!o.newPalettes.empty()) {
        try {
            m = newManifest(o, dir, inputs, fs, err);
        } catch (const PackError& e) {
            return refuse(err, e.what(), Status::Malformed);
        } catch (const std::bad_alloc&) {
            return refuse(err, "memory ran out", Status::Malformed);
        }
        o.rgba = RgbaChoice::Rgba; // each PNG is the entry's rgba image
    } else if (o.manifest != nullptr) {
        m = *o.manifest;
    } else {
        std::vector<uint8_t> text;
        if (const std::error_code error = readFileBytes(fs, manifestPath, text, inputs)) {
            return refuse(err, cannotOpen(manifestPath, error), Status::NothingDone);
        }
        try {
            m = parseManifest(
                std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        } catch (const BadManifest& e) {
            return refuse(err, manifestPath + ": " + e.what(), Status::Malformed);
        }
    }
    if (m.error) {
        std::string at = m.error->entry ? "entry " + std::to_string(*m.error->entry) + ": " : "";
        return refuse(err,
                      manifestPath + ": made from an archive that breaks a limit (" + at +
                          m.error->reason + "); it cannot be packed",
                      Status::Malformed);
    }
    if (!m.unwritten.empty()) {
        return refuse(err,
                      manifestPath + ": unpack could not write " + someNames(m.unwritten) +
                          ", which it names: the files there are not this manifest's; unpack "
                          "again",
                      Status::Malformed);
    }

    std::vector<int> leftOut; // the original's entries a partial unpack left out
    for (const ManifestEntry& me : m.entries) {
        if (me.leftOut) {
            leftOut.push_back(*me.index); // an entry left out has one
        }
    }
    if (!leftOut.empty() && !o.base) {
        return refuse(err,
                      manifestPath + ": made by a partial unpack, which left out " +
                          std::to_string(leftOut.size()) +
                          " entries; give --base with the archive it was unpacked from, whose "
                          "bytes those entries keep",
                      Status::NothingDone);
    }

    FileId outputId;
    bool outputExists = false;
    {
        const std::unique_ptr<InputFile> existing = fs.openRead(*output);
        if (existing != nullptr) {
            outputId = existing->id();
            outputExists = true;
        }
    }
    // The original, loaded as every command loads an archive (what the load
    // found is not kept: readOriginal walks it for pack).
    LoadedArchive originalFile;
    if (o.base) {
        Inspection base;
        if (!loadForWriting(*o.base, err, fs, base, originalFile)) {
            return base.status();
        }
        inputs.add(originalFile.id, *o.base);
        inputs.bytes += originalFile.file.length;
        if (sameFile(originalFile.id, outputId)) {
            return refuse(err,
                          *output + ": is the original archive (--base), which pack never "
                                    "replaces; give -o another path",
                          Status::NothingDone);
        }
    }
    if (outputExists && !o.force) {
        return refuseExisting(err, *output);
    }

    // One status line: the entries' files read, then the entries packed.
    Progress progress(o.progress, err, m.entries.size(), "", Progress::Clock::now(), "entries read",
                      "MB read");
    std::optional<Original> original;
    std::optional<ArchivePacker> packer;
    try {
        if (o.base) {
            original = readOriginal(originalFile.img);
        }
        const std::vector<PaletteRgb> unedited = manifestPalettes(m);
        applyPaletteFiles(dir, m, inputs, fs);
        packer.emplace(m, original ? &*original : nullptr);
        std::vector<PendingColours> pending;
        std::vector<PackImage> images;
        const std::vector<size_t> held = readImages(o, m, unedited, original ? &*original : nullptr,
                                                    inputs, pending, images, *packer, progress, fs);
        if (const std::string* input = outputExists ? inputAt(outputId, inputs) : nullptr) {
            progress.clear();
            return refuse(err,
                          *output + ": is " + *input +
                              ", which this pack reads and never replaces; give -o another path",
                          Status::NothingDone);
        }
        progress.clear();
        remapImages(o, m, unedited, pending, images, err);
        for (const size_t i : held) {
            packer->add(i, std::move(images[i]));
        }
        progress.stage("entries packed", "");
        packer->finish([&](size_t done) { progress.update(done, 0); });
        progress.clear();
    } catch (const PackError& e) {
        progress.clear();
        return refuse(err, std::string(e.what()), Status::Malformed);
    } catch (const std::bad_alloc&) {
        progress.clear();
        return refuse(err, "memory ran out", Status::Malformed);
    }

    // Whatever the output path turns out to be, no input is replaced.
    fs.keepIntact(inputs.ids);
    makeParentDirectories(fs, *output);
    // Without --force, an archive that another program put at the path
    // meanwhile stays, as one found there at the start does.
    const std::unique_ptr<OutputFile> out =
        fs.createWhole(*output, o.force ? AtPath::Replace : AtPath::Keep);
    if (out != nullptr) {
        out->reserve(packer->size());
    }
    if (out == nullptr || !writeArchive(*packer, *out) || !out->close()) {
        const std::error_code why = out != nullptr ? out->error() : std::error_code();
        if (why == std::errc::file_exists && !o.force) {
            return refuseExisting(err, *output);
        }
        return refuse(err,
                      *output + ": could not be written" + reasonText(why) +
                          "; nothing was put in its place",
                      Status::NotWritten);
    }
    return Status::Complete;
}

} // namespace

std::optional<std::string> defaultPackOutput(const std::string& dir) {
    namespace fsys = std::filesystem;
    // "sprites", "sprites/" and "sprites/." name the same directory.
    fsys::path d = fsys::path(dir.empty() ? "." : nativeSeparators(dir)).lexically_normal();
    // After normalising, "sprites/" and "sprites/." both end in a separator and have no file name;
    // the parent is then "sprites". A root has no name to find and is left alone.
    if (!d.has_filename() && d.has_parent_path() && d != d.root_path()) {
        d = d.parent_path();
    }
    const std::string last = d.filename().string();
    if (!last.empty() && last != "." && last != "..") {
        // The archive lies beside the directory: "art/sprites" gives "art/sprites.arc".
        return d.string() + ".arc";
    }
    // "." or "..": the name is the directory's own, beside it.
    std::error_code ec;
    // Only the absolute path shows the name. In /work/hero, "." becomes "/work/hero/", loses its
    // separator below and gives "hero"; the result is "../hero.arc". For ".." the name is "work"
    // and the result "../../work.arc".
    fsys::path whole = fsys::absolute(d, ec).lexically_normal();
    if (ec) {
        return std::nullopt;
    }
    if (!whole.has_filename() && whole != whole.root_path()) {
        whole = whole.parent_path();
    }
    const std::string name = whole.filename().string();
    // A root directory has no name, so there is no default and pack() asks for -o.
    if (name.empty()) {
        return std::nullopt;
    }
    return (d / ".." / (name + ".arc")).lexically_normal().string();
}

Status packDirectory(const PackOptions& options, std::ostream& err, FileSystem& fs) {
    try {
        return pack(options, err, fs);
    } catch (const std::bad_alloc&) {
        return refuse(err, "memory ran out", Status::Malformed);
    }
}

} // namespace s2b
