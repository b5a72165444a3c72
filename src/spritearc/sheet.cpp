#include "sheet.hpp"

#include "archive.hpp"
#include "command_status.hpp"
#include "decode.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "naming.hpp"
#include "png.hpp"
#include "sheet_draw.hpp"
#include "sheet_layout.hpp"
#include "sheet_maps.hpp"
#include "task_threads.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <system_error>

#ifndef SPRITE2BMP_VERSION
#define SPRITE2BMP_VERSION "unknown"
#endif

namespace s2b {

namespace {

constexpr const char* kPageSuffix = ".png";
constexpr const char* kMapSuffix = ".json";
constexpr const char* kCsvSuffix = ".csv";
constexpr const char* kAsepriteSuffix = ".aseprite.json";
constexpr const char* kGodotSuffix = ".tres";
constexpr const char* kTiledSuffix = ".tsx";

// A selected entry, the box of its image that the frame holds, and where
// the frame goes.
struct Frame {
    const EntryRecord* entry = nullptr;
    std::string name;
    PixelBox box;
    // Filled in by Sheet::make after layout; its page is kNoPage for an entry that got no place.
    SheetPlace place;
};

// The ending is matched in any case, so "Out.PNG" gives "Out" and the page is then written as
// "Out.png". A path that is just ".png" is kept whole, since removing the ending would leave no
// name.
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
    // A backslash separates directories only where the platform's separator is not a slash;
    // elsewhere it is an ordinary character in a name.
    const size_t slash = path.find_last_of(kDirSeparator == '/' ? "/" : "/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t widthOf(const EntryRecord& e) {
    return static_cast<uint32_t>(e.head.width);
}
uint32_t heightOf(const EntryRecord& e) {
    return static_cast<uint32_t>(e.head.height);
}

// Decodes entries, one at a time, into a sink.
class EntryReader {
  public:
    EntryReader(const ArchiveView& img, const ArchiveHead& head) : img_(img), head_(head) {}

    void decode(const EntryRecord& entry, RowSink& sink) {
        readEntry(img_, head_, entry.namePos, entry.index, RecordUse{}, e_);
        decodeEntry(img_, e_, kDefaultTransparentIndex, scratch_, sink);
    }

  private:
    const ArchiveView& img_;
    const ArchiveHead& head_;
    EntryRecord e_;
    DecodeScratch scratch_;
};

// Runs work(reader, i) for i in [0, count) on the runner's tasks, each task
// with a reader of its own taking every shares-th item, so that a task's
// buffers serve many entries.
void shareOut(const ArchiveView& img, const ArchiveHead& head, size_t count, size_t shares,
              const TaskRunner& runner, const std::function<void(EntryReader&, size_t)>& work) {
    shares = std::max<size_t>(1, std::min(shares, count));
    runner(shares, [&](size_t share) {
        EntryReader reader(img, head);
        for (size_t i = share; i < count; i += shares) {
            work(reader, i);
        }
    });
}

// The most page rows of a bitmap frame one task draws: a tall frame is
// drawn by several side by side, as a bitmap's rows are read where they
// lie. An RLE frame is decoded from its bottom, and a turned frame takes
// every row of its entry for each of its page rows: one task draws each.
constexpr uint32_t kRowsOfAPart = 16;

// A page drawn a band of rows at a time, as the PNG writer asks for them:
// only the band is held, laid out as the file's image data (each row after
// its filter byte), each frame that reaches it drawn into it from its
// entry's rows (decoded again for each band it reaches).
class PageBands {
  public:
    PageBands(const ArchiveView& img, const ArchiveHead& head,
              const std::vector<const Frame*>& frames, const SheetPage& page,
              const SheetOptions& options, const TaskRunner& runner, size_t shares)
        : img_(img), head_(head), frames_(frames), stride_(size_t{page.width} * 4 + 1),
          options_(options), runner_(runner), shares_(shares) {}

    // The image data of rows [first, end), drawn.
    const uint8_t* window(uint32_t first, uint32_t end) {
        top_ = first;
        const size_t bytes = stride_ * (end - first);
        if (bytes > band_.capacity()) {
            std::vector<uint8_t>().swap(band_); // never two bands at once
        }
        band_.assign(bytes, 0);
        std::vector<Part> parts;
        for (const Frame* f : frames_) {
            const FrameLook look = lookOf(*f);
            const uint32_t y = f->place.y;
            const uint32_t from = std::max(first, y);
            const uint32_t to = std::min(end, y + pageRowsOf(f->box, look));
            const bool inParts = f->entry->kind == EntryKind::Bitmap && !f->place.rotated;
            const uint32_t step = inParts ? kRowsOfAPart : std::max(1u, to - from);
            // An RLE frame that goes on below the band keeps rows for the
            // next bands (its part is one task's).
            const bool goesOn = y + pageRowsOf(f->box, look) > end;
            const bool rle = f->entry->kind == EntryKind::Rle && !f->place.rotated;
            ResumeRows* resume = rle && goesOn && from < to ? &resumes_[f] : nullptr;
            for (uint32_t a = from; a < to; a += step) {
                parts.push_back({f, a, std::min(to, a + step), resume});
            }
            if (!goesOn) {
                resumes_.erase(f);
            }
        }
        shareOut(img_, head_, parts.size(), shares_, runner_, [&](EntryReader& reader, size_t i) {
            const Part& p = parts[i];
            // Each row's pixels after its filter byte (0, None).
            FrameSink sink(p.frame->box, lookOf(*p.frame),
                           {band_.data() + 1, stride_, top_, p.first, p.end, p.frame->place.x,
                            p.frame->place.y, p.resume});
            reader.decode(*p.frame->entry, sink);
        });
        return band_.data();
    }

  private:
    // The page rows [first, end) of a frame, drawn by one task.
    struct Part {
        const Frame* frame;
        uint32_t first;
        uint32_t end;
        ResumeRows* resume;
    };

    FrameLook lookOf(const Frame& f) const {
        return {options_.scale, options_.extrude, f.place.rotated};
    }

    const ArchiveView& img_;
    const ArchiveHead& head_;
    const std::vector<const Frame*>& frames_;
    size_t stride_;
    const SheetOptions& options_;
    const TaskRunner& runner_;
    size_t shares_;
    uint32_t top_ = 0;
    std::vector<uint8_t> band_;
    std::map<const Frame*, ResumeRows> resumes_;
};

MapLeftOut leftOutOf(const Frame& f, const char* reason) {
    return {f.name, f.entry->index, f.entry->pal, widthOf(*f.entry), heightOf(*f.entry), reason};
}

MapFrame mapFrameOf(const Frame& f, const SheetOptions& options) {
    const uint32_t s = options.scale;
    MapFrame m;
    m.name = f.name;
    m.index = f.entry->index;
    m.palette = f.entry->pal;
    m.page = static_cast<size_t>(f.place.page);
    m.x = f.place.x + options.extrude;
    m.y = f.place.y + options.extrude;
    m.width = f.box.width * s;
    m.height = f.box.height * s;
    m.rotated = f.place.rotated;
    m.bitmap = f.entry->kind == EntryKind::Bitmap;
    m.trimmed = f.box.width != widthOf(*f.entry) || f.box.height != heightOf(*f.entry);
    m.sourceX = f.box.x * s;
    m.sourceY = f.box.y * s;
    m.sourceWidth = widthOf(*f.entry) * s;
    m.sourceHeight = heightOf(*f.entry) * s;
    return m;
}

struct Sheet {
    const SheetOptions& options;
    std::ostream& err;
    FileSystem& fs;
    std::string output;
    // Every core draws and encodes: a task's share of the entries, and a
    // page's pieces deflated side by side (by default two for each core, so
    // that a core done with its first takes another while the slowest end).
    TaskRunner tasks = taskThreads(availableCores());
    size_t shares = 4 * static_cast<size_t>(availableCores());
    size_t piecesAtOnce = options.piecesAtOnce != 0 ? options.piecesAtOnce
                                                    : 2 * static_cast<size_t>(availableCores());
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

    // The paths of every file the sheet of `pages` pages writes, in the
    // order they are written (the pages, each page's maps, the maps of all
    // pages).
    std::vector<std::string> filePaths(size_t pages) const {
        std::vector<std::string> paths;
        for (size_t k = 0; k < pages; ++k) {
            paths.push_back(sheetFiles(output, k, pages).page);
        }
        const std::string stem = stemOf(output);
        for (size_t k = 0; k < pages; ++k) {
            const SheetFiles files = sheetFiles(output, k, pages);
            if ((options.formats & kSheetJson) != 0) {
                paths.push_back(files.map);
            }
            if ((options.formats & kSheetAseprite) != 0) {
                paths.push_back(stemOf(files.page) + kAsepriteSuffix);
            }
        }
        if ((options.formats & kSheetJson) != 0 && pages > 1) {
            paths.push_back(stem + kMapSuffix);
        }
        for (const auto& [format, suffix] :
             {std::pair<unsigned, const char*>{kSheetCsv, kCsvSuffix},
              {kSheetGodot, kGodotSuffix},
              {kSheetTiled, kTiledSuffix}}) {
            if ((options.formats & format) != 0) {
                paths.push_back(stem + suffix);
            }
        }
        return paths;
    }

    // Whether no file of the sheet of `pages` pages is a file of an unpack
    // there.
    bool clearOfUnpackThere(size_t pages) {
        std::vector<std::string> names;
        for (const std::string& path : filePaths(pages)) {
            names.push_back(lastPathPart(path));
        }
        return clearOfUnpack(unpacked, directory(), names, err);
    }

    // A new file for path, placed when it is closed; errno says why there
    // is none.
    std::unique_ptr<OutputFile> create(const std::string& path) {
        errno = 0;
        return fs.createWhole(path);
    }

    // Says why the file at path is not written: the file's own reason, or
    // the system's last.
    bool cannotWrite(const std::string& path, const std::error_code& error) {
        const std::string reason = error        ? error.message()
                                   : errno != 0 ? std::generic_category().message(errno)
                                                : "";
        say(path + ": cannot be written" + (reason.empty() ? "" : ": " + reason));
        failed = true;
        return false;
    }

    // Writes a file as make hands it over, or says why not.
    bool writeAsMade(const std::string& path, const std::function<bool(const TextSink&)>& make) {
        const std::unique_ptr<OutputFile> file = create(path);
        if (file == nullptr) {
            return cannotWrite(path, {});
        }
        const bool made = make([&](std::string_view text) {
            return file->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        });
        return (made && file->close()) || cannotWrite(path, file->error());
    }
    bool write(const std::string& path, const std::string& text) {
        return writeAsMade(path, [&](const TextSink& sink) { return sink(text); });
    }

    // Each frame's box: the whole image, or with trim the part that is not
    // transparent (empty when it all is).
    void measure(const ArchiveView& img, const ArchiveHead& head, std::vector<Frame>& frames) {
        shareOut(img, head, frames.size(), shares, tasks, [&](EntryReader& reader, size_t i) {
            Frame& f = frames[i];
            f.box = {0, 0, widthOf(*f.entry), heightOf(*f.entry)};
            if (options.trim && !f.box.empty()) {
                OpaqueBoxSink sink;
                reader.decode(*f.entry, sink);
                f.box = sink.box();
            }
        });
    }

    // Lays out, draws and writes the frames; returns whether there was
    // anything to draw.
    bool make(const ArchiveView& img, std::vector<Frame>& frames) {
        if (frames.empty()) {
            return false;
        }
        // An archive whose palette block breaks has no entry to decode.
        const ArchiveHead head = readArchiveHead(img);
        measure(img, head, frames);
        const SheetRules rules{options.maxSize, options.padding, options.powerOfTwo, options.square,
                               options.rotate};
        const FrameLook look{options.scale, options.extrude, false};
        std::vector<SheetSize> sizes;
        for (const Frame& f : frames) {
            sizes.push_back(f.box.empty() ? SheetSize{}
                                          : SheetSize{drawnSide(f.box.width, look),
                                                      drawnSide(f.box.height, look)});
        }
        const SheetLayout layout = layoutSheet(sizes, rules);
        SheetMaps maps;
        maps.scale = options.scale;
        maps.version = SPRITE2BMP_VERSION;
        std::vector<std::vector<const Frame*>> byPage(layout.pages.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame& f = frames[i];
            f.place = layout.places[i];
            if (f.place.page != kNoPage) {
                byPage[static_cast<size_t>(f.place.page)].push_back(&f);
            } else if (widthOf(*f.entry) == 0 || heightOf(*f.entry) == 0) {
                maps.leftOut.push_back(leftOutOf(f, "no pixels"));
            } else if (f.box.empty()) {
                maps.leftOut.push_back(leftOutOf(f, "fully transparent"));
            } else {
                maps.leftOut.push_back(leftOutOf(f, "larger than a page"));
                const uint32_t side = usableSide(rules);
                say(entryLabel(*f.entry) + ": its " + std::to_string(sizes[i].width) + " x " +
                    std::to_string(sizes[i].height) + " pixels do not fit a " +
                    std::to_string(side) + " x " + std::to_string(side) +
                    " page (--max-size); it is left out of the sheet");
                failed = true;
            }
        }
        if (layout.pages.empty()) {
            return false;
        }
        const size_t pages = layout.pages.size();
        for (size_t k = 0; k < pages; ++k) {
            for (const Frame* f : byPage[k]) {
                maps.frames.push_back(mapFrameOf(*f, options));
            }
            // The names as the maps give them: of the sheet's path as text.
            const SheetFiles files = sheetFiles(fs.nameText(output), k, pages);
            maps.pages.push_back({fileName(files.page), fileName(files.map), layout.pages[k].width,
                                  layout.pages[k].height, ""});
        }
        if (!clearOfUnpackThere(pages)) {
            refused = true;
            return true;
        }
        writeAll(maps, img, head, byPage, layout.pages);
        return true;
    }

    // Draws page k and writes it as it is encoded, a band at a time;
    // returns whether it is written whole, with the hash of its file.
    bool writePage(const ArchiveView& img, const ArchiveHead& head,
                   const std::vector<const Frame*>& frames, const SheetPage& page,
                   const std::string& path, std::string& hash) {
        try {
            const std::unique_ptr<OutputFile> file = create(path);
            if (file == nullptr) {
                return cannotWrite(path, {});
            }
            PageBands bands(img, head, frames, page, options, tasks, shares);
            const PngRowWindows windows{
                [&](uint32_t first, uint32_t end) { return bands.window(first, end); },
                piecesAtOnce};
            ContentHash h;
            const PngWritten w =
                writeRgbaPngWindows(page.width, page.height, windows, options.level, tasks,
                                    [&](const uint8_t* data, size_t size) {
                                        h.add(data, size);
                                        return file->write(data, size);
                                    });
            if (w.sinkFailed || (w.ok() && !file->close())) {
                return cannotWrite(path, file->error());
            }
            if (!w.ok()) {
                say(path + ": " + w.error + "; the page is skipped");
                failed = true;
                return false;
            }
            hash = h.text();
            return true;
        } catch (const std::bad_alloc&) {
            say(path + ": memory ran out while it was drawn; the page is skipped");
            failed = true;
            return false;
        }
    }

    // The pages first, each drawn, encoded and written in turn, then the map
    // of each page written, then the maps of all pages when every page is.
    void writeAll(SheetMaps& maps, const ArchiveView& img, const ArchiveHead& head,
                  const std::vector<std::vector<const Frame*>>& byPage,
                  const std::vector<SheetPage>& layoutPages) {
        const size_t pages = maps.pages.size();
        std::vector<bool> written(pages, false);
        for (size_t k = 0; k < pages; ++k) {
            const SheetFiles files = sheetFiles(output, k, pages);
            written[k] = writePage(img, head, byPage[k], layoutPages[k], files.page,
                                   maps.pages[k].imageHash);
        }
        for (size_t k = 0; k < pages; ++k) {
            if (!written[k]) {
                continue;
            }
            const SheetFiles files = sheetFiles(output, k, pages);
            if ((options.formats & kSheetJson) != 0) {
                writeAsMade(files.map, [&](const TextSink& sink) {
                    return textureMap(maps, k, options.frameArray, tasks, sink);
                });
            }
            if ((options.formats & kSheetAseprite) != 0) {
                write(stemOf(files.page) + kAsepriteSuffix, asepriteMap(maps, k));
            }
        }
        if (std::find(written.begin(), written.end(), false) != written.end()) {
            return;
        }
        const std::string stem = stemOf(output);
        if ((options.formats & kSheetJson) != 0 && pages > 1) {
            writeAsMade(stem + kMapSuffix,
                        [&](const TextSink& sink) { return multiAtlas(maps, tasks, sink); });
        }
        if ((options.formats & kSheetCsv) != 0) {
            write(stem + kCsvSuffix, csvMap(maps));
        }
        if ((options.formats & kSheetGodot) != 0) {
            write(stem + kGodotSuffix, godotSpriteFrames(maps));
        }
        if ((options.formats & kSheetTiled) != 0) {
            write(stem + kTiledSuffix, tiledTileset(maps, fileName(stemOf(fs.nameText(output)))));
        }
    }
};

} // namespace

// Pages are numbered only when there are several: "out.png" gives out.png and out.json for one
// page, and out-0.png, out-0.json, out-1.png and so on for more. Callers must pass the same page
// count throughout, or the names inside the maps would not match the files.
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
            frames.push_back({&r.entries[i], stems[i], {}, {}});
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
