// Output naming: the entry path and the paths of each entry's files.
#pragma once

#include "archive.hpp"
#include "settings.hpp"

#include <cstddef>
#include <string>

namespace s2b {

#ifdef _WIN32
constexpr char kDirSeparator = '\\';
#else
constexpr char kDirSeparator = '/';
#endif

// The output directory, a separator and all 32 bytes of the name field;
// name_pos is the position after the field's first '.' (if it has one).
struct EntryPath {
    std::string name;
    size_t name_pos = 0;
};
EntryPath entryPath(const std::string& outputDir, const NameField& field);

// The kind letter stands at name_pos; a field without a '.', or whose only
// '.' is its last byte, has none.
EntryKind entryKind(const EntryPath& path);

// The name field up to its first '.' or NUL.
std::string baseName(const NameField& field);

struct RlePaths {
    std::string name2; // picture
    std::string name3; // mask
};
// The file names, inside the output directory.
RlePaths rleOutputNames(const NameField& field, const Settings& s);
std::string bitmapOutputName(const NameField& field, const Settings& s);
// The paths: the output directory, a separator and the name.
RlePaths rleOutputPaths(const NameField& field, const Settings& s);
std::string bitmapOutputPath(const NameField& field, const Settings& s);

} // namespace s2b
