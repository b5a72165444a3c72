// Fuzz target: the input is an archive, made a sprite sheet in memory on
// small pages. It ends as check does (or says which entries it left out),
// every entry with pixels that fits a page has one frame inside its page,
// and the others are left out; trimmed, each frame is a box of its whole
// one, and an entry all transparent is left out.
#include "fuzz_checked.hpp"
#include "sheet.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr int kPage = 64;

// The sheet of the input on pages of kPage, its status, and the frames of
// its page maps by name, each map checked to keep its frames on its page.
std::map<std::string, nlohmann::json> sheetFrames(const uint8_t* data, size_t size, bool trim,
                                                  int& status) {
    using s2b::fuzz::check;
    s2b::testing::MemoryFileSystem fs = s2b::fuzz::withArchive(data, size);
    s2b::SheetOptions o;
    o.archive = "in.arc";
    o.output = "s.png";
    o.maxSize = static_cast<uint32_t>(kPage);
    o.frameArray = true;
    o.level = 0;
    o.trim = trim;
    std::ostringstream err;
    status = s2b::exitStatus(s2b::sheetArchive(o, err, fs));
    std::map<std::string, nlohmann::json> frames;
    for (const auto& [path, bytes] : fs.files) {
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".json") != 0) {
            continue;
        }
        const nlohmann::json map =
            nlohmann::json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
        if (map.is_object() && map.contains("textures")) {
            continue; // the multi-pack map: the page maps' frames again
        }
        check(map.is_object() && map["frames"].is_array(), "sheet: a map without frames");
        const int pw = map["meta"]["size"]["w"], ph = map["meta"]["size"]["h"];
        check(pw <= kPage && ph <= kPage, "sheet: a page larger than --max-size");
        for (const nlohmann::json& f : map["frames"]) {
            const int x = f["frame"]["x"], y = f["frame"]["y"];
            const int w = f["frame"]["w"], h = f["frame"]["h"];
            check(x >= 0 && y >= 0 && x + w <= pw && y + h <= ph, "sheet: a frame off its page");
            check(frames.count(f["filename"]) == 0, "sheet: a frame twice");
            frames[f["filename"]] = f;
        }
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    const s2b::fuzz::Checked checked = s2b::fuzz::checked(data, size);
    if (s2b::fuzz::pixelsOf(checked.walk) > s2b::fuzz::kWritePixels) {
        return 0;
    }
    size_t fits = 0;
    size_t large = 0;
    for (const s2b::EntryRecord& e : checked.walk.entries) {
        const int w = e.head.width, h = e.head.height;
        if (w > 0 && h > 0) {
            fits += w <= kPage && h <= kPage ? 1 : 0;
            large += w > kPage || h > kPage ? 1 : 0;
        }
    }
    // Whole frames first: every entry with pixels that fits a page is one.
    int status = 0;
    const std::map<std::string, nlohmann::json> whole = sheetFrames(data, size, false, status);
    const int want = checked.status != 0 ? checked.status : large > 0 ? 4 : fits == 0 ? 2 : 0;
    check(status == want,
          "sheet ends with " + std::to_string(status) + ", not " + std::to_string(want));
    check(whole.size() == fits, "sheet: " + std::to_string(whole.size()) + " frames for " +
                                    std::to_string(fits) + " entries that fit a page");
    // Trimmed, each frame is a box of the whole one that lies inside it; an
    // entry all transparent is left out (then even one larger than a page
    // makes no error), and one larger than a page has a frame when its box
    // fits one.
    int trimmedStatus = 0;
    const std::map<std::string, nlohmann::json> cut = sheetFrames(data, size, true, trimmedStatus);
    // With every entry all transparent nothing is left to draw: status 2.
    check(trimmedStatus == status || (status == 4 && checked.status == 0) ||
              (trimmedStatus == 2 && cut.empty() && checked.status == 0),
          "sheet --trim ends with " + std::to_string(trimmedStatus));
    for (const auto& [name, f] : cut) {
        const nlohmann::json& source = f["sourceSize"];
        const nlohmann::json& at = f["spriteSourceSize"];
        if (whole.count(name) == 0) {
            check(source["w"].get<int>() > kPage || source["h"].get<int>() > kPage,
                  "sheet --trim: a frame that the whole sheet lacks, of an entry that fits a page");
        } else {
            const nlohmann::json& w = whole.at(name)["frame"];
            check(source == nlohmann::json({{"w", w["w"]}, {"h", w["h"]}}),
                  "sheet --trim: a source size that is not the whole frame's");
        }
        check(at["w"].get<int>() <= kPage && at["h"].get<int>() <= kPage,
              "sheet --trim: a frame larger than a page");
        check(at["x"].get<int>() + at["w"].get<int>() <= source["w"].get<int>() &&
                  at["y"].get<int>() + at["h"].get<int>() <= source["h"].get<int>() &&
                  at["w"].get<int>() > 0 && at["h"].get<int>() > 0,
              "sheet --trim: a box outside its image");
        check(f["trimmed"] == (at["w"] != source["w"] || at["h"] != source["h"]),
              "sheet --trim: trimmed says otherwise");
    }
    return 0;
}
