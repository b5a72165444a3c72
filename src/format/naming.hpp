// Output naming: the entry path and the paths of each entry's files.
#pragma once

#include "archive.hpp"

#include <cstddef>
#include <string>

namespace s2b {

#ifdef _WIN32
constexpr char kDirSeparator = '\\';
#else
constexpr char kDirSeparator = '/';
#endif

// The path with each '/' as the platform's separator: on Windows, which
// takes both, '\\' (so that a path in a message shows one kind); elsewhere
// the path as it is.
std::string nativeSeparators(std::string path);

// A path in dir: dir, the separator unless dir is empty or ends with one,
// and name.
std::string joinPath(const std::string& dir, const std::string& name);

// The output directory used when no -o is given: the archive path without
// the extension of its file name, or the path with "_out" appended when the
// file name has no extension.
std::string defaultOutputDir(const std::string& archivePath);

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

// How output files are named: the extension of bitmap pictures, that of RLE
// pictures and masks, and the text between a mask's base name and its '.'.
struct NamingRules {
    std::string bitmapExt = "BMP";
    std::string rleExt = "BMP";
    std::string maskMarker = ".MASK";
};

struct RlePaths {
    std::string name2; // picture
    std::string name3; // mask
};
// The file names, inside the output directory.
RlePaths rleOutputNames(const NameField& field, const NamingRules& rules);
std::string bitmapOutputName(const NameField& field, const NamingRules& rules);
// The paths: the output directory, a separator and the name.
RlePaths rleOutputPaths(const std::string& outputDir, const NameField& field,
                        const NamingRules& rules);
std::string bitmapOutputPath(const std::string& outputDir, const NameField& field,
                             const NamingRules& rules);

} // namespace s2b
