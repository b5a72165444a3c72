#include "convert.hpp"

#include "bmp.hpp"
#include "decode.hpp"
#include "naming.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

namespace s2b {

namespace {

// What the reader of the archive takes from a record: a picture that is not
// written needs no palette, and a bitmap's rows are read only for its
// picture.
RecordUse recordUse(const OutputFlags& flags) {
    return RecordUse{flags.make_rle, flags.make_bmp};
}

// Hands the checked entry e to the sink with the paths the settings give
// it; an entry none of whose outputs is selected is not decoded.
void convertEntry(const ArchiveView& img, const EntryRecord& e, const Settings& settings,
                  const OutputFlags& flags, DecodeScratch& scratch, BmpPair& bmp) {
    const NamingRules rules = namingRules(settings);
    const uint8_t transparentIndex = static_cast<uint8_t>(settings.opt_col_index);
    if (e.kind == EntryKind::Rle) {
        if (flags.make_rle || flags.make_mask) {
            RlePaths paths = rleOutputPaths(settings.opt_output_dir, e.name, rules);
            bmp.setPaths(flags.make_rle ? std::move(paths.name2) : std::string(),
                         flags.make_mask ? std::move(paths.name3) : std::string());
            decodeEntry(img, e, transparentIndex, scratch, bmp);
        }
    } else if (flags.make_bmp) {
        bmp.setPaths(bitmapOutputPath(settings.opt_output_dir, e.name, rules), std::string());
        decodeEntry(img, e, transparentIndex, scratch, bmp);
    }
}

// One thread: each entry read, checked and written before the next.
bool convertInOrder(const ArchiveView& img, const ArchiveHead& head, const Settings& settings,
                    const OutputFlags& flags, FileSystem& fs) {
    BmpPair bmp(fs, head.rgb, maskPalette(maskColours(settings)));
    EntryRecord e;
    DecodeScratch scratch;
    int64_t pos = head.firstEntry;
    for (int i = 0; i < head.nbrOfImg; ++i) {
        readEntry(img, head, pos, i, recordUse(flags), e);
        convertEntry(img, e, settings, flags, scratch, bmp);
        pos = e.next;
    }
    return !bmp.failed();
}

// Several threads --------------------------------------------------------------
//
// Workers take the entries in file order, in batches, and decode them. A
// small entry (every file of it fits one write block) is decoded into
// memory; a large entry is written by its worker, once every entry before it
// has been checked, and only put in place later. The placing threads (the
// calling thread and up to kPlacers - 1 more) take the decoded entries in
// entry order, a few dozen at a time, and create, write and close their
// files, or put a large entry's files in place. So an entry's files are
// written only when no entry before it can stop the run: an entry that
// breaks a limit leaves its files and every later entry's untouched, and
// every earlier entry's files are complete, as with one thread. Files are
// made on several threads only when no two entries share a path, so that
// the later entry's file is the one that stays.

// A file an entry made: its bytes, to be written by a placing thread,
// or the file itself, written and waiting to be put in place.
struct MadeFile {
    std::string path;
    std::vector<uint8_t> bytes;
    std::unique_ptr<OutputFile> file;
};

// An output of the BMP sink on a worker: collected in memory, or written
// through to a real file that is not yet put in place. close() hands it to
// the entry's list; dropped without close(), a real file is dropped too.
class HeldFile final : public OutputFile {
  public:
    HeldFile(std::vector<MadeFile>& made, std::string path, std::unique_ptr<OutputFile> real)
        : made_(made), path_(std::move(path)), real_(std::move(real)) {}

    bool write(const uint8_t* data, size_t n) override {
        if (real_ != nullptr) {
            return real_->write(data, n);
        }
        bytes_.insert(bytes_.end(), data, data + n);
        return true;
    }
    bool writeSpans(const ByteSpan* spans, size_t count) override {
        if (real_ != nullptr) {
            return real_->writeSpans(spans, count);
        }
        return OutputFile::writeSpans(spans, count);
    }
    void reserve(uint64_t size) override {
        if (real_ != nullptr) {
            real_->reserve(size);
        }
    }
    bool close() override {
        made_.push_back({std::move(path_), std::move(bytes_), std::move(real_)});
        return true;
    }

  private:
    std::vector<MadeFile>& made_;
    std::string path_;
    std::vector<uint8_t> bytes_;
    std::unique_ptr<OutputFile> real_;
};

// The file system a worker's BMP sink writes to: files in memory, or (for a
// large entry) real files whose placing waits for a placing thread.
class Holding final : public FileSystem {
  public:
    explicit Holding(FileSystem& real) : real_(real) {}

    // Where the next entry's files go, and whether they are real.
    void target(std::vector<MadeFile>* made, bool writeThrough) {
        made_ = made;
        writeThrough_ = writeThrough;
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        if (!writeThrough_) {
            return std::make_unique<HeldFile>(*made_, path, nullptr);
        }
        std::unique_ptr<OutputFile> f = real_.create(path);
        if (f == nullptr) {
            return nullptr;
        }
        return std::make_unique<HeldFile>(*made_, path, std::move(f));
    }
    std::unique_ptr<InputFile> openRead(const std::string&, std::error_code&) override {
        return nullptr;
    }
    void makeDirectory(const std::string&) override {}
    void keepIntact(const KeptFiles&) override {}

  private:
    FileSystem& real_;
    std::vector<MadeFile>* made_ = nullptr;
    bool writeThrough_ = false;
};

// Bytes of decoded small entries that may wait for a placing thread,
// and entries that may be out at once.
constexpr uint64_t kPendingBytes = uint64_t{1} << 20;
constexpr size_t kPendingEntries = 8192;
// More workers than this only wait for the placing threads and add the
// memory of their write buffers.
constexpr int kMaxWorkers = 8;
// Threads that make the files of small entries. Files made in one directory
// from several threads wait for each other in the kernel, but on the
// benchmark's 45,000 small files up to about four still gain (a third of the
// time on tmpfs), and more do not.
constexpr int kPlacers = 4;
// A worker takes small entries in batches of about this many bytes of
// files (and at most kBatchEntries), so that the threads meet seldom.
constexpr uint64_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchEntries = 256;

class Pipeline {
  public:
    Pipeline(const ArchiveView& img, const ArchiveHead& head, const Settings& settings,
             const OutputFlags& flags, FileSystem& fs, int workers, int placers, bool workersWrite)
        : img_(img), head_(head), settings_(settings), flags_(flags), fs_(fs),
          workersWrite_(workersWrite), placers_(placers), nextPos_(head.firstEntry),
          limit_(head.nbrOfImg) {
        // Everything a worker holds is made here, so that memory that runs
        // out before any entry is taken fails the run even when the other
        // workers could have done without this one.
        for (int i = 0; i < workers; ++i) {
            states_.push_back(std::make_unique<WorkerState>(fs_, head_.rgb, settings_));
        }
        const BlockedSignals blocked;
        try {
            threads_.reserve(static_cast<size_t>(workers));
            for (int i = 0; i < workers; ++i) {
                WorkerState* state = states_[static_cast<size_t>(i)].get();
                threads_.emplace_back([this, state] { work(*state); });
            }
        } catch (...) {
            stop();
            throw;
        }
    }

    ~Pipeline() { stop(); }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The placing threads, the calling one among them: every entry's files
    // made or put in place. Throws MalformedArchive (or std::bad_alloc) for
    // the first entry that stops the run, once every entry before it is
    // placed. Returns whether every output was written in full.
    bool commitAll() {
        std::atomic<bool> ok{true};
        std::exception_ptr stopped;
        auto placeAll = [&] {
            try {
                std::vector<Slot> done;
                while (takeDone(done)) {
                    if (!placeEntries(done)) {
                        ok = false;
                    }
                    done.clear();
                    ready_.notify_all();
                }
            } catch (...) {
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    if (!stopped) {
                        stopped = std::current_exception();
                    }
                    quit_ = true;
                }
                ready_.notify_all();
                room_.notify_all();
                cleared_.notify_all();
            }
        };
        std::vector<std::thread> placers;
        bool started = true;
        {
            const BlockedSignals blocked;
            try {
                placers.reserve(static_cast<size_t>(placers_));
                for (int i = 1; i < placers_; ++i) {
                    placers.emplace_back(placeAll);
                }
            } catch (const std::system_error&) {
                // Fewer threads place the files.
            } catch (const std::bad_alloc&) {
                const std::lock_guard<std::mutex> lock(m_);
                stopped = std::current_exception();
                quit_ = true;
                started = false;
            }
        }
        if (started) {
            placeAll();
        } else {
            ready_.notify_all();
        }
        for (std::thread& t : placers) {
            t.join();
        }
        if (stopped) {
            std::rethrow_exception(stopped);
        }
        return ok;
    }

  private:
    enum State { Claimed, Cleared, Done, Stops };

    struct Slot {
        State state = Claimed;
        uint64_t bytes = 0; // memory its files take until committed
        std::vector<MadeFile> files;
        bool failed = false; // an output not written in full
        bool outOfMemory = false;
        MalformedArchive error{};
    };

    // A placing thread takes this many entries at most at a time.
    static constexpr size_t kEntriesPerHold = 64;

    // Entries one worker takes together: small ones, or one large one.
    struct Batch {
        int first = 0;
        std::vector<int64_t> positions; // of their name fields
        bool large = false;
    };

    // What one worker keeps from batch to batch.
    struct WorkerState {
        WorkerState(FileSystem& fs, const std::vector<PaletteRgb>& rgb, const Settings& settings)
            : holding(fs), bmp(holding, rgb, maskPalette(maskColours(settings))) {}
        Holding holding;
        BmpPair bmp;
        EntryRecord e;
        DecodeScratch scratch;
        Batch batch;
        std::vector<Slot> results;
    };

    // The workers and the other placing threads take no signals: the
    // calling thread gets every terminating signal, as in a run of one
    // thread.
    struct BlockedSignals {
#ifndef _WIN32
        sigset_t before;
        BlockedSignals() {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &before);
        }
        ~BlockedSignals() {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
#else
        BlockedSignals() {}
        ~BlockedSignals() {}
#endif
    };

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        room_.notify_all();
        cleared_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    // Moves the next entries done from the front into `done`, waiting for
    // the first; false when every entry is taken, or the run stops. Throws
    // for the entry that stops the run once every entry before it is
    // taken. A terminating signal may come at any time: the file layer
    // makes and notes each file inside its naming window.
    bool takeDone(std::vector<Slot>& done) {
        {
            std::unique_lock<std::mutex> lock(m_);
            ready_.wait(lock, [this] {
                return broken_ || quit_ || base_ >= head_.nbrOfImg ||
                       (!slots_.empty() ? slots_.front().state >= Done : claimed_ >= limit_);
            });
            if (base_ >= head_.nbrOfImg || (quit_ && !broken_)) {
                lock.unlock();
                ready_.notify_all();
                return false;
            }
            if (broken_) {
                quit_ = true;
                throw std::bad_alloc();
            }
            if (slots_.empty()) {
                // Never so: the entry that could not be located fails in
                // its worker.
                quit_ = true;
                throw locateError_;
            }
            if (slots_.front().state == Stops) {
                quit_ = true;
                if (slots_.front().outOfMemory) {
                    throw std::bad_alloc();
                }
                throw slots_.front().error;
            }
            while (!slots_.empty() && slots_.front().state == Done &&
                   done.size() < kEntriesPerHold) {
                pendingBytes_ -= slots_.front().bytes;
                done.push_back(std::move(slots_.front()));
                slots_.pop_front();
                ++base_;
            }
            if (base_ >= head_.nbrOfImg || (!slots_.empty() && slots_.front().state >= Done)) {
                ready_.notify_one();
            }
        }
        room_.notify_all();
        return true;
    }

    // Places the files of the entries.
    bool placeEntries(std::vector<Slot>& done) {
        bool ok = true;
        for (Slot& s : done) {
            ok = ok && !s.failed;
            for (MadeFile& f : s.files) {
                ok = place(f) && ok;
            }
        }
        return ok;
    }

    bool place(MadeFile& f) {
        if (f.file != nullptr) {
            return f.file->close();
        }
        const std::unique_ptr<OutputFile> out = fs_.create(f.path);
        return out != nullptr && out->write(f.bytes.data(), f.bytes.size()) && out->close();
    }

    Slot& slot(int index) {
        return slots_[static_cast<size_t>(index - base_)];
    }

    // The next entry to take: where it is, and what its files need. The
    // name field and head are read here only to find the entry after it;
    // the worker reads them again, checked with everything else, so that an
    // entry that cannot even be located fails in its worker.
    struct Next {
        bool known = false;
        int64_t pos = 0;
        bool large = false;
        uint64_t bytes = 0;
    };

    void locate() {
        next_.known = true;
        next_.pos = nextPos_;
        next_.large = false;
        next_.bytes = 0;
        try {
            const NameField name = readNameField(img_, nextPos_);
            const int64_t record = advance(nextPos_, kNameFieldSize);
            const RecordHead h = readHead(img_, record);
            const bool rle = kindOf(name) == EntryKind::Rle;
            const uint64_t fileSize = bmpFileSize(h.width, h.height);
            const int files = rle ? (flags_.make_rle ? 1 : 0) + (flags_.make_mask ? 1 : 0)
                                  : (flags_.make_bmp ? 1 : 0);
            next_.large = workersWrite_ && files > 0 && fileSize > kWriteBufferSize;
            next_.bytes = next_.large ? 0 : fileSize * static_cast<uint64_t>(files);
            nextPos_ = advance(record, rle ? rleRecordLength(h) : bitmapRecordLength(h));
        } catch (const MalformedArchive& error) {
            // Its worker fails it; nothing after it is taken.
            locateError_ = error;
            limit_ = claimed_ + 1;
        }
    }

    // Whether another entry may go out: the next one is located.
    bool hasRoom() const {
        return slots_.empty() ||
               (slots_.size() < kPendingEntries && pendingBytes_ + next_.bytes <= kPendingBytes);
    }

    // Whether the next entry can be taken now; locates it.
    bool nextFits() {
        if (quit_ || claimed_ >= limit_) {
            return false;
        }
        if (!next_.known) {
            locate();
        }
        return hasRoom();
    }

    void takeNext(Batch& b) {
        slots_.emplace_back();
        slots_.back().bytes = next_.bytes;
        pendingBytes_ += next_.bytes;
        b.positions.push_back(next_.pos);
        ++claimed_;
        next_.known = false;
    }

    // Takes the next batch; false when no entry is left to take.
    bool claim(Batch& b) {
        std::unique_lock<std::mutex> lock(m_);
        while (!nextFits()) {
            if (quit_ || claimed_ >= limit_) {
                return false;
            }
            room_.wait(lock);
        }
        b.first = claimed_;
        b.positions.clear();
        b.large = next_.large;
        uint64_t bytes = next_.bytes;
        takeNext(b);
        while (!b.large && b.positions.size() < kBatchEntries && nextFits() && !next_.large &&
               bytes + next_.bytes <= kBatchBytes) {
            bytes += next_.bytes;
            takeNext(b);
        }
        return true;
    }

    // Moves the entries from first on to their states, with their files.
    void settle(int first, std::vector<Slot>& results) {
        bool stops = false;
        {
            const std::lock_guard<std::mutex> lock(m_);
            for (size_t i = 0; i < results.size(); ++i) {
                const int index = first + static_cast<int>(i);
                Slot& s = slot(index);
                results[i].bytes = s.bytes;
                s = std::move(results[i]);
                if (s.state == Stops) {
                    stopAt_ = std::min(stopAt_, index);
                    stops = true;
                }
            }
            const int before = clearedUpTo_;
            while (clearedUpTo_ < claimed_ && slot(clearedUpTo_).state != Claimed &&
                   slot(clearedUpTo_).state != Stops) {
                ++clearedUpTo_;
            }
            if (waitingLarge_ > 0 && (clearedUpTo_ != before || stops)) {
                cleared_.notify_all();
            }
        }
        ready_.notify_one();
    }

    // A large entry is checked: the entries after it need not wait for it.
    void settleChecked(int index) {
        std::vector<Slot> one(1);
        one[0].state = Cleared;
        settle(index, one);
    }

    // Waits until no entry before index can stop the run; false when one did.
    bool waitForEarlier(int index) {
        std::unique_lock<std::mutex> lock(m_);
        ++waitingLarge_;
        cleared_.wait(lock, [&] { return quit_ || stopAt_ < index || clearedUpTo_ >= index; });
        --waitingLarge_;
        return !quit_ && stopAt_ > index;
    }

    // A worker that cannot go on (memory ran out outside an entry) stops
    // the run.
    void work(WorkerState& state) {
        try {
            convertBatches(state);
        } catch (const std::bad_alloc&) {
            {
                const std::lock_guard<std::mutex> lock(m_);
                broken_ = true;
                quit_ = true;
            }
            ready_.notify_one();
            cleared_.notify_all();
            room_.notify_all();
        }
    }

    void convertBatches(WorkerState& state) {
        Holding& holding = state.holding;
        BmpPair& bmp = state.bmp;
        EntryRecord& e = state.e;
        DecodeScratch& scratch = state.scratch;
        Batch& batch = state.batch;
        std::vector<Slot>& results = state.results;
        while (claim(batch)) {
            results.clear();
            results.resize(batch.positions.size());
            for (size_t i = 0; i < batch.positions.size(); ++i) {
                const int index = batch.first + static_cast<int>(i);
                Slot& result = results[i];
                result.state = Done;
                try {
                    readEntry(img_, head_, batch.positions[i], index, recordUse(flags_), e);
                    if (batch.large) {
                        settleChecked(index);
                        if (!waitForEarlier(index)) {
                            break;
                        }
                    }
                    holding.target(&result.files, batch.large);
                    convertEntry(img_, e, settings_, flags_, scratch, bmp);
                    result.failed = bmp.takeFailed();
                } catch (const MalformedArchive& error) {
                    result.state = Stops;
                    result.error = error;
                    break;
                } catch (const std::bad_alloc&) {
                    result.state = Stops;
                    result.outOfMemory = true;
                    break;
                }
            }
            // Entries after one that stops the run are never committed.
            settle(batch.first, results);
        }
    }

    const ArchiveView& img_;
    const ArchiveHead& head_;
    const Settings& settings_;
    const OutputFlags& flags_;
    FileSystem& fs_;
    const bool workersWrite_;
    const int placers_;

    std::mutex m_;
    std::condition_variable room_;    // slots went: the workers may take more
    std::condition_variable ready_;   // the first slot may be done
    std::condition_variable cleared_; // clearedUpTo_ or stopAt_ moved
    std::deque<Slot> slots_;          // entries base_ .. claimed_ - 1
    int base_ = 0;                    // the next entry to commit
    int claimed_ = 0;                 // the next entry to take
    int clearedUpTo_ = 0;             // no entry before it stops the run
    int stopAt_ = INT32_MAX;          // the first entry that stops the run
    int waitingLarge_ = 0;            // workers in waitForEarlier
    int64_t nextPos_;                 // the name field of entry claimed_
    int limit_;                       // entries that may be taken
    Next next_;
    MalformedArchive locateError_{};
    uint64_t pendingBytes_ = 0;
    bool quit_ = false;
    bool broken_ = false;
    std::vector<std::unique_ptr<WorkerState>> states_;
    std::vector<std::thread> threads_;
};

} // namespace

// Whether two entries' selected outputs have the same name (a separator
// written twice counting as once). Only the entries that can be located are
// looked at: no file is made for any entry after one that cannot.
bool namesRepeat(const ArchiveView& img, const ArchiveHead& head, const Settings& settings,
                 const OutputFlags& flags) {
    const NamingRules rules = namingRules(settings);
    std::unordered_set<std::string> seen;
    auto repeats = [&](std::string name) {
        name.erase(std::unique(name.begin(), name.end(),
                               [](char a, char b) { return a == kDirSeparator && b == a; }),
                   name.end());
        return !seen.insert(std::move(name)).second;
    };
    int64_t pos = head.firstEntry;
    try {
        for (int i = 0; i < head.nbrOfImg; ++i) {
            const NameField name = readNameField(img, pos);
            const int64_t record = advance(pos, kNameFieldSize);
            const RecordHead h = readHead(img, record);
            if (kindOf(name) == EntryKind::Rle) {
                RlePaths names = rleOutputNames(name, rules);
                if ((flags.make_rle && repeats(std::move(names.name2))) ||
                    (flags.make_mask && repeats(std::move(names.name3)))) {
                    return true;
                }
                pos = advance(record, rleRecordLength(h));
            } else {
                if (flags.make_bmp && repeats(bitmapOutputName(name, rules))) {
                    return true;
                }
                pos = advance(record, bitmapRecordLength(h));
            }
        }
    } catch (const MalformedArchive&) {
    }
    return false;
}

bool convertArchive(const ArchiveView& img, const Settings& settings, const OutputFlags& flags,
                    FileSystem& fs, int threads) {
    const ArchiveHead head = readArchiveHead(img);
    if (threads <= 1 || head.nbrOfImg <= 1) {
        return convertInOrder(img, head, settings, flags, fs);
    }
#ifdef _WIN32
    // The Windows file layer gathers the spans of a write in one buffer of
    // its own: there one thread (the calling one) writes every file.
    constexpr bool workersWrite = false;
#else
    constexpr bool workersWrite = true;
#endif
    // Files are made on several threads only where no two entries share a
    // path, so that the later entry's file is the one left.
    const int placers =
        workersWrite && !namesRepeat(img, head, settings, flags) ? std::min(threads, kPlacers) : 1;
    Pipeline pipe(img, head, settings, flags, fs, std::min({threads, head.nbrOfImg, kMaxWorkers}),
                  placers, workersWrite);
    return pipe.commitAll();
}

} // namespace s2b
