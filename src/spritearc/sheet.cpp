#include "sheet.hpp"

#include "archive.hpp"
#include "command_status.hpp"
#include "decode.hpp"
#include "entry_image.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "memory_budget.hpp"
#include "naming.hpp"
#include "ordered_pool.hpp"
#include "png.hpp"
#include "rgba.hpp"
#include "sheet_layout.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "unpack.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#ifndef SPRITE2BMP_VERSION
#define SPRITE2BMP_VERSION "unknown"
#endif

namespace s2b {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPageSuffix = ".png";
constexpr const char* kMapSuffix = ".json";

// A selected entry and where it goes.
struct Frame {
    const EntryRecord* entry = nullptr;
    std::string name;
    SheetPlace place;
};

std::string stemOf(const std::string& output) {
    const size_t n = std::string(kPageSuffix).size();
    if (output.size() > n) {
        std::string end = output.substr(output.size() - n);
        std::transform(end.begin(), end.end(), end.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (end == kPageSuffix) {
            return output.substr(0, output.size() - n);
        }
    }
    return output;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of(kDirSeparator == '/' ? "/" : "/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Json size(uint32_t w, uint32_t h) {
    return {{"w", w}, {"h", h}};
}

Json rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

Json frameJson(const Frame& f, bool named) {
    const uint32_t w = static_cast<uint32_t>(f.entry->head.width);
    const uint32_t h = static_cast<uint32_t>(f.entry->head.height);
    Json j;
    if (named) {
        j["filename"] = f.name;
    }
    j["frame"] = rect(f.place.x, f.place.y, w, h);
    j["rotated"] = false;
    j["trimmed"] = false;
    j["spriteSourceSize"] = rect(0, 0, w, h);
    j["sourceSize"] = size(w, h);
    j["index"] = f.entry->index;
    j["palette"] = f.entry->pal;
    return j;
}

Json leftOutJson(const Frame& f, const char* reason) {
    Json j;
    j["filename"] = f.name;
    j["index"] = f.entry->index;
    j["palette"] = f.entry->pal;
    j["sourceSize"] = size(static_cast<uint32_t>(f.entry->head.width),
                           static_cast<uint32_t>(f.entry->head.height));
    j["reason"] = reason;
    return j;
}

// The map of one page; output is the sheet's path as text.
std::string mapText(const std::vector<const Frame*>& frames, const SheetPage& page,
                    const std::string& output, size_t number, size_t pages, bool array,
                    const Json* leftOut) {
    Json j;
    Json all = array ? Json::array() : Json::object();
    for (const Frame* f : frames) {
        if (array) {
            all.push_back(frameJson(*f, true));
        } else {
            // The names differ (they are unpack's file names), so each is
            // appended without the search for an equal key that operator[]
            // makes, which would take time growing with the square of the
            // frames.
            Json::object_t& byName = all.get_ref<Json::object_t&>();
            static_cast<Json::object_t::Container&>(byName).emplace_back(f->name,
                                                                         frameJson(*f, false));
        }
    }
    j["frames"] = std::move(all);
    Json meta;
    meta["app"] = "spritearc";
    meta["version"] = SPRITE2BMP_VERSION;
    // The names of a sheet's files share its stem: all are UTF-8, or all
    // one code point a byte, as image_latin1 says.
    const std::string image = fileName(sheetFiles(output, number, pages).page);
    putPath(meta, "image", image);
    const bool latin1 = !isUtf8(image);
    meta["format"] = "RGBA8888";
    meta["size"] = size(page.width, page.height);
    meta["scale"] = "1";
    if (pages > 1) {
        Json related = Json::array();
        for (size_t k = 0; k < pages; ++k) {
            if (k != number) {
                const std::string name = fileName(sheetFiles(output, k, pages).map);
                related.push_back(latin1 ? latin1ToUtf8(name) : name);
            }
        }
        meta["related_multi_packs"] = std::move(related);
    }
    j["meta"] = std::move(meta);
    if (leftOut != nullptr) {
        j["left_out"] = *leftOut;
    }
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The page's pixels: each of its frames' RGBA image at its place.
std::vector<uint8_t> pagePixels(const ArchiveView& img, const ArchiveHead& head,
                                const std::vector<const Frame*>& frames, const SheetPage& page) {
    const size_t stride = size_t{page.width} * 4;
    std::vector<uint8_t> pixels(stride * page.height);
    const uint8_t transparentIndex = kDefaultTransparentIndex;
    EntryRecord e;
    DecodeScratch scratch;
    EntryImages images;
    for (const Frame* f : frames) {
        readEntry(img, head, f->entry->namePos, f->entry->index, RecordUse{}, e);
        EntryImageSink sink(images);
        decodeEntry(img, e, transparentIndex, scratch, sink);
        putRgba(images, pngPalette(*e.palette),
                pixels.data() + f->place.y * stride + f->place.x * 4, stride);
    }
    return pixels;
}

// Every page drawn and encoded, the pages side by side on the workers of a
// pool.
std::vector<PngFile> encodePages(const ArchiveView& img,
                                 const std::vector<std::vector<const Frame*>>& byPage,
                                 const std::vector<SheetPage>& pages, int level) {
    const ArchiveHead head = readArchiveHead(img);
    // As many pages at once as there are cores, and as fit in the memory
    // images may take: a page's pixels and its PNG file, about as large.
    uint64_t largest = 0;
    for (const SheetPage& p : pages) {
        largest = std::max(largest, uint64_t{p.width} * p.height * 4 * 2);
    }
    const size_t fit =
        static_cast<size_t>(std::max<uint64_t>(1, imageBudget() / std::max<uint64_t>(1, largest)));
    const size_t workers = std::min({static_cast<size_t>(availableCores()), pages.size(), fit});
    OrderedPool<size_t, PngFile> pool(
        static_cast<int>(workers), PoolBudget{}, [&](size_t& k, size_t, size_t, PngFile& encoded) {
            try {
                encoded = encodeRgbaPng(pages[k].width, pages[k].height,
                                        pagePixels(img, head, byPage[k], pages[k]), level);
            } catch (const std::bad_alloc&) {
                encoded.error = "memory ran out while it was drawn";
            }
        });
    for (size_t k = 0; k < pages.size(); ++k) {
        pool.submit(k, 0, 1);
    }
    pool.close();
    std::vector<PngFile> encoded;
    encoded.reserve(pages.size());
    while (pool.take(encoded, SIZE_MAX)) {
    }
    return encoded;
}

struct Sheet {
    const SheetOptions& options;
    std::ostream& err;
    FileSystem& fs;
    std::string output;
    bool failed = false;

    bool refused = false; // the unpack in the sheet's directory names one of its files
    // The files of an unpack in the sheet's directory, read before the run
    // writes there.
    std::map<std::string, std::string> unpacked{};

    void say(const std::string& text) { sayTo(err, text); }

    // The sheet's directory, and its files' names in it.
    std::string directory() const {
        const size_t slash = output.find_last_of(kDirSeparator);
        return slash == std::string::npos ? "."
               : slash == 0               ? output.substr(0, 1)
                                          : output.substr(0, slash);
    }

    // Whether no page or map of `pages` is a file of an unpack there.
    bool clearOfUnpackThere(size_t pages) {
        std::vector<std::string> names;
        for (size_t k = 0; k < pages; ++k) {
            const SheetFiles files = sheetFiles(output, k, pages);
            names.push_back(lastPathPart(files.page));
            names.push_back(lastPathPart(files.map));
        }
        return clearOfUnpack(unpacked, directory(), names, err);
    }

    // Writes a file whole, or says why not.
    bool write(const std::string& path, const uint8_t* data, size_t size) {
        errno = 0;
        if (writeFile(fs, path, data, size)) {
            return true;
        }
        const std::string reason = errno != 0 ? std::generic_category().message(errno) : "";
        say(path + ": cannot be written" + (reason.empty() ? "" : ": " + reason));
        failed = true;
        return false;
    }

    // Lays out, draws and writes the frames; returns whether there was
    // anything to draw.
    bool make(const ArchiveView& img, std::vector<Frame>& frames) {
        std::vector<SheetSize> sizes;
        for (const Frame& f : frames) {
            sizes.push_back({static_cast<uint32_t>(f.entry->head.width),
                             static_cast<uint32_t>(f.entry->head.height)});
        }
        const SheetLayout layout = layoutSheet(sizes, options.maxSize, options.padding);
        Json leftOut = Json::array();
        std::vector<std::vector<const Frame*>> byPage(layout.pages.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame& f = frames[i];
            f.place = layout.places[i];
            if (f.place.page != kNoPage) {
                byPage[static_cast<size_t>(f.place.page)].push_back(&f);
            } else if (sizes[i].width == 0 || sizes[i].height == 0) {
                leftOut.push_back(leftOutJson(f, "no pixels"));
            } else {
                leftOut.push_back(leftOutJson(f, "larger than a page"));
                say(entryLabel(*f.entry) + ": its " + std::to_string(sizes[i].width) + " x " +
                    std::to_string(sizes[i].height) + " pixels do not fit a " +
                    std::to_string(options.maxSize) + " x " + std::to_string(options.maxSize) +
                    " page (--max-size); it is left out of the sheet");
                failed = true;
            }
        }
        if (layout.pages.empty()) {
            return false;
        }
        const size_t pages = layout.pages.size();
        if (!clearOfUnpackThere(pages)) {
            refused = true;
            return true;
        }
        const std::vector<PngFile> encoded = encodePages(img, byPage, layout.pages, options.level);
        for (size_t k = 0; k < pages; ++k) {
            const SheetFiles files = sheetFiles(output, k, pages);
            if (!encoded[k].ok()) {
                say(files.page + ": " + encoded[k].error + "; the page is skipped");
                failed = true;
                continue;
            }
            if (!write(files.page, encoded[k].bytes.data(), encoded[k].bytes.size())) {
                continue;
            }
            const std::string map = mapText(byPage[k], layout.pages[k], fs.nameText(output), k,
                                            pages, options.frameArray, k == 0 ? &leftOut : nullptr);
            write(files.map, reinterpret_cast<const uint8_t*>(map.data()), map.size());
        }
        return true;
    }
};

} // namespace

SheetFiles sheetFiles(const std::string& output, size_t page, size_t pages) {
    std::string stem = stemOf(output);
    if (pages > 1) {
        stem += "-" + std::to_string(page);
    }
    return {stem + kPageSuffix, stem + kMapSuffix};
}

Status sheetArchive(const SheetOptions& options, std::ostream& err, FileSystem& fs) {
    Inspection r;
    LoadedArchive loaded;
    if (!loadForWriting(options.archive, err, fs, r, loaded)) {
        return r.status();
    }
    inspectImage(loaded.img, r);

    const std::vector<std::string> stems = fileStems(r);
    std::vector<Frame> frames;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        if (options.selection.selects(r.entries[i])) {
            frames.push_back({&r.entries[i], stems[i], {}});
        }
    }
    if (options.selection.narrows() && frames.empty() && r.status() == Status::Complete) {
        sayTo(err, noMatchText(options.archive));
        return Status::NoMatch;
    }
    Sheet sheet{
        options, err, fs,
        nativeSeparators(options.output.value_or(defaultOutputDir(options.archive) + kPageSuffix))};
    // The sheet's directory, with its parents, as unpack makes its own;
    // checked before anything is drawn.
    sheet.unpacked = unpackedFiles(fs, sheet.directory());
    if (!makeOutputDirectory(fs, sheet.directory(),
                             lastPathPart(sheetFiles(sheet.output, 0, 1).page), err)) {
        return Status::NotWritten;
    }
    bool drawn = false;
    try {
        drawn = sheet.make(loaded.img, frames);
    } catch (const std::bad_alloc&) {
        sheet.say("memory ran out; the sheet is not complete");
        return Status::Malformed;
    }
    if (sheet.refused) {
        return Status::NothingDone;
    }
    if (r.status() != Status::Complete) {
        sheet.say(options.archive + ": " + errorText(r));
        return r.status();
    }
    if (!drawn) {
        sheet.say(options.archive + ": no selected entry has pixels; no sheet is written");
        return sheet.failed ? Status::NotWritten : Status::NothingDone;
    }
    return sheet.failed ? Status::NotWritten : Status::Complete;
}

} // namespace s2b
