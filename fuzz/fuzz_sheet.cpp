// Fuzz target: the input is an archive, made a sprite sheet in memory on
// small pages. It ends as check does (or says which entries it left out),
// every entry with pixels that fits a page has one frame inside its page,
// and the others are left out.
#include "fuzz_checked.hpp"
#include "sheet.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

constexpr int kPage = 64;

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
    s2b::testing::MemoryFileSystem fs = s2b::fuzz::withArchive(data, size);
    s2b::SheetOptions o;
    o.archive = "in.arc";
    o.output = "s.png";
    o.maxSize = static_cast<uint32_t>(kPage);
    o.frameArray = true;
    o.level = 0;
    std::ostringstream err;
    const int status = s2b::exitStatus(s2b::sheetArchive(o, err, fs));
    const int want = checked.status != 0 ? checked.status : large > 0 ? 4 : fits == 0 ? 2 : 0;
    check(status == want,
          "sheet ends with " + std::to_string(status) + ", not " + std::to_string(want));
    size_t frames = 0;
    for (const auto& [path, bytes] : fs.files) {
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
