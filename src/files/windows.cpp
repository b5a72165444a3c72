#include "filesys.hpp"
#include "in_flight.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace s2b {

namespace {

// The Windows file layer. Paths go to the ANSI calls as they are: their
// bytes 0x80-0xFF are read in the system's code page, the same for the
// archive, the output directory and every output.

// The most one ReadFile or WriteFile call is handed (its count is 32 bits).
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

// The console control handler: Ctrl+C, Ctrl+Break and closing the console
// delete the files being written (the slots) before the process ends, so
// that an interrupted run leaves none behind.

// Runs on a thread of its own. A file is made, or moved in place, and noted
// in the slots under the naming lock; the handler takes the lock and keeps
// it, so that it sees every file made under a name and no file is made
// after it. A file still open is deleted when its handle closes, which the
// end of the process does.
SRWLOCK namingLock = SRWLOCK_INIT;

BOOL WINAPI onConsoleEvent(DWORD event) {
    (void)event;
    AcquireSRWLockExclusive(&namingLock);
    for (std::atomic<const InFlight*>& slot : openOutputs) {
        const InFlight* file = slot.load();
        if (file != nullptr) {
            DeleteFileA(file->name);
        }
    }
    return FALSE; // the next handler, the system's, ends the process
}

class NamingWindow {
  public:
    NamingWindow() { AcquireSRWLockShared(&namingLock); }
    ~NamingWindow() { ReleaseSRWLockShared(&namingLock); }
    NamingWindow(const NamingWindow&) = delete;
    NamingWindow& operator=(const NamingWindow&) = delete;
};

// Once per process. No dialog box ever asks for a disk: a run that cannot
// reach a file fails like any other.
void installConsoleHandler() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Volume serial number and file index: the same file by any of its names.
FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (uint64_t{info.nFileIndexHigh} << 32) | uint64_t{info.nFileIndexLow}, true};
}

// The archive, read through its handle: the 64-bit length and the identity
// are taken from the handle when it is opened.
// The length and the write and change times of an open file: when one of
// them moves, the file changed.
struct FileState {
    uint64_t length = 0;
    LONGLONG written = 0;
    LONGLONG changed = 0;
};

bool stateOf(HANDLE h, FileState& state) {
    FILE_BASIC_INFO basic{};
    LARGE_INTEGER size{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        return false;
    }
    state = {static_cast<uint64_t>(size.QuadPart), basic.LastWriteTime.QuadPart,
             basic.ChangeTime.QuadPart};
    return true;
}

class HandleInputFile final : public InputFile {
  public:
    HandleInputFile(HANDLE handle, uint64_t length, const FileId& id)
        : handle_(handle), length_(length), id_(id) {
        stateOf(handle_, state_);
    }
    ~HandleInputFile() override { CloseHandle(handle_); }
    HandleInputFile(const HandleInputFile&) = delete;
    HandleInputFile& operator=(const HandleInputFile&) = delete;

    uint64_t length() override { return length_; }
    FileId id() override { return id_; }

    // One read from the start, continued where the system hands back less.
    bool readAll(uint8_t* dst, uint64_t n) override {
        uint64_t done = 0;
        while (done < n) {
            const DWORD want = static_cast<DWORD>(std::min<uint64_t>(n - done, kMaxTransfer));
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(done);
            at.OffsetHigh = static_cast<DWORD>(done >> 32);
            DWORD got = 0;
            if (!ReadFile(handle_, dst + done, want, &got, &at) || got == 0) {
                return false;
            }
            done += got;
        }
        return true;
    }

    bool unchanged() override {
        FileState now;
        if (!stateOf(handle_, now)) {
            return false;
        }
        if (now.length == state_.length && now.written == state_.written &&
            now.changed == state_.changed) {
            return true;
        }
        state_ = now;
        length_ = now.length;
        return false;
    }

  private:
    HANDLE handle_;
    uint64_t length_;
    FileId id_;
    FileState state_;
};

// Why a file did not open, as the errno value of the same meaning.
std::error_code openError(DWORD code, const std::string& path) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED: {
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::make_error_code(std::errc::is_a_directory);
        }
        return std::make_error_code(std::errc::permission_denied);
    }
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::make_error_code(std::errc::no_space_on_device);
    default:
        return std::make_error_code(std::errc::io_error);
    }
}

// Why what stands at the path is not replaced; empty when nothing stands
// there, or a regular file that is not the archive and not read-only (and
// with AtPath::Keep, nothing at all). The path is opened without following
// a reparse point, so that a symbolic link or a junction is seen as what it
// is.
std::error_code refusal(const std::string& path, const KeptFiles& keep, AtPath atPath) {
    const HANDLE h = CreateFileA(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? std::error_code() : openError(error, path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::error_code why;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
        why = notRegularFile();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = std::make_error_code(std::errc::is_a_directory);
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        why = notRegularFile();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        why = std::make_error_code(std::errc::permission_denied);
    } else if (isKept(idOf(info), keep)) {
        why = fileError(FileError::KeptIntact);
    } else if (atPath == AtPath::Keep) {
        why = std::make_error_code(std::errc::file_exists);
    }
    CloseHandle(h);
    return why;
}

// Spans are copied into this block and written a block at a time. One run
// writes from one thread, and every writeSpans call empties the block.
constexpr size_t kGatherSize = size_t{1} << 20;
alignas(4096) uint8_t gatherBlock[kGatherSize];

// An output is written under a temporary name beside its path and moved
// over the path only when it is complete: until then whatever stood there
// stays as it was, and an output that fails or is dropped is deleted.
//
// Nothing after the file is made allocates: the temporary name has its room
// reserved before.
class HandleOutputFile final : public OutputFile {
  public:
    HandleOutputFile(const std::string& path, std::shared_ptr<const KeptFiles> keep, AtPath atPath)
        : path_(path), keep_(std::move(keep)), atPath_(atPath) {
        tmp_.reserve(path_.size() + kTmpSuffix);
    }
    ~HandleOutputFile() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            drop();
        }
    }
    HandleOutputFile(const HandleOutputFile&) = delete;
    HandleOutputFile& operator=(const HandleOutputFile&) = delete;

    // Makes the temporary file; false when the path is refused or the file
    // cannot be made, and error() says why.
    bool open() {
        if (const std::error_code why = refusal(path_, *keep_, atPath_)) {
            return fail(why);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            nameBeside();
            // FILE_SHARE_DELETE: the console handler can delete it while
            // it is open.
            NamingWindow window;
            handle_ = CreateFileA(tmp_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                flight_.name = tmp_.c_str();
                slot_ = holdOutput(&flight_);
                return true;
            }
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                return fail(openError(error, tmp_));
            }
        }
        return fail(std::make_error_code(std::errc::file_exists));
    }

    std::error_code error() const override { return error_; }

    // An output whose file was not made fails every write and close().
    bool write(const uint8_t* data, size_t n) override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        while (n > 0) {
            const DWORD want = static_cast<DWORD>(std::min<size_t>(n, kMaxTransfer));
            DWORD put = 0;
            if (!WriteFile(handle_, data, want, &put, nullptr)) {
                return fail(openError(GetLastError(), path_));
            }
            if (put == 0) {
                return fail(std::make_error_code(std::errc::no_space_on_device));
            }
            data += put;
            n -= put;
        }
        return true;
    }

    // Small spans (the rows of a bitmap and their padding) are gathered
    // into blocks; a span of a block or more goes out as it is.
    bool writeSpans(const ByteSpan* spans, size_t count) override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        size_t used = 0;
        for (const ByteSpan* span = spans; span != spans + count; ++span) {
            if (span->size > kGatherSize - used) {
                if (!write(gatherBlock, used)) {
                    return false;
                }
                used = 0;
            }
            if (span->size >= kGatherSize) {
                if (!write(span->data, span->size)) {
                    return false;
                }
                continue;
            }
            if (span->size > 0) {
                std::memcpy(gatherBlock + used, span->data, span->size);
                used += span->size;
            }
        }
        return write(gatherBlock, used);
    }

    // Sets the file's allocation aside at once, its length kept.
    void reserve(uint64_t size) override {
        if (handle_ == INVALID_HANDLE_VALUE ||
            size > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max())) {
            return;
        }
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        SetFileInformationByHandle(handle_, FileAllocationInfo, &allocation, sizeof allocation);
    }

    // The handle is gone after close, whatever it reports. AtPath::Keep
    // moves the file only to a free path.
    bool close() override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool ok = CloseHandle(handle_) != 0 || fail(openError(GetLastError(), path_));
        handle_ = INVALID_HANDLE_VALUE;
        if (ok) {
            NamingWindow window;
            const DWORD flags = atPath_ == AtPath::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
            ok = MoveFileExA(tmp_.c_str(), path_.c_str(), flags) != 0 ||
                 fail(openError(GetLastError(), path_));
            if (ok) {
                releaseOutput(slot_);
                slot_ = kOutputSlots;
            }
        }
        if (!ok) {
            drop();
        }
        return ok;
    }

  private:
    // ".NAME.XXXXXX" and its NUL.
    static constexpr size_t kTmpSuffix = 2 + 6 + 1;

    // Notes why the output failed, the first reason only; false.
    bool fail(std::error_code why) {
        if (!error_) {
            error_ = why;
        }
        return false;
    }

    // A fresh temporary name beside the path, in the room reserved for it.
    void nameBeside() { tempNameBeside(path_, "/\\:", uint64_t{GetCurrentProcessId()}, tmp_); }

    // The temporary file is not moved in place: it is deleted.
    void drop() {
        DeleteFileA(tmp_.c_str());
        releaseOutput(slot_);
        slot_ = kOutputSlots;
    }

    std::string path_;
    std::string tmp_;
    std::shared_ptr<const KeptFiles> keep_;
    AtPath atPath_;
    std::error_code error_; // why the output failed
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    InFlight flight_;
    size_t slot_ = kOutputSlots;
};

// An output that cannot be made is given all the same, failed, so that its
// error() tells why.
std::unique_ptr<OutputFile> createOutput(const std::string& path,
                                         std::shared_ptr<const KeptFiles> keep, AtPath atPath) {
    auto out = std::make_unique<HandleOutputFile>(path, std::move(keep), atPath);
    out->open();
    return out;
}

// Only a file on disk is read: a directory does not open without backup
// semantics, and a device, console or pipe is refused after the open,
// which never waits for it.
std::unique_ptr<InputFile> openInput(const std::string& path, std::error_code& error) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = openError(GetLastError(), path);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(h, &size) ||
        size.QuadPart < 0) {
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    ? std::make_error_code(std::errc::is_a_directory)
                    : notRegularFile();
        CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<HandleInputFile>(h, static_cast<uint64_t>(size.QuadPart), idOf(info));
}

// UTF-8 as UTF-16; false when it is no UTF-8.
bool toWide(const std::string& utf8, std::wstring& wide) {
    if (utf8.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    const int size = static_cast<int>(utf8.size());
    if (size == 0) {
        wide.clear();
        return true;
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide.assign(static_cast<size_t>(n), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), n) ==
           n;
}

// UTF-8 to UTF-16 to the code page, each character exactly or not at all.
std::string inCodePage(const std::string& utf8) {
    if (GetACP() == CP_UTF8) {
        return utf8;
    }
    std::wstring wide;
    if (utf8.empty() || !toWide(utf8, wide)) {
        return {};
    }
    const int wideSize = static_cast<int>(wide.size());
    BOOL lacking = FALSE;
    const int ansiSize = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideSize,
                                             nullptr, 0, nullptr, &lacking);
    if (ansiSize <= 0 || lacking) {
        return {};
    }
    std::string ansi(static_cast<size_t>(ansiSize), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideSize, ansi.data(), ansiSize,
                        nullptr, nullptr);
    return ansi;
}

// A name in the code page as UTF-16, then UTF-8: the characters the system
// shows for it. The name as it is where the code page is UTF-8 already or
// the name holds a byte it does not map.
std::string fromCodePage(const std::string& ansi) {
    if (GetACP() == CP_UTF8 || ansi.empty() || ansi.size() > static_cast<size_t>(INT_MAX)) {
        return ansi;
    }
    const int ansiSize = static_cast<int>(ansi.size());
    const int wideSize =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), ansiSize, nullptr, 0);
    if (wideSize <= 0) {
        return ansi;
    }
    std::wstring wide(static_cast<size_t>(wideSize), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), ansiSize, wide.data(), wideSize);
    const int utf8Size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr);
    if (utf8Size <= 0) {
        return ansi;
    }
    std::string utf8(static_cast<size_t>(utf8Size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, utf8.data(), utf8Size, nullptr, nullptr);
    return utf8;
}

// The files (not directories) that a pattern's '*' and '?' name in its own
// directory, in the order of their names without case, each with the
// pattern's directory before it, as a shell would give them.
std::vector<std::string> filesMatching(const std::string& pattern) {
    const size_t nameAt = pattern.find_last_of("\\/:") + 1; // 0 without a directory
    if (pattern.find_first_of("*?", nameAt) == std::string::npos) {
        return {pattern};
    }
    std::vector<std::string> found;
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                found.push_back(pattern.substr(0, nameAt) + data.cFileName);
            }
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
    if (found.empty()) {
        return {pattern};
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return lstrcmpiA(a.c_str(), b.c_str()) < 0;
    });
    return found;
}

class StdFileSystem final : public FileSystem {
  public:
    StdFileSystem() { installConsoleHandler(); }

    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        return openInput(path, error);
    }

    void makeDirectory(const std::string& path) override {
        // The ANSI call, as for the files: std::filesystem would read the
        // bytes 0x80-0x9F of the path otherwise than the system's code page.
        CreateDirectoryA(path.c_str(), nullptr);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return createOutput(path, kept_, AtPath::Replace);
    }

    std::unique_ptr<OutputFile> createWhole(const std::string& path, AtPath atPath) override {
        return createOutput(path, kept_, atPath);
    }

    void keepIntact(const KeptFiles& ids) override {
        kept_ = std::make_shared<const KeptFiles>(ids);
    }

    void removeEmptyDirectory(const std::string& path) override { RemoveDirectoryA(path.c_str()); }

    std::string nativeName(const std::string& utf8) override { return inCodePage(utf8); }

    std::string nameText(const std::string& native) override { return fromCodePage(native); }

    std::vector<std::string> expandWildcards(const std::string& arg) override {
        return filesMatching(arg);
    }

  private:
    std::shared_ptr<const KeptFiles> kept_ = std::make_shared<const KeptFiles>();
};

} // namespace

FileSystem& realFileSystem() {
    static StdFileSystem fs;
    return fs;
}

ArchiveBuffer::ArchiveBuffer(uint64_t size) : data_(new uint8_t[size]), size_(size) {}

ArchiveBuffer::~ArchiveBuffer() {
    delete[] data_;
}

Terminal errorTerminal() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode)) {
        return Terminal::None;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
        SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return Terminal::Escapes;
    }
    return Terminal::Plain;
}

// fnmatch(3) with FNM_CASEFOLD in the C locale, which Windows lacks: byte
// by byte, '*' any bytes, '?' one, '[...]' one of a set of bytes and ranges
// ('!' or '^' first: none of them; ']' first: itself), '\\' the next byte
// itself, ASCII letters without regard to case.
namespace {

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The set at p (just past its '['), against c: whether c is in it, and
// where the pattern goes on; nullptr when the set has no ']' (then the '['
// is a plain byte).
const char* inSet(const char* p, char c, bool& matched) {
    const bool negated = *p == '!' || *p == '^';
    if (negated) {
        ++p;
    }
    bool in = false;
    for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
        char low = *p++;
        if (low == '\\' && *p != '\0') {
            low = *p++;
        }
        char high = low;
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            high = p[1] == '\\' && p[2] != '\0' ? p[2] : p[1];
            p += p[1] == '\\' && p[2] != '\0' ? 3 : 2;
        }
        const auto u = static_cast<unsigned char>(c);
        const auto fu = static_cast<unsigned char>(folded(c));
        const auto lo = static_cast<unsigned char>(folded(low));
        const auto hi = static_cast<unsigned char>(folded(high));
        in = in ||
             (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high)) ||
             (fu >= lo && fu <= hi);
    }
    if (*p != ']') {
        return nullptr;
    }
    matched = in != negated;
    return p + 1;
}

bool matches(const char* p, const char* n) {
    for (; *p != '\0'; ++n) {
        if (*p == '*') {
            while (*p == '*') {
                ++p;
            }
            for (const char* rest = n;; ++rest) {
                if (matches(p, rest)) {
                    return true;
                }
                if (*rest == '\0') {
                    return false;
                }
            }
        }
        if (*n == '\0') {
            return false;
        }
        if (*p == '?') {
            ++p;
            continue;
        }
        if (*p == '[') {
            bool matched = false;
            if (const char* after = inSet(p + 1, *n, matched)) {
                if (!matched) {
                    return false;
                }
                p = after;
                continue;
            }
        }
        if (*p == '\\' && p[1] != '\0') {
            ++p;
        }
        if (folded(*p) != folded(*n)) {
            return false;
        }
        ++p;
    }
    return *n == '\0';
}

} // namespace

bool namePatternMatches(const std::string& pattern, const std::string& name) {
    return matches(pattern.c_str(), name.c_str());
}

uint64_t physicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t{status.ullTotalPhys} : 0;
}

} // namespace s2b
