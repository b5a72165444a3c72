#include "unpack.hpp"

#include "archive.hpp"
#include "archive_manifest.hpp"
#include "command_status.hpp"
#include "decode.hpp"
#include "entry_image.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "manifest.hpp"
#include "memory_budget.hpp"
#include "naming.hpp"
#include "ordered_pool.hpp"
#include "pack.hpp"
#include "palettes.hpp"
#include "png.hpp"
#include "progress.hpp"
#include "rgba.hpp"
#include "safe_names.hpp"
#include "task_threads.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace s2b {

namespace {

using Clock = std::chrono::steady_clock;

// The files -------------------------------------------------------------------

EntryFiles entryFiles(const EntryRecord& e, const std::string& stem, bool rgba, bool selected) {
    EntryFiles f;
    if (!selected) {
        f.leftOut = true;
        return f;
    }
    f.picture = stem + kPictureSuffix;
    if (e.kind == EntryKind::Rle) {
        f.mask = stem + kMaskSuffix;
        if (rgba) {
            f.rgba = stem + kRgbaSuffix;
        }
    }
    return f;
}

// The manifest of what the walk r found, but its entries (see
// manifestEntryOf).
Manifest unpackManifest(const ArchiveView& img, const Inspection& r,
                        const EntrySelection& selection) {
    Manifest m = archiveManifest(img, r.entries, r.headRead);
    m.archive = r.pathText;
    if (selection.narrows()) {
        ManifestSelection& s = m.selection.emplace();
        s.select = selection.patterns;
        if (selection.kind) {
            s.kind = *selection.kind == EntryKind::Rle ? "rle" : "bitmap";
        }
        for (const IndexRange& range : selection.ranges) {
            s.index.push_back(indexRangeText(range));
        }
    }
    if (r.error || r.outOfMemory) {
        ManifestError e;
        if (r.errorEntry >= 0) {
            e.entry = r.errorEntry;
        }
        e.position = r.error ? r.error->pos : 0;
        e.reason = r.error ? describe(*r.error) : std::string("memory ran out");
        m.error = e;
    }
    return m;
}

// Encoding --------------------------------------------------------------------

// One PNG file to encode from an entry's images.
enum class FileKind { Picture, Mask, Rgba };

struct Images {
    EntryImages planes;
    PngPalette palette{};
};

struct Task {
    std::shared_ptr<const Images> images; // null when error is set
    FileKind kind = FileKind::Picture;
    std::string path;                   // inside the output directory
    const EntryRecord* entry = nullptr; // for messages
    std::string error;                  // an entry whose images could not be made
    bool endsEntry = false;             // the entry's last file
};

// Tasks encoded and written together: the files of small entries, or one
// file of a large one. The batches of a run are numbered in entry order.
struct Batch {
    size_t slot = 0;
    std::vector<Task> tasks;
};

struct EncodedFile {
    std::string path;
    std::vector<uint8_t> bytes; // empty when error is set
    const EntryRecord* entry = nullptr;
    std::string error;
    bool endsEntry = false;
    // Once stored: what to say of it (empty when it was written), and the
    // bytes written.
    std::string message;
    uint64_t written = 0;
};

// Stores an encoded file in the output directory (see storeFile below);
// bytes is freed.
using StoreFile = std::function<void(EncodedFile&)>;

// The RGBA rows of the images, each made from the picture and mask as the
// encoder asks for it: a large RGBA image is never held whole.
PngRowSource rgbaRows(const EntryImages& im, const PngPalette& palette) {
    return [&im, &palette](uint32_t y, uint8_t* out) {
        const size_t at = size_t{im.width} * y;
        putRgbaRow(im.picture.data() + at, im.mask.empty() ? nullptr : im.mask.data() + at,
                   im.width, palette, out);
    };
}

// A large image's pieces are deflated on the runner's threads.
EncodedFile encodeTask(Task& task, int level, const TaskRunner& runner) {
    EncodedFile out;
    out.path = std::move(task.path);
    out.entry = task.entry;
    out.error = std::move(task.error);
    out.endsEntry = task.endsEntry;
    if (!out.error.empty()) {
        return out;
    }
    try {
        const EntryImages& im = task.images->planes;
        PngFile png;
        switch (task.kind) {
        case FileKind::Picture:
            png = encodeIndexedPng(im.width, im.height, im.picture, task.images->palette, level,
                                   runner);
            break;
        case FileKind::Mask:
            png = encodeGreyPng(im.width, im.height, im.mask, level, runner);
            break;
        case FileKind::Rgba:
            png = encodeRgbaPngRows(im.width, im.height, rgbaRows(im, task.images->palette), level,
                                    runner);
            break;
        }
        if (png.ok()) {
            out.bytes = std::move(png.bytes);
        } else {
            out.error = out.path + ": " + png.error + "; the file is skipped";
        }
    } catch (const std::bad_alloc&) {
        out.error = out.path + ": memory ran out while it was encoded; the file is skipped";
    }
    return out;
}

// Entries whose images take less than this share batches; a larger entry
// has a batch for each of its files, so that its files are encoded side by
// side.
constexpr uint64_t kLargeImageBytes = uint64_t{1} << 20;

// A batch of small entries holds about this much of images: enough that
// handing it over costs little beside its encoding, few enough that the
// batches out at once hold little.
constexpr uint64_t kBatchImageBytes = uint64_t{256} << 10;

// The encoding threads of a run, in an ordered-commit pool: the decoding
// thread submits batches, the workers encode and store them, the reporting
// thread takes them back in order. At most `limit` units are out (submitted
// and not yet reported), a unit being a batch of small entries or a large
// entry with all its batches: each unit's last batch holds its one pool
// entry.
using EncodePool = OrderedPool<Batch, std::vector<EncodedFile>>;

// What large entries out at once may hold of images: more than one of
// them (and they are encoded side by side) while they take less, else one at
// a time, so that the run's memory stays near that of its largest entry.
// Each large entry's last batch holds its bytes.
constexpr uint64_t kLargeHeldBytes = uint64_t{256} << 20;

// Images of small entries that their workers are done with, for the
// decoding thread to decode into again rather than allocate anew.
class SpareImages {
  public:
    std::shared_ptr<Images> take() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            if (!spare_.empty()) {
                std::shared_ptr<Images> im = std::move(spare_.back());
                spare_.pop_back();
                return im;
            }
        }
        return std::make_shared<Images>();
    }

    void giveBack(std::vector<std::shared_ptr<Images>>& images) {
        const std::lock_guard<std::mutex> lock(m_);
        for (std::shared_ptr<Images>& im : images) {
            spare_.push_back(std::move(im));
        }
    }

  private:
    std::mutex m_;
    std::vector<std::shared_ptr<Images>> spare_;
};

// A worker: the batch's files encoded and stored.
void encodeBatch(Batch& batch, int level, const TaskRunner& pieces, const StoreFile& store,
                 SpareImages& spares, std::vector<EncodedFile>& files) {
    files.reserve(batch.tasks.size());
    std::vector<std::shared_ptr<Images>> spare;
    for (Task& t : batch.tasks) {
        files.push_back(encodeTask(t, level, pieces));
        store(files.back());
        // The images of a small entry, which has all its tasks in one
        // batch, go back to the decoding thread once its last task is
        // done; those of a large one are freed.
        std::shared_ptr<const Images> images = std::move(t.images);
        if (images != nullptr && images.use_count() == 1 &&
            imageBytes(images->planes.kind, images->planes.width, images->planes.height) <
                kLargeImageBytes) {
            spare.push_back(std::const_pointer_cast<Images>(std::move(images)));
        }
    }
    spares.giveBack(spare);
}

// The run ---------------------------------------------------------------------

} // namespace

void makeDirectories(FileSystem& fs, const std::string& dir) {
    for (size_t at = dir.find(kDirSeparator, 1); at != std::string::npos;
         at = dir.find(kDirSeparator, at + 1)) {
        fs.makeDirectory(dir.substr(0, at));
    }
    fs.makeDirectory(dir);
}

std::string lastPathPart(const std::string& path) {
    const size_t at = path.find_last_of(kDirSeparator == '/' ? "/" : "/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

void makeParentDirectories(FileSystem& fs, const std::string& path) {
    const size_t slash = path.find_last_of(kDirSeparator);
    if (slash != std::string::npos && slash > 0) {
        makeDirectories(fs, path.substr(0, slash));
    }
}

namespace {

// The system's reason for the last failed call on this thread, where it
// left one.
std::string lastReason() {
    return errno != 0 ? std::generic_category().message(errno) : std::string();
}

} // namespace

bool makeOutputDirectory(FileSystem& fs, const std::string& dir, const std::string& probe,
                         std::ostream& err) {
    makeDirectories(fs, dir);
    std::error_code what;
    fs.openRead(dir, what);
    if (what != std::errc::is_a_directory) {
        sayTo(err, dir + ": " +
                       (what ? what : std::make_error_code(std::errc::not_a_directory)).message());
        return false;
    }
    // openRead began a new run: the directory is made (found) again.
    fs.makeDirectory(dir);
    errno = 0;
    const std::unique_ptr<OutputFile> f = fs.createWhole(joinPath(dir, probe));
    if (f == nullptr || !f->write(nullptr, 0)) {
        const std::string reason = lastReason();
        sayTo(err,
              joinPath(dir, probe) + ": cannot be written" + (reason.empty() ? "" : ": " + reason));
        return false;
    }
    return true;
}

std::map<std::string, std::string> unpackedFiles(FileSystem& fs, const std::string& dir) {
    std::map<std::string, std::string> named;
    std::vector<uint8_t> text;
    {
        const std::unique_ptr<InputFile> in = fs.openRead(joinPath(dir, kManifestName));
        if (in == nullptr || in->length() > text.max_size()) {
            return named;
        }
        text.resize(static_cast<size_t>(in->length()));
        if (!in->readAll(text.data(), text.size())) {
            return named;
        }
    }
    named[kManifestName] = "the manifest of an unpack";
    Manifest m;
    try {
        m = parseManifest(std::string(text.begin(), text.end()));
    } catch (const BadManifest&) {
        return named;
    }
    for (size_t n = 0; n < m.palettes.size(); ++n) {
        for (const auto& [format, file] : m.palettes[n].files) {
            named.emplace(file, "the " + format + " file of palette " + std::to_string(n));
        }
    }
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const std::string label = entryLabel(m.entries[i], i);
        for (const auto& [file, what] : {std::pair{&m.entries[i].picture, "picture"},
                                         {&m.entries[i].mask, "mask"},
                                         {&m.entries[i].rgba, "rgba image"}}) {
            if (*file) {
                named.emplace(**file, label + "'s " + what);
            }
        }
    }
    return named;
}

bool clearOfUnpack(const std::map<std::string, std::string>& unpacked, const std::string& dir,
                   const std::vector<std::string>& names, std::ostream& err) {
    for (const std::string& name : names) {
        const auto it = unpacked.find(name);
        if (it != unpacked.end()) {
            sayTo(err, joinPath(dir, name) + ": is " + it->second + " in " + dir +
                           ", which this command never replaces; give -o another place");
            return false;
        }
    }
    return true;
}

// Files larger than this are announced to the file system before they are
// written, so that it can set their space aside at once; for a smaller one
// the call would cost more than it saves.
constexpr size_t kReserveAbove = 256 * 1024;

bool writeFile(FileSystem& fs, const std::string& path, const uint8_t* data, size_t size) {
    const std::unique_ptr<OutputFile> f = fs.createWhole(path);
    if (f == nullptr) {
        return false;
    }
    if (size > kReserveAbove) {
        f->reserve(size);
    }
    return f->write(data, size) && f->close();
}

namespace {

// What the manifest takes in memory at once before it goes to its file.
constexpr size_t kManifestPiece = size_t{1} << 20;

// The manifest, written into its file as it is made, a piece at a time,
// and put in place only once it is complete (place()): an output dropped
// before leaves the path as it was.
class ManifestFile {
  public:
    ManifestFile(FileSystem& fs, const std::string& path) : out_(fs.createWhole(path)) {
        buffer_.reserve(kManifestPiece);
    }

    // false once a write failed: the rest need not be made.
    bool add(std::string_view piece) {
        buffer_ += piece;
        if (buffer_.size() >= kManifestPiece) {
            flush();
        }
        return ok_;
    }

    // true when the manifest is in place whole.
    bool place() {
        flush();
        return ok_ && out_->close();
    }

    // Why it is not, where the file layer could tell.
    std::error_code error() const { return out_ != nullptr ? out_->error() : std::error_code(); }

  private:
    void flush() {
        ok_ = ok_ && out_ != nullptr &&
              out_->write(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size());
        buffer_.clear();
    }

    std::unique_ptr<OutputFile> out_;
    std::string buffer_;
    bool ok_ = true;
};

struct Run {
    const UnpackOptions& options;
    std::ostream& err;
    FileSystem& fs;
    std::string dir;
    Progress progress;
    size_t entriesDone = 0;
    uint64_t bytesWritten = 0;
    bool failed = false;
    std::set<const EntryRecord*> unwritten; // entries with a file not written
    // Output paths where one of the run's archives stands, with its path.
    std::map<std::string, std::string> archivesAt;

    std::string pathOf(const std::string& name) const { return joinPath(dir, name); }

    void say(const std::string& text) {
        progress.clear();
        sayTo(err, text);
    }

    // On a worker: writes an encoded file, or notes why it is not written.
    void store(EncodedFile& f) const {
        if (!f.error.empty()) {
            f.message = entryLabel(*f.entry) + ": " + f.error;
            return;
        }
        const std::string name = fs.nativeName(f.path);
        if (name.empty()) {
            f.message = pathOf(f.path) +
                        ": cannot be written: the system's code page has no character for one "
                        "in its name";
        } else if (errno = 0; writeFile(fs, pathOf(name), f.bytes.data(), f.bytes.size())) {
            f.written = f.bytes.size();
        } else {
            f.message = cannotWrite(pathOf(name), lastReason());
        }
        std::vector<uint8_t>().swap(f.bytes);
    }

    // Why the file at path was not written: one of the run's archives
    // stands there, or the system's reason (none where it gave none).
    std::string cannotWrite(const std::string& path, const std::string& reason) const {
        const auto archive = archivesAt.find(path);
        if (archive != archivesAt.end()) {
            return path + ": is the archive " + archive->second +
                   ", which this unpack reads and never replaces";
        }
        return path + ": cannot be written" + (reason.empty() ? "" : ": " + reason);
    }

    // Reports the stored batches, in order.
    void report(const std::vector<std::vector<EncodedFile>>& batches) {
        for (const std::vector<EncodedFile>& batch : batches) {
            for (const EncodedFile& f : batch) {
                if (!f.message.empty()) {
                    say(f.message);
                    failed = true;
                    unwritten.insert(f.entry);
                }
                bytesWritten += f.written;
                entriesDone += f.endsEntry ? 1 : 0;
            }
        }
    }
};

// The tasks of an entry's files.
std::vector<Task> entryTasks(const EntryRecord& e, const EntryFiles& files,
                             std::shared_ptr<const Images> images, const std::string& error) {
    std::vector<Task> tasks;
    auto add = [&](FileKind kind, const std::string& path) {
        if (!path.empty()) {
            tasks.push_back({images, kind, path, &e, error, false});
        }
    };
    add(FileKind::Picture, files.picture);
    if (error.empty()) {
        add(FileKind::Mask, files.mask);
        add(FileKind::Rgba, files.rgba);
    }
    tasks.back().endsEntry = true;
    return tasks;
}

// Decodes every entry of r in order and sends its files out in batches.
void decodeEntries(EncodePool& pool, SpareImages& spares, const ArchiveView& img,
                   const Inspection& r, const std::vector<EntryFiles>& files, uint64_t budget,
                   std::atomic<size_t>& imageless) {
    const ArchiveHead head = readArchiveHead(img);
    // sprite2bmp's picture index of transparent pixels.
    const uint8_t transparentIndex = kDefaultTransparentIndex;
    EntryRecord e;
    DecodeScratch scratch;
    Batch batch;
    uint64_t batchBytes = 0;
    // false once the run stops.
    auto flush = [&] {
        if (!batch.tasks.empty()) {
            if (!pool.waitForRoom(0, 1)) {
                return false;
            }
            pool.submit(std::move(batch), 0, 1);
            batch = Batch();
            batchBytes = 0;
        }
        return true;
    };
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const EntryRecord& found = r.entries[i];
        if (!hasImage(found) || files[i].leftOut) {
            ++imageless;
            continue;
        }
        const uint64_t w = static_cast<uint64_t>(found.head.width);
        const uint64_t h = static_cast<uint64_t>(found.head.height);
        const uint64_t bytes = imageBytes(found.kind, w, h);
        const bool large = bytes >= kLargeImageBytes;
        if (large && (!flush() || !pool.waitForRoom(bytes, 1))) {
            return;
        }
        std::shared_ptr<Images> images;
        std::string error;
        try {
            if (bytes > budget) {
                throw std::bad_alloc();
            }
            images = large ? std::make_shared<Images>() : spares.take();
            readEntry(img, head, found.namePos, found.index, RecordUse{}, e);
            EntryImageSink sink(images->planes);
            decodeEntry(img, e, transparentIndex, scratch, sink);
            images->palette = pngPalette(*e.palette);
        } catch (const std::bad_alloc&) {
            images.reset();
            error = "its " + std::to_string(w) + " x " + std::to_string(h) +
                    " images do not fit in memory; its files are skipped";
        }
        std::vector<Task> tasks = entryTasks(found, files[i], std::move(images), error);
        if (large) {
            for (size_t k = 0; k < tasks.size(); ++k) {
                Batch one;
                one.tasks.push_back(std::move(tasks[k]));
                const bool last = k + 1 == tasks.size();
                pool.submit(std::move(one), last ? bytes : 0, last ? 1 : 0);
            }
        } else {
            for (Task& t : tasks) {
                batch.tasks.push_back(std::move(t));
            }
            batchBytes += bytes;
            if (batchBytes >= kBatchImageBytes && !flush()) {
                return;
            }
        }
    }
    flush();
}

// Unpacks the entries of r: one thread decodes, the workers encode and
// write the files, and this thread reports them in entry order, so that
// the messages are those of one thread; `alongside` runs on a thread of its
// own meanwhile.
void unpackEntries(Run& run, const ArchiveView& img, const Inspection& r,
                   const std::vector<EntryFiles>& files, const std::function<void()>& alongside) {
    const int jobs = std::max(1, run.options.jobs);
    SpareImages spares;
    // A large file's pieces, on as many threads as there are workers.
    const TaskRunner pieces = taskThreads(jobs);
    const StoreFile store = [&run](EncodedFile& f) { run.store(f); };
    const int level = run.options.level;
    EncodePool pool(jobs, PoolBudget{kLargeHeldBytes, static_cast<size_t>(jobs) + 1},
                    [&](Batch& b, size_t, size_t, std::vector<EncodedFile>& encoded) {
                        encodeBatch(b, level, pieces, store, spares, encoded);
                    });
    std::exception_ptr alongsideError;
    std::atomic<size_t> imageless{0};
    std::thread other;
    std::thread decoder;
    std::exception_ptr error;
    try {
        other = startQuietThread([&] {
            try {
                alongside();
            } catch (...) {
                alongsideError = std::current_exception();
            }
        });
        decoder = startQuietThread([&] {
            std::exception_ptr stopped;
            try {
                const uint64_t budget =
                    run.options.imageMemory > 0 ? run.options.imageMemory : imageBudget();
                decodeEntries(pool, spares, img, r, files, budget, imageless);
            } catch (...) {
                stopped = std::current_exception();
            }
            pool.close(stopped);
        });
        std::vector<std::vector<EncodedFile>> stored;
        for (bool more = true; more;) {
            more = pool.take(stored, SIZE_MAX, std::chrono::milliseconds(100));
            run.report(stored);
            stored.clear();
            run.progress.update(run.entriesDone + imageless, run.bytesWritten);
        }
    } catch (...) {
        error = std::current_exception();
        pool.stop();
    }
    for (std::thread* t : {&decoder, &other}) {
        if (t->joinable()) {
            t->join();
        }
    }
    for (const std::exception_ptr& e : {error, alongsideError}) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

} // namespace

Status unpackArchive(const UnpackOptions& options, std::ostream& err, FileSystem& fs) {
    Inspection r;
    LoadedArchive loaded;
    if (!loadForWriting(options.archive, err, fs, r, loaded, options.otherArchives)) {
        return r.status();
    }
    const ArchiveView& img = loaded.img;

    inspectImage(img, r);

    // The palette files' stems come first, so that no entry takes them.
    const std::vector<PaletteRgb> palettes =
        options.palettes ? readablePalettes(img) : std::vector<PaletteRgb>();
    std::vector<std::string> paletteStems;
    for (size_t n = 0; n < palettes.size(); ++n) {
        paletteStems.push_back(paletteStem(n));
    }
    const std::vector<std::string> stems = fileStems(r, paletteStems);
    std::vector<EntryFiles> files;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        files.push_back(entryFiles(r.entries[i], stems[i], options.rgba,
                                   options.selection.selects(r.entries[i])));
    }

    if (options.selection.narrows() && r.status() == Status::Complete &&
        std::none_of(files.begin(), files.end(), [](const EntryFiles& f) { return !f.leftOut; })) {
        sayTo(err, noMatchText(options.archive));
        return Status::NoMatch;
    }

    std::string dir =
        nativeSeparators(options.outputDir.value_or(defaultOutputDir(options.archive)));
    if (dir.empty()) {
        dir = "."; // -o "": the working directory, never the root
    }
    const std::string earlier = dir + kDirSeparator + kManifestName;
    if (!options.force && fs.openRead(earlier) != nullptr) {
        sayTo(err, earlier + ": exists (an earlier unpack, its images perhaps edited); give "
                             "--force to unpack over it");
        return Status::NothingDone;
    }
    Run run{options,
            err,
            fs,
            dir,
            Progress(options.progress, err, r.entries.size(), options.progressLabel,
                     options.started.value_or(Clock::now())),
            0,
            0,
            false,
            {},
            {}};
    // The run's other archives where this one's files go.
    for (size_t i = 0; i < options.otherArchivePaths.size(); ++i) {
        const std::string& other = options.otherArchivePaths[i];
        const std::string at = run.pathOf(lastPathPart(other));
        const std::unique_ptr<InputFile> in = fs.openRead(at);
        if (in != nullptr && sameFile(in->id(), options.otherArchives[i])) {
            run.archivesAt.emplace(at, other);
        }
    }
    if (!makeOutputDirectory(fs, run.dir, kManifestName, err)) {
        return Status::NotWritten;
    }
    std::vector<std::string> paletteUnwritten;
    const std::vector<ManifestPaletteFiles> paletteFiles =
        writePaletteFiles(fs, run.dir, palettes, {kPaletteFormats.begin(), kPaletteFormats.end()},
                          [&](const std::string& name, const std::string& reason) {
                              run.say(joinPath(run.dir, name) + ": cannot be written" +
                                      (reason.empty() ? "" : ": " + reason));
                              run.failed = true;
                              paletteUnwritten.push_back(name);
                          });
    // The manifest is made and written while the files are, and put in
    // place after them; made again, listing them, when some of its files
    // were not written.
    const std::string manifestPath = run.pathOf(kManifestName);
    std::unique_ptr<ManifestFile> manifest;
    auto makeManifest = [&](const std::vector<std::string>& unwritten) {
        Manifest m = unpackManifest(img, r, options.selection);
        for (size_t n = 0; n < m.palettes.size() && n < paletteFiles.size(); ++n) {
            m.palettes[n].files = paletteFiles[n];
        }
        m.unwritten = unwritten;
        manifest.reset(); // an earlier one, dropped
        manifest = std::make_unique<ManifestFile>(fs, manifestPath);
        ManifestEntry entry;
        writeManifestText(
            m, r.entries.size(),
            [&](size_t i) -> const ManifestEntry& {
                entry = manifestEntryOf(img, r.entries[i], files[i]);
                return entry;
            },
            [&](std::string_view piece) { return manifest->add(piece); });
    };
    if (r.entries.empty()) {
        makeManifest(paletteUnwritten);
    } else {
        unpackEntries(run, img, r, files, [&] { makeManifest(paletteUnwritten); });
    }
    if (!run.unwritten.empty()) {
        std::vector<std::string> unwritten = paletteUnwritten;
        for (size_t i = 0; i < r.entries.size(); ++i) {
            if (run.unwritten.count(&r.entries[i]) != 0) {
                for (const std::string* name :
                     {&files[i].picture, &files[i].mask, &files[i].rgba}) {
                    if (!name->empty()) {
                        unwritten.push_back(*name);
                    }
                }
            }
        }
        makeManifest(unwritten);
    }
    errno = 0;
    if (!manifest->place()) {
        const std::error_code why = manifest->error();
        run.say(run.cannotWrite(manifestPath, why ? why.message() : lastReason()));
        run.failed = true;
    }
    run.progress.clear();
    if (r.status() != Status::Complete) {
        sayTo(err, options.archive + ": " + errorText(r));
        return r.status();
    }
    return run.failed ? Status::NotWritten : Status::Complete;
}

} // namespace s2b
