/*
 * Works out an entry's kind and its output file names from its name field, by string work alone.
 * entryPath joins directory and field and marks the spot after the first '.', where entryKind then
 * looks for the kind letter. The output names start from baseName instead, and the path functions
 * put the directory in front of them.
 */
#include "naming.hpp"

#include <algorithm>

namespace s2b {

EntryPath entryPath(const std::string& outputDir, const NameField& field) {
    EntryPath p;
    p.name = outputDir;
    p.name += kDirSeparator;
    p.name.append(field.begin(), field.end());
    const auto dot = std::find(field.begin(), field.end(), '.');
    const size_t d = static_cast<size_t>(dot - field.begin());
    // The 2 stands for the separator and the '.' itself: "out" with "HERO.R01" gives 3 + 4 + 2 =
    // 9, the index of 'R'. Without a '.', d is the field's length and the position falls past the
    // end of the path, which entryKind checks before reading.
    p.name_pos = outputDir.size() + d + 2;
    return p;
}

EntryKind entryKind(const EntryPath& path) {
    const bool rle = path.name_pos < path.name.size() && path.name[path.name_pos] == kRleKindLetter;
    return rle ? EntryKind::Rle : EntryKind::Bitmap;
}

std::string baseName(const NameField& field) {
    const auto end = std::find_if(field.begin(), field.end(),
                                  [](uint8_t ch) { return ch == '.' || ch == '\0'; });
    return std::string(field.begin(), end);
}

std::string nativeSeparators(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', kDirSeparator);
#endif
    return path;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == kDirSeparator || dir.back() == '/') {
        return dir + name;
    }
    return dir + kDirSeparator + name;
}

std::string defaultOutputDir(const std::string& archivePath) {
#ifdef _WIN32
    const size_t slash = archivePath.find_last_of("/\\:");
#else
    const size_t slash = archivePath.find_last_of('/');
#endif
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = archivePath.find_last_of('.');
    // A dot in a directory name or at the start of the file name is no extension: "a.b/file"
    // becomes "a.b/file_out", while "x/y.dat" becomes "x/y".
    if (dot != std::string::npos && dot > nameStart) {
        return archivePath.substr(0, dot);
    }
    return archivePath + "_out";
}

RlePaths rleOutputNames(const NameField& field, const NamingRules& rules) {
    // With the default rules, the stem "HERO" gives "HERO.BMP" and "HERO.MASK.BMP".
    const std::string stem = baseName(field);
    return {stem + "." + rules.rleExt, stem + rules.maskMarker + "." + rules.rleExt};
}

std::string bitmapOutputName(const NameField& field, const NamingRules& rules) {
    return baseName(field) + "." + rules.bitmapExt;
}

namespace {

std::string inOutputDir(const std::string& outputDir, const std::string& name) {
    return outputDir + kDirSeparator + name;
}

} // namespace

RlePaths rleOutputPaths(const std::string& outputDir, const NameField& field,
                        const NamingRules& rules) {
    const RlePaths names = rleOutputNames(field, rules);
    return {inOutputDir(outputDir, names.name2), inOutputDir(outputDir, names.name3)};
}

std::string bitmapOutputPath(const std::string& outputDir, const NameField& field,
                             const NamingRules& rules) {
    return inOutputDir(outputDir, bitmapOutputName(field, rules));
}

} // namespace s2b
