#include "pack_command.hpp"

#include "inspect.hpp"
#include "manifest.hpp"
#include "naming.hpp"
#include "pack.hpp"
#include "palettes.hpp"
#include "png_read.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <unordered_map>

namespace s2b {

namespace {

constexpr const char* kManifestFile = "manifest.json";
constexpr uint32_t kMaxSide = 0xFFFF; // an entry's width and height

// An input that refuses the pack: the text names the file or the entry.
struct Refused {
    std::string text;
};

// The file's bytes, or nothing when it does not open or read whole.
bool readWhole(FileSystem& fs, const std::string& path, std::vector<uint8_t>& out,
               FileId* id = nullptr) {
    const std::unique_ptr<InputFile> in = fs.openRead(path);
    if (in == nullptr) {
        return false;
    }
    if (id != nullptr) {
        *id = in->id();
    }
    const uint64_t length = in->length();
    if (length > out.max_size()) {
        throw std::bad_alloc();
    }
    out.resize(static_cast<size_t>(length));
    return in->readAll(out.data(), length);
}

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
};

Rgba pixelAt(const PngImage& img, size_t i) {
    if (img.indexed) {
        const uint8_t index = img.pixels[i];
        const PngColour c = index < img.palette.size() ? img.palette[index] : PngColour{};
        return {c.red, c.green, c.blue, 255};
    }
    const uint8_t* p = img.pixels.data() + 4 * i;
    return {p[0], p[1], p[2], p[3]};
}

std::string where(const PngImage& img, size_t i) {
    return "pixel (" + std::to_string(i % img.width) + ", " + std::to_string(i / img.width) + ")";
}

std::string colourText(const Rgba& c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.r, c.g, c.b);
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ") " + hex;
}

uint32_t key(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}

// An entry's palette: its colours, and each colour's lowest index. When
// its palette file was edited, the colours unpack wrote count too: images
// still carry them.
struct EntryPalette {
    int number = 0;
    const PaletteRgb* rgb = nullptr;
    const PaletteRgb* unedited = nullptr;
    std::unordered_map<uint32_t, uint8_t> lowest;
};

EntryPalette entryPalette(int number, const PaletteRgb& rgb, const PaletteRgb& unedited) {
    EntryPalette p;
    p.number = number;
    p.rgb = &rgb;
    p.unedited = &unedited;
    for (int c = kColoursPerPalette - 1; c >= 0; --c) {
        const size_t i = static_cast<size_t>(c);
        p.lowest[key(rgb[i], rgb[kColoursPerPalette + i], rgb[2 * kColoursPerPalette + i])] =
            static_cast<uint8_t>(c);
    }
    for (size_t i = 0; i < kColoursPerPalette; ++i) {
        p.lowest.emplace(key(unedited[i], unedited[kColoursPerPalette + i],
                             unedited[2 * kColoursPerPalette + i]),
                         static_cast<uint8_t>(i));
    }
    return p;
}

// The first colour of an indexed PNG's palette that is not rgb's.
std::optional<size_t> firstOtherColour(const PngImage& img, const PaletteRgb& rgb) {
    for (size_t c = 0; c < img.palette.size(); ++c) {
        const PngColour& have = img.palette[c];
        if (have.red != rgb[c] || have.green != rgb[kColoursPerPalette + c] ||
            have.blue != rgb[2 * kColoursPerPalette + c]) {
            return c;
        }
    }
    return std::nullopt;
}

// Palettes whose files (unpack --palettes) were edited take their colours.
void applyPaletteFiles(const std::string& dir, Manifest& m, FileSystem& fs) {
    for (size_t n = 0; n < m.palettes.size(); ++n) {
        std::vector<PaletteFileBytes> files;
        for (const auto& [format, file] : m.palettes[n].files) {
            PaletteFileBytes f{joinPath(dir, file), format, {}};
            if (!readWhole(fs, f.path, f.bytes)) {
                throw Refused{f.path + ": cannot open (missing, unreadable or not a regular " +
                              "file); the manifest names it for palette " + std::to_string(n)};
            }
            files.push_back(std::move(f));
        }
        if (const auto edited = editedPalette(m.palettes[n], n, files)) {
            m.palettes[n].colours = *edited;
        }
    }
}

PngImage readPng(const std::string& path, FileSystem& fs) {
    std::vector<uint8_t> bytes;
    if (!readWhole(fs, path, bytes)) {
        throw Refused{path + ": cannot open (missing, unreadable or not a regular file)"};
    }
    PngImage img = decodePng(bytes.data(), bytes.size(), kMaxSide);
    if (!img.ok()) {
        throw Refused{path + ": " + img.error};
    }
    return img;
}

// The picture's indices: an indexed PNG must carry the entry's palette (as
// edited or as unpack wrote it); the colours of any other PNG are mapped to
// the lowest index with that colour.
// Pixels that the mask makes transparent are not looked at.
std::vector<uint8_t> pictureIndices(const PngImage& img, const std::string& path,
                                    const EntryPalette& pal, const std::vector<uint8_t>* mask) {
    const size_t n = size_t{img.width} * img.height;
    const PaletteRgb& rgb = *pal.rgb;
    if (img.indexed) {
        const std::optional<size_t> other = firstOtherColour(img, rgb);
        if (other && firstOtherColour(img, *pal.unedited)) {
            const size_t c = *other;
            const PngColour& have = img.palette[c];
            const Rgba want{rgb[c], rgb[kColoursPerPalette + c], rgb[2 * kColoursPerPalette + c]};
            throw Refused{path + ": its palette is not palette " + std::to_string(pal.number) +
                          " of the manifest: colour " + std::to_string(c) + " is " +
                          colourText({have.red, have.green, have.blue}) + ", not " +
                          colourText(want)};
        }
        for (size_t i = 0; i < n; ++i) {
            if (img.pixels[i] >= img.palette.size()) {
                throw Refused{path + ": " + where(img, i) + " has index " +
                              std::to_string(img.pixels[i]) + ", past the " +
                              std::to_string(img.palette.size()) + " colours of its palette"};
            }
        }
        return img.pixels;
    }
    std::vector<uint8_t> out(n, 0xFF);
    for (size_t i = 0; i < n; ++i) {
        if (mask != nullptr && (*mask)[i] == 0) {
            continue;
        }
        const Rgba c = pixelAt(img, i);
        const auto it = pal.lowest.find(key(c.r, c.g, c.b));
        if (it == pal.lowest.end()) {
            throw Refused{path + ": " + where(img, i) + " has the colour " + colourText(c) +
                          ", which palette " + std::to_string(pal.number) +
                          " of the manifest does not hold"};
        }
        out[i] = it->second;
    }
    return out;
}

bool isMaskGrey(uint8_t v) {
    return v == 0 || v == 128 || v == 255;
}

std::vector<uint8_t> maskValues(const PngImage& img, const std::string& path) {
    const size_t n = size_t{img.width} * img.height;
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const Rgba c = pixelAt(img, i);
        if (c.r != c.g || c.g != c.b || !isMaskGrey(c.r)) {
            throw Refused{path + ": " + where(img, i) + " is " +
                          (c.r == c.g && c.g == c.b ? "grey " + std::to_string(c.r)
                                                    : "the colour " + colourText(c)) +
                          "; a mask holds 0, 128 and 255 only"};
        }
        out[i] = c.r;
    }
    return out;
}

void requireSameSize(const PngImage& a, const std::string& pathA, const PngImage& b,
                     const std::string& pathB) {
    if (a.width != b.width || a.height != b.height) {
        throw Refused{pathA + " is " + std::to_string(a.width) + " x " + std::to_string(a.height) +
                      " pixels but " + pathB + " is " + std::to_string(b.width) + " x " +
                      std::to_string(b.height) + "; a picture and its mask have the same size"};
    }
}

const std::string& fileOf(const std::optional<std::string>& file, const char* what,
                          const std::string& label, const char* hint) {
    if (!file) {
        throw Refused{label + ": the manifest names no " + what + " file" + hint};
    }
    return *file;
}

// A file that the manifest names (UTF-8), in dir, as the file system takes
// its name.
std::string fileIn(const std::string& dir, const std::string& name, const std::string& label,
                   FileSystem& fs) {
    const std::string native = fs.nativeName(name);
    if (native.empty()) {
        throw Refused{label + ": " + joinPath(dir, name) +
                      ": the system's code page has no character for one in this name"};
    }
    return joinPath(dir, native);
}

PackImage entryImages(const std::string& dir, const ManifestEntry& me, const EntryPalette& pal,
                      const std::string& label, bool rgba, FileSystem& fs) {
    PackImage im;
    if (!me.picture && !me.mask && !me.rgba) {
        // An entry without pixels has no image file.
        if (me.width != 0 && me.height != 0) {
            throw Refused{label + ": the manifest names no picture for its " +
                          std::to_string(me.width) + " x " + std::to_string(me.height) + " image"};
        }
        im.width = me.width;
        im.height = me.height;
        return im;
    }
    if (me.rle && rgba) {
        const std::string path =
            fileIn(dir, fileOf(me.rgba, "rgba", label, " (unpack with --rgba, or pack without)"),
                   label, fs);
        const PngImage img = readPng(path, fs);
        const size_t n = size_t{img.width} * img.height;
        im.width = img.width;
        im.height = img.height;
        im.mask.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t a = pixelAt(img, i).a;
            if (!isMaskGrey(a)) {
                throw Refused{path + ": " + where(img, i) + " has alpha " + std::to_string(a) +
                              "; an rgba image holds alpha 0, 128 and 255 only"};
            }
            im.mask[i] = a;
        }
        if (img.indexed) {
            // Its palette need not be the entry's: its colours are mapped.
            PngImage asRgba = img;
            asRgba.indexed = false;
            asRgba.pixels.resize(4 * n);
            for (size_t i = 0; i < n; ++i) {
                const Rgba c = pixelAt(img, i);
                asRgba.pixels[4 * i] = c.r;
                asRgba.pixels[4 * i + 1] = c.g;
                asRgba.pixels[4 * i + 2] = c.b;
                asRgba.pixels[4 * i + 3] = c.a;
            }
            im.picture = pictureIndices(asRgba, path, pal, &im.mask);
        } else {
            im.picture = pictureIndices(img, path, pal, &im.mask);
        }
        return im;
    }
    const std::string picturePath =
        fileIn(dir, fileOf(me.picture, "picture", label, ""), label, fs);
    const PngImage picture = readPng(picturePath, fs);
    im.width = picture.width;
    im.height = picture.height;
    if (me.rle) {
        const std::string maskPath = fileIn(dir, fileOf(me.mask, "mask", label, ""), label, fs);
        const PngImage mask = readPng(maskPath, fs);
        requireSameSize(picture, picturePath, mask, maskPath);
        im.mask = maskValues(mask, maskPath);
        im.picture = pictureIndices(picture, picturePath, pal, &im.mask);
    } else {
        im.picture = pictureIndices(picture, picturePath, pal, nullptr);
    }
    return im;
}

int refuse(std::ostream& err, const std::string& text, int status) {
    err << "spritearc: " << text << "\n";
    return status;
}

int pack(const PackOptions& o, std::ostream& err, FileSystem& fs) {
    const std::string dir = nativeSeparators(o.dir);
    const std::string manifestPath = joinPath(dir, kManifestFile);
    const std::string output = o.output ? nativeSeparators(*o.output) : defaultPackOutput(dir);

    std::vector<uint8_t> text;
    if (!readWhole(fs, manifestPath, text)) {
        return refuse(err,
                      manifestPath + ": cannot open (missing, unreadable or not a regular file)",
                      kStatusNothingDone);
    }
    Manifest m;
    try {
        m = parseManifest(std::string(text.begin(), text.end()));
    } catch (const BadManifest& e) {
        return refuse(err, manifestPath + ": " + e.what(), kStatusMalformed);
    }
    if (m.error) {
        std::string at = m.error->entry ? "entry " + std::to_string(*m.error->entry) + ": " : "";
        return refuse(err,
                      manifestPath + ": made from an archive that breaks a limit (" + at +
                          m.error->reason + "); it cannot be packed",
                      kStatusMalformed);
    }

    std::vector<int> leftOut; // the original's entries a partial unpack left out
    for (const ManifestEntry& me : m.entries) {
        if (me.leftOut) {
            leftOut.push_back(me.index);
        }
    }
    if (!leftOut.empty() && !o.base) {
        return refuse(err,
                      manifestPath + ": made by a partial unpack, which left out " +
                          std::to_string(leftOut.size()) +
                          " entries; give --base with the archive it was unpacked from, whose "
                          "bytes those entries keep",
                      kStatusNothingDone);
    }

    FileId outputId;
    {
        const std::unique_ptr<InputFile> existing = fs.openRead(output);
        if (existing != nullptr) {
            outputId = existing->id();
            if (!o.force) {
                return refuse(err, output + ": exists; give --force to replace it",
                              kStatusNothingDone);
            }
        }
    }

    std::vector<uint8_t> original;
    FileId originalId;
    if (o.base) {
        if (!readWhole(fs, *o.base, original, &originalId)) {
            return refuse(err,
                          *o.base + ": cannot open (missing, unreadable or not a regular file)",
                          kStatusNothingDone);
        }
        if (sameFile(originalId, outputId)) {
            return refuse(err,
                          output + ": is the original archive (--base), which pack never "
                                   "replaces",
                          kStatusNothingDone);
        }
        // Whatever the output path turns out to be, the original stays.
        fs.keepIntact(originalId);
    }

    std::vector<uint8_t> archive;
    try {
        const std::vector<PaletteRgb> unedited = manifestPalettes(m);
        applyPaletteFiles(o.dir, m, fs);
        const std::vector<PaletteRgb> palettes = manifestPalettes(m);
        std::vector<PackImage> images;
        images.reserve(m.entries.size());
        std::vector<std::optional<EntryPalette>> byNumber(palettes.size());
        Image base;
        if (o.base) {
            base = Image{original.data(), static_cast<int64_t>(original.size())};
        }
        std::vector<PackImage> originals =
            leftOut.empty() ? std::vector<PackImage>() : originalImages(base, leftOut);
        size_t nextOriginal = 0;
        for (size_t i = 0; i < m.entries.size(); ++i) {
            const ManifestEntry& me = m.entries[i];
            const std::string label = entryLabel(me, i);
            if (me.palette < 0 || static_cast<size_t>(me.palette) >= palettes.size()) {
                throw PackError(label + ": palette " + std::to_string(me.palette) +
                                " does not exist; the manifest has " +
                                std::to_string(palettes.size()) + " palettes");
            }
            std::optional<EntryPalette>& pal = byNumber[static_cast<size_t>(me.palette)];
            if (!pal) {
                pal = entryPalette(me.palette, palettes[static_cast<size_t>(me.palette)],
                                   unedited[static_cast<size_t>(me.palette)]);
            }
            if (me.leftOut) {
                images.push_back(std::move(originals[nextOriginal++]));
            } else {
                images.push_back(entryImages(dir, me, *pal, label, o.rgba, fs));
            }
        }
        archive = packArchive(m, images, o.base ? &base : nullptr);
    } catch (const Refused& r) {
        return refuse(err, r.text, kStatusMalformed);
    } catch (const PackError& e) {
        return refuse(err, std::string(e.what()), kStatusMalformed);
    } catch (const std::bad_alloc&) {
        return refuse(err, "memory ran out", kStatusMalformed);
    }

    const std::unique_ptr<OutputFile> out = fs.create(output);
    if (out == nullptr || !out->write(archive.data(), archive.size()) || !out->close()) {
        return refuse(err,
                      output + ": could not be written (a missing directory, a full disk, or "
                               "something other than a regular file at that path); nothing "
                               "was put in its place",
                      kStatusNotWritten);
    }
    return kStatusOk;
}

} // namespace

std::string defaultPackOutput(const std::string& dir) {
    std::string d = nativeSeparators(dir);
    while (d.size() > 1 && (d.back() == '/' || d.back() == kDirSeparator)) {
        d.pop_back();
    }
    return d + ".arc";
}

int packDirectory(const PackOptions& options, std::ostream& err, FileSystem& fs) {
    try {
        return pack(options, err, fs);
    } catch (const std::bad_alloc&) {
        return refuse(err, "memory ran out", kStatusMalformed);
    }
}

} // namespace s2b
