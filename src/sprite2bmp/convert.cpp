#include "convert.hpp"

#include "bmp.hpp"
#include "decode.hpp"
#include "naming.hpp"
#include "ordered_pool.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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
// A feeding thread hands the entries out in file order, in batches, to the
// workers of an ordered-commit pool (ordered_pool.hpp), which decode them. A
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
constexpr uint64_t kBatchFileBytes = 64 * 1024;
constexpr size_t kBatchEntries = 256;

// An entry's share of a batch: the files it made, and whether one of
// them was not written in full.
struct EntryResult {
    std::vector<MadeFile> files;
    bool failed = false;
};

// Entries one worker takes together: small ones, or one large one.
struct Batch {
    int first = 0;
    std::vector<int64_t> positions; // of their name fields
    bool large = false;
};

using BatchResult = std::vector<EntryResult>;
using ConvertPool = OrderedPool<Batch, BatchResult>;

// A placing thread takes this many entries at most at a time.
constexpr size_t kEntriesPerHold = 64;

// What one worker keeps from batch to batch.
struct WorkerState {
    WorkerState(FileSystem& fs, const std::vector<PaletteRgb>& rgb, const Settings& settings)
        : holding(fs), bmp(holding, rgb, maskPalette(maskColours(settings))) {}
    Holding holding;
    BmpPair bmp;
    EntryRecord e;
    DecodeScratch scratch;
};

// The next entry to take: where it is, and what its files need. The name
// field and head are read here only to find the entry after it; the worker
// reads them again, checked with everything else, so that an entry that
// cannot even be located fails in its worker.
struct Located {
    int64_t pos = 0;
    int64_t after = 0; // the entry after it
    bool large = false;
    uint64_t bytes = 0; // of its files in memory
    bool last = false;  // no entry after it can be located
};

class Conversion {
  public:
    Conversion(const ArchiveView& img, const ArchiveHead& head, const Settings& settings,
               const OutputFlags& flags, FileSystem& fs, bool workersWrite)
        : img_(img), head_(head), settings_(settings), flags_(flags), fs_(fs),
          workersWrite_(workersWrite) {}

    // Converts every entry on `workers` threads, their files placed by
    // `placers` threads (the calling one among them). Throws
    // MalformedArchive (or std::bad_alloc) for the first entry that stops
    // the run, once every entry before it is placed. Returns whether every
    // output was written in full.
    bool run(int workers, int placers) {
        // Everything a worker holds is made here, so that memory that runs
        // out before any entry is taken fails the run even when the other
        // workers could have done without this one.
        for (int i = 0; i < workers; ++i) {
            states_.push_back(std::make_unique<WorkerState>(fs_, head_.rgb, settings_));
        }
        ConvertPool pool(workers, PoolBudget{kPendingBytes, kPendingEntries},
                         [this](Batch& b, size_t index, size_t worker, BatchResult& result) {
                             convertBatch(b, index, *states_[worker], result);
                         });
        pool_ = &pool;
        std::thread feeder;
        try {
            feeder = startQuietThread([&] { feed(pool); });
        } catch (const std::system_error&) {
            throw std::bad_alloc(); // the run cannot go on
        }
        bool ok = false;
        std::exception_ptr error;
        try {
            ok = placeAll(pool, placers);
        } catch (...) {
            error = std::current_exception();
            pool.stop();
        }
        feeder.join();
        if (error) {
            std::rethrow_exception(error);
        }
        return ok;
    }

  private:
    Located locate(int64_t pos) const {
        Located l;
        l.pos = pos;
        try {
            const NameField name = readNameField(img_, pos);
            const int64_t record = advance(pos, kNameFieldSize);
            const RecordHead h = readHead(img_, record);
            const bool rle = kindOf(name) == EntryKind::Rle;
            const uint64_t fileSize = bmpFileSize(h.width, h.height);
            const int files = rle ? (flags_.make_rle ? 1 : 0) + (flags_.make_mask ? 1 : 0)
                                  : (flags_.make_bmp ? 1 : 0);
            l.large = workersWrite_ && files > 0 && fileSize > kWriteBufferSize;
            l.bytes = l.large ? 0 : fileSize * static_cast<uint64_t>(files);
            l.after = advance(record, rle ? rleRecordLength(h) : bitmapRecordLength(h));
        } catch (const MalformedArchive&) {
            l.last = true; // its worker fails it; nothing after it is taken
        }
        return l;
    }

    // The submitting thread: the entries in file order, in batches of
    // small entries (about kBatchFileBytes of files, at most kBatchEntries)
    // or of one large one, as the pending budget lets them out.
    void feed(ConvertPool& pool) {
        std::exception_ptr error;
        try {
            int index = 0;
            int64_t pos = head_.firstEntry;
            bool lastTaken = false;
            std::optional<Located> next;
            auto peek = [&]() -> const Located& {
                if (!next) {
                    next = locate(pos);
                }
                return *next;
            };
            auto take = [&](Batch& b, uint64_t& bytes) {
                b.positions.push_back(next->pos);
                bytes += next->bytes;
                pos = next->after;
                lastTaken = next->last;
                next.reset();
                ++index;
            };
            while (index < head_.nbrOfImg && !lastTaken) {
                const std::optional<PoolBudget> room = pool.waitForRoom(peek().bytes, 1);
                if (!room) {
                    break;
                }
                Batch b;
                b.first = index;
                b.large = next->large;
                uint64_t bytes = 0;
                take(b, bytes);
                while (!b.large && !lastTaken && index < head_.nbrOfImg &&
                       b.positions.size() < std::min(kBatchEntries, room->entries)) {
                    const Located& l = peek();
                    if (l.large || bytes + l.bytes > std::min(kBatchFileBytes, room->bytes)) {
                        break;
                    }
                    take(b, bytes);
                }
                const size_t entries = b.positions.size();
                pool.submit(std::move(b), bytes, entries);
            }
        } catch (...) {
            error = std::current_exception();
        }
        pool.close(error);
    }

    // A worker: the batch's entries checked and decoded. A large entry's
    // files are written only once no entry before it can stop the run.
    void convertBatch(const Batch& batch, size_t index, WorkerState& state, BatchResult& results) {
        results.resize(batch.positions.size());
        for (size_t i = 0; i < batch.positions.size(); ++i) {
            EntryResult& result = results[i];
            try {
                readEntry(img_, head_, batch.positions[i], batch.first + static_cast<int>(i),
                          recordUse(flags_), state.e);
                if (batch.large) {
                    pool_->markChecked(index);
                    if (!pool_->waitForEarlier(index)) {
                        return; // never committed
                    }
                }
                state.holding.target(&result.files, batch.large);
                convertEntry(img_, state.e, settings_, flags_, state.scratch, state.bmp);
                result.failed = state.bmp.takeFailed();
            } catch (...) {
                // The entries before it are committed; nothing after it.
                results.resize(i);
                throw;
            }
        }
    }

    // The placing threads, the calling one among them: every entry's files
    // made or put in place, in entry order, a few dozen at a time.
    bool placeAll(ConvertPool& pool, int placers) {
        std::atomic<bool> ok{true};
        std::mutex m;
        std::exception_ptr stopped;
        auto stop = [&] {
            {
                const std::lock_guard<std::mutex> lock(m);
                if (!stopped) {
                    stopped = std::current_exception();
                }
            }
            pool.stop();
        };
        auto place = [&] {
            try {
                std::vector<BatchResult> done;
                while (pool.take(done, kEntriesPerHold)) {
                    if (!placeEntries(done)) {
                        ok = false;
                    }
                    done.clear();
                }
            } catch (...) {
                stop();
            }
        };
        std::vector<std::thread> others;
        others.reserve(static_cast<size_t>(placers));
        for (int i = 1; i < placers; ++i) {
            try {
                others.push_back(startQuietThread(place));
            } catch (const std::system_error&) {
                break; // fewer threads place the files
            } catch (...) {
                stop();
                break;
            }
        }
        place();
        for (std::thread& t : others) {
            t.join();
        }
        if (stopped) {
            std::rethrow_exception(stopped);
        }
        return ok;
    }

    bool placeEntries(std::vector<BatchResult>& done) {
        bool ok = true;
        for (BatchResult& batch : done) {
            for (EntryResult& r : batch) {
                ok = ok && !r.failed;
                for (MadeFile& f : r.files) {
                    ok = place(f) && ok;
                }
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

    const ArchiveView& img_;
    const ArchiveHead& head_;
    const Settings& settings_;
    const OutputFlags& flags_;
    FileSystem& fs_;
    const bool workersWrite_;
    std::vector<std::unique_ptr<WorkerState>> states_;
    ConvertPool* pool_ = nullptr;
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
    Conversion conversion(img, head, settings, flags, fs, workersWrite);
    return conversion.run(std::min({threads, head.nbrOfImg, kMaxWorkers}), placers);
}

} // namespace s2b
