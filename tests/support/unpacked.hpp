// An archive taken apart by spritearc unpack on an in-memory file system,
// and read back: its manifest and its entries' images, for the pack tests
// and the round-trip fuzz target. Also sprite2bmp's files of an archive,
// read back for comparison.
#pragma once

#include "archive_builder.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "pack.hpp"

#include <map>
#include <string>
#include <vector>

namespace s2b::testing {

// Where unpackInMemory puts the archive and the directory unpack makes.
constexpr const char* kUnpackedArchive = "in.arc";
constexpr const char* kUnpackedDir = "d";

struct Unpacked {
    MemoryFileSystem fs;           // the archive, and the directory with unpack's files
    Manifest manifest;             // its manifest.json, parsed
    std::vector<PackImage> images; // decoded from its PNG files, by entry
};

// `spritearc unpack --rgba -o d in.arc` run on the archive in memory, its
// manifest parsed and its pictures and masks decoded back (transparent
// pixels hold picture index 0xFF, as unpack writes them). Throws
// std::runtime_error, with unpack's messages, when unpack does not end with
// status 0 or a file it wrote does not read back.
Unpacked unpackInMemory(const Bytes& archive, int jobs = 1);

// One BMP file as sprite2bmp writes it, with each row's padding left out.
struct BmpContent {
    Bytes header; // the 54 header bytes and the 1024 palette bytes
    Bytes pixels; // the rows without their padding, as stored (bottom first)
};

// sprite2bmp's files of an archive, run with no options in memory, by path
// (with '/' on every platform); empty when the run does not end with
// status 0. threads: as run's (0: one for each processor).
std::map<std::string, BmpContent> sprite2bmpFiles(const Bytes& archive, int threads = 0);

} // namespace s2b::testing
