/*
 * Turns an entry's name field into its kind and its output file names. entryPath records where the
 * kind letter stands, which entryKind then reads; the output names build on baseName, and the path
 * functions only prefix the directory.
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
    // The 2 skips the separator and the dot: "out" with "AB.R" gives 3 + 2 + 2 = 7, the R. Without
    // a dot it lands past the end, which entryKind takes as Bitmap.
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

RlePaths rleOutputNames(const NameField& field, const Settings& s) {
    const std::string stem = baseName(field);
    // Only opt_mask_ext, put before the dot, tells the mask's name from the picture's.
    return {stem + "." + s.opt_rle_ext, stem + s.opt_mask_ext + "." + s.opt_rle_ext};
}

std::string bitmapOutputName(const NameField& field, const Settings& s) {
    return baseName(field) + "." + s.opt_bmp_ext;
}

namespace {

std::string inOutputDir(const Settings& s, const std::string& name) {
    return s.opt_output_dir + kDirSeparator + name;
}

} // namespace

RlePaths rleOutputPaths(const NameField& field, const Settings& s) {
    const RlePaths names = rleOutputNames(field, s);
    return {inOutputDir(s, names.name2), inOutputDir(s, names.name3)};
}

std::string bitmapOutputPath(const NameField& field, const Settings& s) {
    return inOutputDir(s, bitmapOutputName(field, s));
}

} // namespace s2b
