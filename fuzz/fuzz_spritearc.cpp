// Fuzz target: the input is an archive, read by spritearc's list (as JSON)
// and check, converted by sprite2bmp with the default options, unpacked by
// spritearc unpack and made a sprite sheet in memory. All must agree: the
// same status, and the entries list, the manifest and the sheet's maps stop
// where the run stops.
#include "arc_cli.hpp"
#include "fuzz_invariants.hpp"
#include "inspect.hpp"
#include "manifest.hpp"
#include "memory_fs.hpp"
#include "run.hpp"
#include "select.hpp"
#include "unpack.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Archives whose images hold more pixels than this are not converted or
// unpacked here: each run would cost milliseconds (writing and encoding
// every pixel) where the walk and the checks cost microseconds, and the
// target would make tens of runs a second instead of thousands.
constexpr uint64_t kConvertPixels = uint64_t{1} << 16;

// One command on the input as in.arc, called as the command line calls it
// (the command line itself has nothing to do with the input, and parsing
// it each time would cost more than the command).
using Command = std::function<int(std::ostream& out, std::ostream& err, s2b::FileSystem& fs)>;

Ran spritearc(const Command& command, const uint8_t* data, size_t size,
              s2b::testing::MemoryFileSystem* keep = nullptr);

// A command line, for a command whose options are what is looked at.
Ran spritearc(const std::vector<std::string>& args, const uint8_t* data, size_t size,
              s2b::testing::MemoryFileSystem* keep = nullptr) {
    return spritearc([&](std::ostream& out, std::ostream& err,
                         s2b::FileSystem& fs) { return s2b::spritearcMain(args, out, err, fs); },
                     data, size, keep);
}

Ran spritearc(const Command& command, const uint8_t* data, size_t size,
              s2b::testing::MemoryFileSystem* keep) {
    s2b::testing::MemoryFileSystem own;
    s2b::testing::MemoryFileSystem& fs = keep != nullptr ? *keep : own;
    fs.files["in.arc"].assign(data, data + size);
    std::ostringstream out;
    std::ostringstream err;
    Ran r;
    r.status = command(out, err, fs);
    r.out = out.str();
    r.err = err.str();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    const auto listing = [](bool json) {
        return [json](std::ostream& out, std::ostream& err, s2b::FileSystem& fs) {
            return s2b::listArchives({"in.arc"}, json, s2b::EntrySelection{}, out, err, fs);
        };
    };
    const Ran list = spritearc(listing(true), data, size);
    check(list.status == 0 || list.status == 3, "list: status " + std::to_string(list.status));
    check(list.err.empty(), "list --json wrote to stderr");
    const nlohmann::json doc = nlohmann::json::parse(list.out, nullptr, false);
    check(!doc.is_discarded(), "list --json is not JSON");
    check(doc["size"] == size, "list --json: wrong size");
    const nlohmann::json& error = doc["error"];
    check(error.is_null() == (list.status == 0), "list --json: error and status disagree");
    if (error.is_null()) {
        check(doc["entries"].size() == doc["entries_declared"], "list --json: entries missing");
    } else {
        check(error["reason"].is_string(), "list --json: error without a reason");
        check(error["entry"].is_null() || error["entry"] == doc["entries"].size(),
              "list --json: the error's entry is not the one after the last listed");
    }

    const Ran text = spritearc(listing(false), data, size);
    check(text.status == list.status, "list and list --json disagree");
    const Ran checked = spritearc(
        [](std::ostream& out, std::ostream&, s2b::FileSystem& fs) {
            return s2b::checkArchives({"in.arc"}, false, out, fs);
        },
        data, size);
    check(checked.status == list.status, "check and list disagree");
    check(checked.out.rfind("in.arc: ", 0) == 0 && checked.out.back() == '\n' &&
              checked.out.find('\n') == checked.out.size() - 1,
          "check: not one line");

    uint64_t pixels = 0;
    for (const nlohmann::json& e : doc["entries"]) {
        pixels += e["width"].get<uint64_t>() * e["height"].get<uint64_t>();
    }
    if (pixels > kConvertPixels) {
        return 0;
    }
    s2b::testing::MemoryFileSystem fs;
    fs.files["in.arc"].assign(data, data + size);
    // A sound archive may still name an output that cannot be written (a
    // name with a '/' in it).
    const int status = s2b::exitStatus(s2b::run({"sprite2bmp", "in.arc"}, fs));
    check(status == checked.status || (status == 4 && checked.status == 0),
          "sprite2bmp ends with " + std::to_string(status) + ", check with " +
              std::to_string(checked.status));

    s2b::testing::MemoryFileSystem unpacked;
    const Ran unpack = spritearc(
        [](std::ostream&, std::ostream& err, s2b::FileSystem& into) {
            s2b::UnpackOptions o;
            o.archive = "in.arc";
            o.level = 0;
            return s2b::unpackArchive(o, err, into);
        },
        data, size, &unpacked);
    check(unpack.status == checked.status, "unpack ends with " + std::to_string(unpack.status) +
                                               ", check with " + std::to_string(checked.status));
    check(unpack.status == 0 ? unpack.err.empty() : unpack.err == "spritearc: " + checked.out,
          "unpack: not check's line on stderr");
    const auto manifestFile = unpacked.files.find("in/manifest.json");
    check(manifestFile != unpacked.files.end(), "unpack wrote no manifest");
    const s2b::Manifest m =
        s2b::parseManifest(std::string(manifestFile->second.begin(), manifestFile->second.end()));
    check(m.size == size, "manifest: wrong size");
    check(m.error.has_value() == (unpack.status != 0), "manifest: error and status disagree");
    check(m.entries.size() == doc["entries"].size(), "manifest and list disagree on the entries");
    for (const s2b::ManifestEntry& e : m.entries) {
        for (const auto& file : {e.picture, e.mask, e.rgba}) {
            check(!file || unpacked.files.count("in/" + *file) == 1,
                  "manifest names a missing file");
        }
        check(e.picture.has_value() == (e.width > 0 && e.height > 0),
              "manifest: a picture for an empty entry, or none for an image");
    }

    // The sheet, on small pages: every entry with pixels that fits one has
    // one frame inside its page, the others are left out.
    constexpr int kPage = 64;
    size_t fits = 0;
    size_t large = 0;
    for (const nlohmann::json& e : doc["entries"]) {
        const int w = e["width"], h = e["height"];
        if (w > 0 && h > 0) {
            fits += w <= kPage && h <= kPage ? 1 : 0;
            large += w > kPage || h > kPage ? 1 : 0;
        }
    }
    s2b::testing::MemoryFileSystem sheetFs;
    const Ran sheet = spritearc({"spritearc", "sheet", "--max-size", std::to_string(kPage),
                                 "--json-style", "array", "-o", "s.png", "in.arc"},
                                data, size, &sheetFs);
    const int want = checked.status != 0 ? checked.status : large > 0 ? 4 : fits == 0 ? 2 : 0;
    check(sheet.status == want,
          "sheet ends with " + std::to_string(sheet.status) + ", not " + std::to_string(want));
    size_t frames = 0;
    for (const auto& [path, bytes] : sheetFs.files) {
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".json") != 0) {
            continue;
        }
        const nlohmann::json map =
            nlohmann::json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
        check(map.is_object() && map["frames"].is_array(), "sheet: a map without frames");
        const int pw = map["meta"]["size"]["w"], ph = map["meta"]["size"]["h"];
        check(pw <= kPage && ph <= kPage, "sheet: a page larger than --max-size");
        for (const nlohmann::json& f : map["frames"]) {
            const int x = f["frame"]["x"], y = f["frame"]["y"];
            const int w = f["frame"]["w"], h = f["frame"]["h"];
            check(x >= 0 && y >= 0 && x + w <= pw && y + h <= ph, "sheet: a frame off its page");
            ++frames;
        }
    }
    check(frames == fits, "sheet: " + std::to_string(frames) + " frames for " +
                              std::to_string(fits) + " entries that fit a page");
    return 0;
}
