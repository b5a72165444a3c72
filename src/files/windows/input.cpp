#include "layer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace s2b {
namespace sys {

namespace {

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

// The archive, read through its handle: the 64-bit length and the identity
// are taken from the handle when it is opened.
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

} // namespace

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

} // namespace sys

ArchiveBuffer::ArchiveBuffer(uint64_t size) : data_(new uint8_t[size]), size_(size) {}

ArchiveBuffer::~ArchiveBuffer() {
    delete[] data_;
}

} // namespace s2b
