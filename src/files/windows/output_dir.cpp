#include "in_flight.hpp"
#include "layer.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace s2b::sys {

namespace {

// Letter case as Windows ignores it in names, for the ASCII letters.
std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// Every file (no directory) that pattern names in its directory and that is
// a temporary name beside a file: found(leaf, name of that file).
template <typename Found> void forEachTemporary(const std::string& pattern, Found found) {
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    std::string leaf, name;
    do {
        leaf = data.cFileName;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            isTemporaryName(leaf, name)) {
            found(leaf, name);
        }
    } while (FindNextFileA(h, &data));
    FindClose(h);
}

// A temporary that a live run is writing is open in it, for writing: it
// does not open without sharing, and stays. One that opens so is
// abandoned; a plain file (no directory, link, device, nor read-only) is
// deleted through that very handle when it closes.
void removeIfAbandoned(const std::string& temp) {
    const HANDLE h = CreateFileA(temp.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & kNotPlain) == 0) {
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    }
    CloseHandle(h);
}

} // namespace

void OutputDir::lookForLeftovers() {
    std::lock_guard<std::mutex> hold(lock);
    if (looked.load()) {
        return;
    }
    forEachTemporary(prefix + "*", [this](const std::string& leaf, const std::string& name) {
        leftovers[folded(name)].push_back(leaf);
    });
    anyLeftover.store(!leftovers.empty());
    looked.store(true);
}

void OutputDir::removeLeftoversOf(const char* name) {
    if (!looked.load()) {
        lookForLeftovers();
    }
    if (!anyLeftover.load()) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    const auto it = leftovers.find(folded(name));
    if (it == leftovers.end()) {
        return;
    }
    for (const std::string& temp : it->second) {
        removeIfAbandoned(prefix + temp);
    }
    leftovers.erase(it);
}

void removeLeftoversBeside(const std::string& path) {
    const size_t nameAt = path.find_last_of(kSeparators) + 1; // 0 without a directory
    const std::string dir = path.substr(0, nameAt);
    const std::string leaf = folded(path.substr(nameAt));
    std::vector<std::string> found;
    forEachTemporary(dir + "." + path.substr(nameAt) + ".*",
                     [&](const std::string& temp, const std::string& name) {
                         if (folded(name) == leaf) {
                             found.push_back(temp);
                         }
                     });
    for (const std::string& temp : found) {
        removeIfAbandoned(dir + temp);
    }
}

} // namespace s2b::sys
