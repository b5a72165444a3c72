/*
 * Runs the unpacker and sprite2bmp on an in-memory file system and turns the files they leave into
 * values that tests can compare. For unpack, the manifest is parsed first, and its entries then
 * say which PNG files to decode. For sprite2bmp, each BMP is cut into its header and its unpadded
 * rows.
 */
#include "unpacked.hpp"

#include "naming.hpp"
#include "png_read.hpp"
#include "run.hpp"
#include "unpack.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace s2b::testing {

namespace {

// The file's bytes; empty when the file is not there.
const Bytes& fileOf(const MemoryFileSystem& fs, const std::string& name) {
    // Static, because the function returns a reference that must outlive the call.
    static const Bytes none;
    const auto it = fs.files.find(std::string(kUnpackedDir) + "/" + name);
    return it == fs.files.end() ? none : it->second;
}

// A decoding failure becomes an exception that names the file, so callers get only images that
// decoded.
PngImage readBack(const MemoryFileSystem& fs, const std::string& name) {
    const Bytes& bytes = fileOf(fs, name);
    PngImage png = decodePng(bytes.data(), bytes.size(), 0xFFFF);
    if (!png.ok()) {
        throw std::runtime_error(name + ": " + png.error);
    }
    return png;
}

// An entry's images from the PNG files unpack wrote for it.
PackImage entryImages(const MemoryFileSystem& fs, const ManifestEntry& me) {
    PackImage im;
    im.width = me.width;
    im.height = me.height;
    if (!me.picture) {
        return im; // no pixels, no files
    }
    const PngImage picture = readBack(fs, *me.picture);
    if (!picture.indexed) {
        throw std::runtime_error(*me.picture + ": not an indexed PNG");
    }
    // For an indexed PNG the pixels are palette indices, one byte a pixel, which is why any other
    // kind is refused above.
    im.picture = picture.pixels;
    if (me.rle) {
        // A greyscale PNG comes back as RGBA: each value in red, green and
        // blue.
        const PngImage mask = readBack(fs, me.mask.value_or(""));
        for (size_t i = 0; i < mask.pixels.size(); i += 4) {
            im.mask.push_back(mask.pixels[i]);
        }
    }
    return im;
}

} // namespace

Unpacked unpackInMemory(const Bytes& archive, int jobs) {
    Unpacked u;
    u.fs.files[kUnpackedArchive] = archive;
    UnpackOptions o;
    o.archive = kUnpackedArchive;
    o.outputDir = kUnpackedDir;
    o.rgba = true;
    o.jobs = jobs;
    std::ostringstream err;
    const int status = exitStatus(unpackArchive(o, err, u.fs));
    if (status != 0) {
        throw std::runtime_error("unpack ended with status " + std::to_string(status) + ": " +
                                 err.str());
    }
    const Bytes& text = fileOf(u.fs, kManifestName);
    u.manifest = parseManifest(std::string(text.begin(), text.end()));
    // Images are added in manifest order, so images[i] belongs to entries[i].
    for (const ManifestEntry& me : u.manifest.entries) {
        u.images.push_back(entryImages(u.fs, me));
    }
    return u;
}

std::map<std::string, BmpContent> sprite2bmpFiles(const Bytes& archive, int threads) {
    MemoryFileSystem fs;
    fs.files[kUnpackedArchive] = archive;
    std::map<std::string, BmpContent> out;
    if (run({"sprite2bmp", kUnpackedArchive}, fs, threads) != Status::Complete) {
        return out;
    }
    for (const auto& [path, bytes] : fs.files) {
        // The input archive lies in the same file system as the output and is no BMP.
        if (path == kUnpackedArchive) {
            continue;
        }
        BmpContent c;
        constexpr size_t kTop = 54 + 1024;
        c.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kTop));
        // The width is little-endian at byte 18. The top byte is widened first, since shifting a
        // promoted int by 24 could reach its sign bit.
        const uint32_t width =
            bytes[18] | bytes[19] << 8 | bytes[20] << 16 | uint32_t{bytes[21]} << 24;
        // BMP rows are padded to a multiple of 4 bytes: width 5 gives stride 8, and width 8 stays
        // 8.
        const size_t stride = (width + 3) / 4 * 4;
        // An incomplete last row is left out, and the stride test keeps a width of 0 from looping
        // for ever.
        for (size_t row = kTop; row + stride <= bytes.size() && stride > 0; row += stride) {
            c.pixels.insert(c.pixels.end(), bytes.begin() + static_cast<std::ptrdiff_t>(row),
                            bytes.begin() + static_cast<std::ptrdiff_t>(row + width));
        }
        // Keyed with '/', the way the tests name paths on every platform.
        std::string key = path;
        std::replace(key.begin(), key.end(), kDirSeparator, '/');
        out[key] = std::move(c);
    }
    return out;
}

} // namespace s2b::testing
