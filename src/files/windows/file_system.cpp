#include "layer.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace s2b {
namespace sys {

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

namespace {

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

    // A new run: its outputs are outside any output directory until it
    // makes one.
    std::unique_ptr<InputFile> openRead(const std::string& path, std::error_code& error) override {
        outputDir_.reset();
        return openInput(path, error);
    }

    void makeDirectory(const std::string& path) override {
        // The ANSI call, as for the files: std::filesystem would read the
        // bytes 0x80-0x9F of the path otherwise than the system's code page.
        CreateDirectoryA(path.c_str(), nullptr);
        outputDir_.reset();
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return;
        }
        auto dir = std::make_shared<OutputDir>();
        dir->prefix = path.back() == '\\' || path.back() == '/' ? path : path + '\\';
        outputDir_ = std::move(dir);
    }

    std::unique_ptr<OutputFile> create(const std::string& path) override {
        return makeOutput(path, dirOf(path), kept_, AtPath::Replace);
    }

    std::unique_ptr<OutputFile> createWhole(const std::string& path, AtPath atPath) override {
        return makeOutput(path, dirOf(path), kept_, atPath);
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
    // The output directory when path names a file right in it: the
    // directory's path as it was made, then the file's name.
    std::shared_ptr<OutputDir> dirOf(const std::string& path) const {
        const OutputDir* d = outputDir_.get();
        if (d == nullptr || path.size() <= d->prefix.size() ||
            path.compare(0, d->prefix.size(), d->prefix) != 0 ||
            path.find_first_of(kSeparators, d->prefix.size()) != std::string::npos) {
            return nullptr;
        }
        return outputDir_;
    }

    std::shared_ptr<const KeptFiles> kept_ = std::make_shared<const KeptFiles>();
    std::shared_ptr<OutputDir> outputDir_;
};

} // namespace

} // namespace sys

FileSystem& realFileSystem() {
    static sys::StdFileSystem fs;
    return fs;
}

} // namespace s2b
