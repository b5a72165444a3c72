#include "in_flight.hpp"
#include "layer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace s2b::sys {

namespace {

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
// stays as it was, and an output that fails or is dropped is deleted. Its
// handle stays open until the file is in place, so that no other run takes
// the temporary for one abandoned.
//
// Nothing after the file is made allocates: the temporary name has its room
// reserved before.
class HandleOutputFile final : public OutputFile {
  public:
    HandleOutputFile(const std::string& path, std::shared_ptr<OutputDir> dir,
                     std::shared_ptr<const KeptFiles> keep, AtPath atPath)
        : path_(path), dir_(std::move(dir)), keep_(std::move(keep)), atPath_(atPath) {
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
        removeLeftovers();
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

    // Moves the file, still open (it shares deletion, which a move takes),
    // over its path; AtPath::Keep only to a free path. The handle is gone
    // after close, whatever happens.
    bool close() override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool ok = false;
        {
            NamingWindow window;
            const DWORD flags = atPath_ == AtPath::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
            ok = MoveFileExA(tmp_.c_str(), path_.c_str(), flags) != 0 ||
                 fail(openError(GetLastError(), path_));
            if (ok) {
                releaseOutput(slot_);
                slot_ = kOutputSlots;
            }
        }
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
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
    void nameBeside() { tempNameBeside(path_, kSeparators, uint64_t{GetCurrentProcessId()}, tmp_); }

    // The temporaries that runs ended by force left for this path: those in
    // the output directory are found by one look at it; a path outside it
    // has its own directory looked at.
    void removeLeftovers() {
        if (dir_ == nullptr) {
            removeLeftoversBeside(path_);
        } else {
            dir_->removeLeftoversOf(path_.c_str() + dir_->prefix.size());
        }
    }

    // The temporary file is not moved in place: it is deleted.
    void drop() {
        DeleteFileA(tmp_.c_str());
        releaseOutput(slot_);
        slot_ = kOutputSlots;
    }

    std::string path_;
    std::string tmp_;
    std::shared_ptr<OutputDir> dir_;
    std::shared_ptr<const KeptFiles> keep_;
    AtPath atPath_;
    std::error_code error_; // why the output failed
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    InFlight flight_;
    size_t slot_ = kOutputSlots;
};

} // namespace

std::unique_ptr<OutputFile> makeOutput(const std::string& path, std::shared_ptr<OutputDir> dir,
                                       std::shared_ptr<const KeptFiles> keep, AtPath atPath) {
    auto out = std::make_unique<HandleOutputFile>(path, std::move(dir), std::move(keep), atPath);
    out->open();
    return out;
}

} // namespace s2b::sys
