// An archive taken apart in memory the way unpack takes it apart: its
// manifest and its entries' images, for the pack tests and the round-trip
// fuzz target. Also sprite2bmp's files of an archive, read back for
// comparison.
#pragma once

#include "archive_builder.hpp"
#include "manifest.hpp"
#include "pack.hpp"

#include <map>
#include <string>
#include <vector>

namespace s2b::testing {

struct Unpacked {
    Manifest manifest;
    std::vector<PackImage> images;
};

// The manifest (every byte the images do not hold, the images' file names
// NAME.png and NAME.mask.png by entry index) and the images of an archive
// that converts completely. Throws MalformedArchive otherwise.
Unpacked unpackInMemory(const Bytes& archive);

// One BMP file as sprite2bmp writes it, with each row's padding left out.
struct BmpContent {
    Bytes header; // the 54 header bytes and the 1024 palette bytes
    Bytes pixels; // the rows without their padding, as stored (bottom first)
};

// sprite2bmp's files of an archive, run with no options in memory, by name;
// empty when the run does not end with status 0.
std::map<std::string, BmpContent> sprite2bmpFiles(const Bytes& archive);

} // namespace s2b::testing
