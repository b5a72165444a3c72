// The write-path benchmark's baseline: the least a converter has to do to
// leave the converter's output tree on disk, done the fastest safe way.
// It reads the archive into private memory (which a converter must do, and
// which is counted), then writes a tree given as a pack file, already in
// memory, with no decoding at all.
//
//   sprite2bmp_floor -a ARCHIVE [-t N] [-R N] [-m safe|defer] PACK OUTDIR
//
// The archive is read by 4 threads, each reading its 2 MiB-aligned share
// into memory meant for huge pages and populated first. The files are
// written by N threads (-t, default 8) taking them in turn, names relative
// to the directory's descriptor:
//
//   safe   a free path is created with O_EXCL (a file over 512 KiB: an
//          unnamed O_TMPFILE file linked in when complete); a taken path is
//          looked at and, if a regular file, written under a temporary name
//          beside it and renamed over it. The way for a fresh directory.
//   defer  as safe, but a taken path is held open with O_PATH (fstat tells
//          it is a regular file), which keeps its inode past the rename: R
//          reaper threads (-R) close those descriptors, so that freeing the
//          old files happens off the writing threads. The way for a full
//          directory.
//
// PACK: a 32-bit count, then per file a 32-bit name length, the name, a
// 64-bit size and the bytes (all little-endian). The status is 0, or 4
// when a file could not be written.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uint64_t kUnnamedAbove = 512 * 1024;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr int kReaders = 4;
constexpr size_t kReapBatch = 64;

struct PackedFile {
    std::string name;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

std::atomic<int> failures{0};
std::atomic<bool> replacedSeen{false};
std::atomic<unsigned> tempCounter{0};
int dirFd = -1;
unsigned pidSeed = 0;

void fail() {
    failures.fetch_add(1);
}

// Reapers ----------------------------------------------------------------------

class Reapers {
  public:
    explicit Reapers(int n) {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this] { reap(); });
        }
    }
    bool on() const { return !threads_.empty(); }
    void hand(std::vector<int>& batch) {
        if (batch.empty()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(m_);
            fds_.insert(fds_.end(), batch.begin(), batch.end());
        }
        batch.clear();
        ready_.notify_one();
    }
    void finish() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

  private:
    void reap() {
        std::vector<int> mine;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_);
                ready_.wait(lock, [&] { return done_ || !fds_.empty(); });
                if (fds_.empty()) {
                    return;
                }
                while (!fds_.empty() && mine.size() < kReapBatch) {
                    mine.push_back(fds_.front());
                    fds_.pop_front();
                }
            }
            for (const int fd : mine) {
                close(fd);
            }
            mine.clear();
        }
    }
    std::mutex m_;
    std::condition_variable ready_;
    std::deque<int> fds_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// Reading the archive ------------------------------------------------------

bool preadAll(int fd, uint8_t* dst, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, dst + done, n - done, at + static_cast<off_t>(done));
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool readArchive(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(p);
    madvise(buffer, length, MADV_HUGEPAGE);
    const size_t share = ((length + kReaders - 1) / kReaders + kHugePage - 1) & ~(kHugePage - 1);
    std::atomic<bool> ok{true};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            const size_t a = share * static_cast<size_t>(i);
            const size_t b = std::min(length, a + share);
            if (a < b) {
                madvise(buffer + a, (b - a + 4095) & ~size_t{4095}, MADV_POPULATE_WRITE);
                if (!preadAll(fd, buffer + a, b - a, static_cast<off_t>(a))) {
                    ok = false;
                }
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    close(fd);
    return ok;
}

// Writing the tree ---------------------------------------------------------

void put(int fd, const uint8_t* p, uint64_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) {
            fail();
            return;
        }
        p += w;
        n -= static_cast<uint64_t>(w);
    }
}

std::string tempName(const std::string& name) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06x", (pidSeed * 7919u + tempCounter++) & 0xffffffu);
    return "." + name + suffix;
}

bool linkUnnamed(int fd, const std::string& to) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dirFd, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

int createFree(const std::string& name) {
    return openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void writeOne(const PackedFile& f, bool defer, Reapers& reapers, std::vector<int>& reapBatch) {
    const bool big = f.size > kUnnamedAbove;
    if (!big && !replacedSeen.load(std::memory_order_relaxed)) {
        const int fd = createFree(f.name);
        if (fd >= 0) {
            put(fd, f.data, f.size);
            close(fd);
            return;
        }
        if (errno != EEXIST) {
            fail();
            return;
        }
    }
    // A taken path, or one not yet tried: look at it.
    int old = -1;
    bool taken = false;
    struct stat st {};
    if (defer) {
        old = openat(dirFd, f.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (old < 0 && errno != ENOENT) {
            fail();
            return;
        }
        taken = old >= 0;
        if (taken && (fstat(old, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(old);
            fail();
            return;
        }
    } else if (fstatat(dirFd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            fail();
            return;
        }
        taken = true;
    } else if (errno != ENOENT) {
        fail();
        return;
    }
    replacedSeen.store(taken, std::memory_order_relaxed);
    std::string tmp;
    if (big) {
        const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            fail();
            return;
        }
        put(fd, f.data, f.size);
        if (!taken && linkUnnamed(fd, f.name)) {
            close(fd);
            return;
        }
        tmp = tempName(f.name);
        const bool linked = linkUnnamed(fd, tmp);
        close(fd);
        if (!linked) {
            fail();
            return;
        }
    } else if (!taken) {
        const int fd = createFree(f.name);
        if (fd < 0) {
            fail();
            return;
        }
        put(fd, f.data, f.size);
        close(fd);
        return;
    } else {
        tmp = tempName(f.name);
        const int fd = createFree(tmp);
        if (fd < 0) {
            fail();
            return;
        }
        put(fd, f.data, f.size);
        if (close(fd) != 0) {
            fail();
            unlinkat(dirFd, tmp.c_str(), 0);
            return;
        }
    }
    if (renameat(dirFd, tmp.c_str(), dirFd, f.name.c_str()) != 0) {
        fail();
        unlinkat(dirFd, tmp.c_str(), 0);
    }
    if (old >= 0) {
        if (!reapers.on()) {
            close(old);
            return;
        }
        reapBatch.push_back(old);
        if (reapBatch.size() == kReapBatch) {
            reapers.hand(reapBatch);
        }
    }
}

bool readPack(const char* path, std::vector<PackedFile>& files) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED || length < 4) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(p);
    uint32_t count = 0;
    std::memcpy(&count, bytes, 4);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameLength = 0;
        PackedFile f;
        if (at + 4 > length) {
            return false;
        }
        std::memcpy(&nameLength, bytes + at, 4);
        at += 4;
        if (nameLength > length - at || length - at - nameLength < 8) {
            return false;
        }
        f.name.assign(reinterpret_cast<const char*>(bytes + at), nameLength);
        at += nameLength;
        std::memcpy(&f.size, bytes + at, 8);
        at += 8;
        if (f.size > length - at) {
            return false;
        }
        f.data = bytes + at;
        at += f.size;
        files.push_back(std::move(f));
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: sprite2bmp_floor -a ARCHIVE [-t N] [-R N] [-m safe|defer] PACK "
                         "OUTDIR\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const char* archive = nullptr;
    int threads = 8;
    int reaperCount = 0;
    bool defer = false;
    int opt = 0;
    while ((opt = getopt(argc, argv, "a:t:R:m:")) != -1) {
        switch (opt) {
        case 'a':
            archive = optarg;
            break;
        case 't':
            threads = std::max(1, std::atoi(optarg));
            break;
        case 'R':
            reaperCount = std::max(0, std::atoi(optarg));
            break;
        case 'm':
            defer = std::strcmp(optarg, "defer") == 0;
            break;
        default:
            return usage();
        }
    }
    if (archive == nullptr || argc - optind != 2) {
        return usage();
    }
    pidSeed = static_cast<unsigned>(getpid());
    if (!readArchive(archive)) {
        return 2;
    }
    std::vector<PackedFile> files;
    if (!readPack(argv[optind], files)) {
        return 2;
    }
    const char* outDir = argv[optind + 1];
    mkdir(outDir, 0777);
    dirFd = open(outDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 4;
    }
    Reapers reapers(defer ? reaperCount : 0);
    std::atomic<size_t> next{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < threads; ++i) {
        writers.emplace_back([&] {
            std::vector<int> reapBatch;
            for (size_t k = next++; k < files.size(); k = next++) {
                writeOne(files[k], defer, reapers, reapBatch);
            }
            reapers.hand(reapBatch);
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    reapers.finish();
    return failures.load() != 0 ? 4 : 0;
}
