/*
 * Loads an archive whole into memory, has it inspected, decodes its entries into images and writes
 * these out as PNG files followed by a manifest. The calling thread reads, decodes, writes and
 * prints; the threads of Encoders do no more than turn images into PNG bytes. Batches go out with
 * rising slot numbers and come back strictly by slot, which makes the order of files and messages
 * independent of thread timing. The mutex in Encoders guards both of its queues, while Run, with
 * its counts and failure flag, belongs to the calling thread and needs no lock.
 */
#include "unpack.hpp"

#include "archive.hpp"
#include "decode.hpp"
#include "inspect.hpp"
#include "manifest.hpp"
#include "naming.hpp"
#include "png.hpp"
#include "png_sink.hpp"
#include "safe_names.hpp"
#include "settings.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace s2b {

namespace {

using Clock = std::chrono::steady_clock;

// The archive -----------------------------------------------------------------

struct Loaded {
    // Image below points into this buffer, so the buffer must outlive every use of it. Being on
    // the heap, the buffer object stays where it is when a Loaded is moved.
    std::unique_ptr<ArchiveBuffer> buffer;
    Image img;
};

// The whole archive in memory, with sprite2bmp's limits.
Loaded loadArchive(InputFile& in) {
    const uint64_t length = in.length();
    // The length is checked before a buffer of that size is asked for.
    checkImageLength(length);
    Loaded l;
    l.buffer = std::make_unique<ArchiveBuffer>(length);
    if (!in.readAll(l.buffer->data(), length)) {
        throwMalformed(0, Reason::ReadFailed);
    }
    l.img = Image{l.buffer->data(), static_cast<int64_t>(length)};
    return l;
}

// The manifest ----------------------------------------------------------------

// The bytes of [pos, pos + len) that the image holds (all of them, except
// in the fields of an archive that breaks off).
ManifestBytes bytesOf(const Image& img, int64_t pos, int64_t len) {
    // Testing pos first keeps the subtraction below positive. In an image of 100 bytes, pos 98
    // with len 4 yields 2 bytes, and pos 100 yields none.
    if (pos >= img.size || len <= 0) {
        return {};
    }
    const int64_t n = std::min(len, img.size - pos);
    const uint8_t* p = bytesAt(img, pos, n);
    return ManifestBytes(p, p + n);
}

// An entry without width or height gets no tasks and no files; the manifest still lists it, with
// its file names left null.
bool hasImage(const EntryRecord& e) {
    return e.head.width > 0 && e.head.height > 0;
}

// The file names of one entry, relative to the output directory.
struct EntryFiles {
    std::string picture;
    std::string mask; // empty for a bitmap entry
    std::string rgba; // empty unless asked for
};

EntryFiles entryFiles(const EntryRecord& e, const std::string& stem, bool rgba) {
    EntryFiles f;
    f.picture = stem + kPictureSuffix;
    // Alpha comes from the mask, so a bitmap entry gets no RGBA file even when one is asked for.
    if (e.kind == EntryKind::Rle) {
        f.mask = stem + kMaskSuffix;
        if (rgba) {
            f.rgba = stem + kRgbaSuffix;
        }
    }
    return f;
}

std::optional<std::string> fileOrNull(const std::string& name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

ManifestEntry manifestEntry(const Image& img, const EntryRecord& e, const EntryFiles& files) {
    ManifestEntry m;
    m.index = e.index;
    m.rle = e.kind == EntryKind::Rle;
    m.name = latin1Name(e.name);
    m.field = e.name;
    m.width = e.head.width;
    m.height = e.head.height;
    m.palette = e.pal;
    // The EntryFiles hold names for an entry without an image too, so they must be kept out of the
    // manifest here.
    if (hasImage(e)) {
        m.picture = fileOrNull(files.picture);
        m.mask = fileOrNull(files.mask);
        m.rgba = fileOrNull(files.rgba);
    }
    m.sizeGap = bytesOf(img, e.record + kSizeGapOffset, kSizeGapSize);
    m.heightGap = bytesOf(img, e.record + kHeightGapOffset, kHeightGapSize);
    m.widthGap = bytesOf(img, e.record + kWidthGapOffset, kWidthGapSize);
    if (m.rle) {
        m.dataGap = bytesOf(img, e.data + e.head.size, kRleDataGap);
        const int64_t table = rleOffsetTablePos(e.data, e.head);
        m.offsetGaps.reserve(static_cast<size_t>(e.head.height));
        // Each row has a slot in the offset table, and each slot one byte that no image shows; the
        // list has one byte per row, in row order.
        for (int64_t j = 0; j < e.head.height; ++j) {
            m.offsetGaps.push_back(
                static_cast<uint8_t>(readU8(img, table + kOffsetSlotSize * j + kOffsetSlotGap)));
        }
        m.tail = bytesOf(img, rlePalPos(e.data, e.head) + kPalFieldSize, kRleRecordTail);
    } else {
        m.size = static_cast<uint32_t>(e.head.size);
        // A row is stored as its pixels and then a gap, so the gap of row j starts at stride * j +
        // width. The tail starts where row number height would.
        const int64_t stride = bitmapRowStride(e.head);
        m.rowGaps.reserve(static_cast<size_t>(kBitmapRowGap * e.head.height));
        for (int64_t j = 0; j < e.head.height; ++j) {
            const ManifestBytes gap =
                bytesOf(img, e.data + stride * j + e.head.width, kBitmapRowGap);
            m.rowGaps.insert(m.rowGaps.end(), gap.begin(), gap.end());
        }
        m.tail = bytesOf(img, e.data + stride * e.head.height, kBitmapTail);
    }
    return m;
}

// Everything of the archive but its images. Of an archive that breaks off
// before its first entry, the fields it holds.
Manifest archiveManifest(const Image& img, const Inspection& r,
                         const std::vector<EntryFiles>& files) {
    Manifest m;
    m.archive = r.path;
    m.size = static_cast<uint64_t>(img.size);
    m.head = bytesOf(img, 0, kFileHeadSize);
    m.paletteCountGap = bytesOf(img, kPalCountGapPos, kPalCountGapSize);
    const int nbrOfPal = img.size > kPalCountPos ? readU8(img, kPalCountPos) : 0;
    for (int k = 0; k < nbrOfPal; ++k) {
        const int64_t at = kPaletteBlockPos + kPaletteRecordSize * k;
        // Stops at the first palette that is not whole, so the manifest can hold fewer palettes
        // than the archive declares.
        if (at + kPaletteRecordSize > img.size) {
            break;
        }
        ManifestPalette p;
        for (int i = 0; i < kColoursPerPalette; ++i) {
            p.colours[static_cast<size_t>(i)] =
                static_cast<uint16_t>(readU16(img, at + kColourSize * i));
        }
        p.gap = bytesOf(img, at + kPalGapOffset, kPalGapSize);
        m.palettes.push_back(std::move(p));
    }
    // Uses the declared number of palettes, not the number read. If the loop broke off early, this
    // position lies past the end, so the entry count is not read and its gap comes out empty.
    const int64_t countPos = kPaletteBlockPos + kPaletteRecordSize * nbrOfPal;
    if (countPos + kImgCountGapOffset <= img.size) {
        m.entriesDeclared = readU16(img, countPos);
    }
    m.entryCountGap = bytesOf(img, countPos + kImgCountGapOffset, kImgCountGapSize);
    for (size_t i = 0; i < r.entries.size(); ++i) {
        // Pairs by index: files must have one element for each entry of r, in the same order.
        m.entries.push_back(manifestEntry(img, r.entries[i], files[i]));
    }
    if (r.headRead) {
        // Without entries the trailer starts right after the entry count field. In an archive that
        // breaks off later, it starts after the last entry that was found, so the bytes at the
        // break are kept as well.
        const int64_t after =
            r.entries.empty() ? countPos + kImgCountFieldSize : r.entries.back().next;
        m.trailer = bytesOf(img, after, img.size - after);
    }
    if (r.error || r.outOfMemory) {
        ManifestError e;
        // A negative errorEntry means that the error belongs to no entry, and the field stays
        // unset.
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

PngPalette pngPalette(const PaletteRgb& rgb) {
    PngPalette p;
    for (size_t i = 0; i < p.size(); ++i) {
        // The source holds all reds, then all greens, then all blues. With 256 colours, colour 5
        // is made of bytes 5, 261 and 517.
        p[i] = {rgb[i], rgb[kColoursPerPalette + i], rgb[2 * kColoursPerPalette + i]};
    }
    return p;
}

// The RGBA image of an RLE entry: each picture index's colour, with alpha
// from the mask; transparent pixels are (0, 0, 0, 0).
std::vector<uint8_t> rgbaImage(const EntryImages& im, const PngPalette& palette) {
    // The vector starts out zeroed, which is why the loop can skip a transparent pixel without
    // writing to it.
    std::vector<uint8_t> rgba(im.picture.size() * 4);
    for (size_t i = 0; i < im.picture.size(); ++i) {
        uint8_t* px = &rgba[4 * i];
        const uint8_t alpha = im.mask[i];
        if (alpha == kMaskTransparent) {
            continue;
        }
        const PngColour& c = palette[im.picture[i]];
        px[0] = c.red;
        px[1] = c.green;
        px[2] = c.blue;
        px[3] = alpha;
    }
    return rgba;
}

// One PNG file to encode from an entry's images.
enum class FileKind { Picture, Mask, Rgba };

// One entry's planes and palette, shared by all its tasks. The tasks see it as const, so several
// workers can read it at once without a lock.
struct Images {
    EntryImages planes;
    PngPalette palette{};
};

struct Task {
    std::shared_ptr<const Images> images; // null when error is set
    FileKind kind = FileKind::Picture;
    std::string path;       // inside the output directory
    std::string entry;      // the entry, for messages
    std::string error;      // an entry whose images could not be made
    bool endsEntry = false; // the entry's last file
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
    std::string entry;
    std::string error;
    bool endsEntry = false;
};

// Runs on a worker. A refusal by the encoder or a lack of memory comes back as text in error, for
// the writing thread to report in its turn. A task that arrives with an error is passed on before
// its images, which are null then, are touched.
EncodedFile encodeTask(Task& task, int level) {
    EncodedFile out;
    out.path = task.path;
    out.entry = task.entry;
    out.error = task.error;
    out.endsEntry = task.endsEntry;
    if (!out.error.empty()) {
        return out;
    }
    try {
        const EntryImages& im = task.images->planes;
        PngFile png;
        switch (task.kind) {
        case FileKind::Picture:
            png = encodeIndexedPng(im.width, im.height, im.picture, task.images->palette, level);
            break;
        case FileKind::Mask:
            png = encodeGreyPng(im.width, im.height, im.mask, level);
            break;
        case FileKind::Rgba:
            png = encodeRgbaPng(im.width, im.height, rgbaImage(im, task.images->palette), level);
            break;
        }
        if (png.ok()) {
            out.bytes = std::move(png.bytes);
        } else {
            out.error = task.path + ": " + png.error;
        }
    } catch (const std::bad_alloc&) {
        out.error = task.path + ": memory ran out while it was encoded";
    }
    task.images.reset(); // the last task of an entry frees its images
    return out;
}

// The workers: batches in, their encoded files out, by slot.
class Encoders {
  public:
    Encoders(int count, int level) : level_(level) {
        // The workers take no signals: the thread that writes the files
        // gets every terminating signal, as in a run of one thread.
        sigset_t all, before;
        sigfillset(&all);
        // A new thread inherits the mask of its creator, so the signals are blocked before the
        // threads start, and the caller's own mask is put back after the loop.
        pthread_sigmask(SIG_BLOCK, &all, &before);
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // The workers leave once the queue is empty, so batches still waiting are encoded before the
    // joins return. The flag is set under the lock; otherwise a worker that had just tested it
    // could go to sleep and miss the wake-up.
    ~Encoders() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        batchReady_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    void push(Batch batch) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            batches_.push_back(std::move(batch));
        }
        batchReady_.notify_one();
    }

    // The batches from slot on that are done, in order, waiting up to
    // `wait` for the first of them.
    std::vector<std::vector<EncodedFile>> take(size_t slot, Clock::duration wait) {
        std::unique_lock<std::mutex> lock(m_);
        // A zero wait collects what is done without blocking. When a longer wait runs out the
        // result is empty, and the caller has to ask again.
        if (wait > Clock::duration::zero()) {
            resultReady_.wait_for(lock, wait, [&] { return done_.count(slot) != 0; });
        }
        std::vector<std::vector<EncodedFile>> out;
        // Stops at the first missing slot. With slots 3, 4 and 6 done, asking from 3 returns 3 and
        // 4; 6 stays in the map until 5 is done.
        for (auto it = done_.find(slot); it != done_.end() && it->first == slot; ++slot) {
            out.push_back(std::move(it->second));
            it = done_.erase(it);
        }
        return out;
    }

  private:
    void work() {
        for (;;) {
            Batch batch;
            {
                std::unique_lock<std::mutex> lock(m_);
                batchReady_.wait(lock, [&] { return stop_ || !batches_.empty(); });
                // Tested on the queue and not on stop_, so that a stop does not drop batches
                // already pushed.
                if (batches_.empty()) {
                    return;
                }
                batch = std::move(batches_.front());
                batches_.pop_front();
            }
            // Encoding happens outside the lock, so the other workers can fetch batches and store
            // results meanwhile.
            std::vector<EncodedFile> files;
            files.reserve(batch.tasks.size());
            for (Task& t : batch.tasks) {
                files.push_back(encodeTask(t, level_));
            }
            {
                const std::lock_guard<std::mutex> lock(m_);
                done_[batch.slot] = std::move(files);
            }
            // Waking one thread is enough, since the writing thread alone waits for results.
            resultReady_.notify_one();
        }
    }

    int level_;
    std::mutex m_;
    std::condition_variable batchReady_;
    std::condition_variable resultReady_;
    std::deque<Batch> batches_;
    std::map<size_t, std::vector<EncodedFile>> done_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Entries whose images take less than this share batches; a larger entry
// has a batch for each of its files, so that its files are encoded side by
// side.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// Memory an entry's images may take: half the machine's.
uint64_t imageBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; there is no limit then. Otherwise 4194304
    // pages of 4096 bytes, which is 16 GiB, give a budget of 8 GiB.
    if (pages <= 0 || pageSize <= 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
}

// Progress --------------------------------------------------------------------

// The status line: entries done of all, MB written, time taken; drawn at
// most ten times a second and cleared before any message and at the end.
class Progress {
  public:
    Progress(bool on, std::ostream& err, size_t total) : on_(on), err_(err), total_(total) {}

    void update(size_t done, uint64_t bytes, bool force = false) {
        if (!on_) {
            return;
        }
        const Clock::time_point now = Clock::now();
        // After clear() shown_ is false, so the line returns with the next update, without waiting
        // out the 100 ms.
        if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char line[128];
        // The carriage return draws over the previous line, and the escape sequence erases what a
        // longer one left at its end.
        std::snprintf(line, sizeof line, "\r%zu/%zu entries, %.1f MB, %.1f s\x1b[K", done, total_,
                      static_cast<double>(bytes) / 1e6, seconds);
        err_ << line << std::flush;
    }

    void clear() {
        // Writes nothing when no line is on show, so with progress off no control codes reach err.
        if (on_ && shown_) {
            err_ << "\r\x1b[K" << std::flush;
            shown_ = false;
        }
    }

  private:
    bool on_;
    std::ostream& err_;
    size_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_;
    bool shown_ = false;
};

// The run ---------------------------------------------------------------------

// Makes dir and the directories above it, each a level.
void makeDirectories(FileSystem& fs, const std::string& dir) {
    // The search starts at 1 so that a leading separator does not yield an empty name: /a/b makes
    // /a and then /a/b.
    for (size_t at = dir.find(kDirSeparator, 1); at != std::string::npos;
         at = dir.find(kDirSeparator, at + 1)) {
        fs.makeDirectory(dir.substr(0, at));
    }
    fs.makeDirectory(dir);
}

bool writeFile(FileSystem& fs, const std::string& path, const uint8_t* data, size_t size) {
    const std::unique_ptr<OutputFile> f = fs.create(path);
    if (f == nullptr) {
        return false;
    }
    f->reserve(size);
    // The close counts as well, because a write error may surface only then.
    return f->write(data, size) && f->close();
}

std::string entryLabel(const EntryRecord& e) {
    return "entry " + std::to_string(e.index) + " \"" + printableName(e.name) + "\"";
}

struct Run {
    const UnpackOptions& options;
    std::ostream& err;
    FileSystem& fs;
    std::string dir;
    Progress progress;
    size_t entriesDone = 0;
    uint64_t bytesWritten = 0;
    bool failed = false;

    std::string pathOf(const std::string& name) const { return dir + kDirSeparator + name; }

    void say(const std::string& text) {
        // The status line has no newline at its end, so it is erased first or the message would be
        // printed onto it.
        progress.clear();
        err << "spritearc: " << text << "\n";
    }

    // Writes the encoded batches, in order.
    void write(std::vector<std::vector<EncodedFile>> batches) {
        for (const std::vector<EncodedFile>& batch : batches) {
            for (const EncodedFile& f : batch) {
                // A failed file is reported and the rest go on; the flag turns into the exit
                // status at the end of the run.
                if (!f.error.empty()) {
                    say(f.entry + ": " + f.error + "; its file is skipped");
                    failed = true;
                } else if (writeFile(fs, pathOf(f.path), f.bytes.data(), f.bytes.size())) {
                    bytesWritten += f.bytes.size();
                } else {
                    say(pathOf(f.path) + ": cannot be written");
                    failed = true;
                }
                // Counted even when the file failed, so that the count still reaches the total.
                entriesDone += f.endsEntry ? 1 : 0;
            }
        }
        progress.update(entriesDone, bytesWritten);
    }
};

// The tasks of an entry's files.
std::vector<Task> entryTasks(const EntryRecord& e, const EntryFiles& files,
                             std::shared_ptr<const Images> images, const std::string& error) {
    std::vector<Task> tasks;
    auto add = [&](FileKind kind, const std::string& path) {
        if (!path.empty()) {
            // Each task holds its own reference to the images and its own copy of the error, so an
            // entry that could not be decoded gives one message per file.
            tasks.push_back({images, kind, path, entryLabel(e), error, false});
        }
    };
    add(FileKind::Picture, files.picture);
    add(FileKind::Mask, files.mask);
    add(FileKind::Rgba, files.rgba);
    // There is at least one task here, since entryFiles names a picture for every entry.
    tasks.back().endsEntry = true;
    return tasks;
}

// Decodes every entry of r and hands its files out in batches; the files
// are written in entry order as the workers finish them. At most jobs + 1
// units are out at once, a unit being a batch of small entries or one large
// entry (all its batches).
void unpackEntries(Run& run, const Image& img, const Inspection& r,
                   const std::vector<EntryFiles>& files) {
    const ArchiveHead head = readArchiveHead(img);
    const int jobs = std::max(1, run.options.jobs);
    const size_t unitLimit = static_cast<size_t>(jobs) + 1;
    const uint64_t budget = imageBudget();
    // sprite2bmp's picture index of transparent pixels.
    const uint8_t transparentIndex = static_cast<uint8_t>(Settings{}.opt_col_index);
    const auto tick = std::chrono::milliseconds(100);
    Encoders encoders(jobs, run.options.level);
    EntryRecord e;
    DecodeScratch scratch;
    size_t nextSlot = 0;
    size_t nextWrite = 0;
    // Has one element for each slot sent but not yet taken back, so it must grow and shrink in
    // step with nextSlot and nextWrite.
    std::deque<bool> unitOf; // slot nextWrite + i ends a unit
    size_t units = 0;        // units out
    auto writeDone = [&](Clock::duration wait) {
        std::vector<std::vector<EncodedFile>> ready = encoders.take(nextWrite, wait);
        for (size_t i = 0; i < ready.size(); ++i) {
            // Only the slot that ends a unit lowers the count, as only that slot raised it in
            // send.
            units -= unitOf.front() ? 1 : 0;
            unitOf.pop_front();
        }
        nextWrite += ready.size();
        run.write(std::move(ready));
        run.progress.update(run.entriesDone, run.bytesWritten);
    };
    Batch batch;
    uint64_t batchBytes = 0;
    auto send = [&](Batch b, bool endsUnit) {
        b.slot = nextSlot++;
        unitOf.push_back(endsUnit);
        units += endsUnit ? 1 : 0;
        encoders.push(std::move(b));
    };
    auto flush = [&] {
        if (!batch.tasks.empty()) {
            send(std::move(batch), true);
            batch = Batch();
            batchBytes = 0;
        }
    };
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const EntryRecord& found = r.entries[i];
        if (!hasImage(found)) {
            // Counted here because no file of this entry will ever reach Run::write.
            ++run.entriesDone;
            continue;
        }
        const uint64_t w = static_cast<uint64_t>(found.head.width);
        const uint64_t h = static_cast<uint64_t>(found.head.height);
        const uint64_t bytes = imageBytes(found.kind, w, h);
        const bool large = bytes >= kBatchBytes;
        if (large) {
            // The small entries gathered so far come before this one, so they must take their slot
            // first or the files would leave entry order.
            flush();
        }
        // Waits before decoding, so that a new entry's images are not made while the limit is
        // reached: with 4 jobs, 5 units may be out. The short tick also keeps the elapsed time on
        // the status line moving.
        while (units >= unitLimit) {
            writeDone(tick);
        }
        std::shared_ptr<Images> images;
        std::string error;
        try {
            // The RGBA image is made later, by a worker, but is budgeted here at 4 bytes a pixel:
            // 1000 x 500 adds 2000000 bytes.
            const uint64_t rgbaBytes = files[i].rgba.empty() ? 0 : 4 * w * h;
            if (bytes + rgbaBytes > budget) {
                // An entry over the budget takes the same path as one for which memory really ran
                // out.
                throw std::bad_alloc();
            }
            images = std::make_shared<Images>();
            readEntry(img, head, found.namePos, found.index, RecordUse{}, e);
            PngSink sink(images->planes);
            decodeEntry(img, e, transparentIndex, scratch, sink);
            images->palette = pngPalette(*e.palette);
        } catch (const std::bad_alloc&) {
            // Drops half-made images, so that the tasks carry the error with null images, as Task
            // demands.
            images.reset();
            error = "its " + std::to_string(w) + " x " + std::to_string(h) +
                    " images do not fit in memory";
        }
        // The images are moved, leaving the tasks as their sole owners. A reference kept here
        // would hold the memory after the last task is encoded.
        std::vector<Task> tasks = entryTasks(found, files[i], std::move(images), error);
        if (large) {
            for (size_t k = 0; k < tasks.size(); ++k) {
                Batch one;
                one.tasks.push_back(std::move(tasks[k]));
                // An RLE entry with an RGBA file takes three slots, and the third alone ends the
                // unit.
                send(std::move(one), k + 1 == tasks.size());
            }
        } else {
            for (Task& t : tasks) {
                batch.tasks.push_back(std::move(t));
            }
            batchBytes += bytes;
            // Four small entries of 300000 bytes each go out together: the fourth brings the sum
            // to 1200000, past the limit of 1048576.
            if (batchBytes >= kBatchBytes) {
                flush();
            }
        }
        // Writes what is finished without waiting, so that encoded files do not pile up while
        // decoding goes on.
        writeDone(Clock::duration::zero());
    }
    flush();
    // The last batches are still being encoded; each must be taken back before the manifest is
    // written and Encoders is destroyed.
    while (nextWrite < nextSlot) {
        writeDone(tick);
    }
}

} // namespace

int unpackArchive(const UnpackOptions& options, std::ostream& err, FileSystem& fs) {
    std::unique_ptr<InputFile> in = fs.openRead(options.archive);
    if (in == nullptr) {
        err << "spritearc: " << options.archive
            << ": cannot open (missing, unreadable or not a regular file)\n";
        return kStatusNothingDone;
    }
    Inspection r;
    r.path = options.archive;
    r.opened = true;
    Loaded loaded;
    try {
        loaded = loadArchive(*in);
    } catch (const MalformedArchive& e) {
        r.error = e;
    } catch (const std::bad_alloc&) {
        r.outOfMemory = true;
    }
    // A failure to load ends the run before any directory is made.
    if (r.status() != kStatusOk) {
        err << "spritearc: " << options.archive << ": " << errorText(r) << "\n";
        return r.status();
    }
    // The id must be taken while the input is open. Everything after this reads the copy in
    // memory, so the file can be closed.
    fs.keepIntact(in->id());
    in.reset();
    const Image& img = loaded.img;
    // An error found here is kept in r and does not end the run: the entries before it are
    // unpacked, and the status is looked at again at the end.
    inspectImage(img, r);

    std::vector<std::string> baseNames;
    for (const EntryRecord& e : r.entries) {
        baseNames.push_back(baseName(e.name));
    }
    // All names are passed together, and the stems come back in entry order, which the loop below
    // relies on.
    const std::vector<std::string> stems = safeNames(baseNames);
    std::vector<EntryFiles> files;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        files.push_back(entryFiles(r.entries[i], stems[i], options.rgba));
    }

    Run run{options, err, fs, options.outputDir.value_or(defaultOutputDir(options.archive)),
            Progress(options.progress, err, r.entries.size())};
    makeDirectories(fs, run.dir);
    if (!r.entries.empty()) {
        unpackEntries(run, img, r, files);
    }
    const std::string manifest = manifestText(archiveManifest(img, r, files));
    const std::string manifestPath = run.pathOf(kManifestName);
    if (!writeFile(fs, manifestPath, reinterpret_cast<const uint8_t*>(manifest.data()),
                   manifest.size())) {
        run.say(manifestPath + ": cannot be written");
        run.failed = true;
    }
    run.progress.clear();
    // An error in the archive outranks a failed write: when both happened, the archive's status is
    // returned.
    if (r.status() != kStatusOk) {
        err << "spritearc: " << options.archive << ": " << errorText(r) << "\n";
        return r.status();
    }
    return run.failed ? kStatusNotWritten : kStatusOk;
}

} // namespace s2b
