#include "sheet_maps.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace s2b {
namespace {

using Json = nlohmann::ordered_json;

// Engines tell a map's layout by meta.app (melonJS looks for
// "texturepacker" in it); the rest names this tool.
constexpr const char* kApp = "spritearc (texturepacker json)";

Json size(uint32_t w, uint32_t h) {
    return {{"w", w}, {"h", h}};
}

Json rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

Json frameJson(const MapFrame& f, bool named) {
    Json j;
    if (named) {
        j["filename"] = f.name;
    }
    j["frame"] = rect(f.x, f.y, f.width, f.height);
    j["rotated"] = f.rotated;
    j["trimmed"] = f.trimmed;
    j["spriteSourceSize"] = rect(f.sourceX, f.sourceY, f.width, f.height);
    j["sourceSize"] = size(f.sourceWidth, f.sourceHeight);
    j["index"] = f.index;
    j["palette"] = f.palette;
    return j;
}

Json leftOutJson(const MapLeftOut& l) {
    Json j;
    j["filename"] = l.name;
    j["index"] = l.index;
    j["palette"] = l.palette;
    j["sourceSize"] = size(l.width, l.height);
    j["reason"] = l.reason;
    return j;
}

// The frames of one page, by name or as an array.
Json framesJson(const SheetMaps& maps, size_t page, bool frameArray) {
    Json all = frameArray ? Json::array() : Json::object();
    for (const MapFrame& f : maps.frames) {
        if (f.page != page) {
            continue;
        }
        if (frameArray) {
            all.push_back(frameJson(f, true));
        } else {
            // The names differ (they are unpack's file names), so each is
            // appended without the search for an equal key that operator[]
            // makes, which would take time growing with the square of the
            // frames.
            Json::object_t& byName = all.get_ref<Json::object_t&>();
            static_cast<Json::object_t::Container&>(byName).emplace_back(f.name,
                                                                         frameJson(f, false));
        }
    }
    return all;
}

// meta's fields that describe one page.
void describePage(Json& j, const SheetMaps& maps, const MapPage& p) {
    j["image"] = p.image;
    j["image_hash"] = p.imageHash;
    j["format"] = "RGBA8888";
    j["size"] = size(p.width, p.height);
    j["scale"] = std::to_string(maps.scale);
}

std::string text(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string out = "\"";
    for (char c : s) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

} // namespace

std::string contentHash(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 0x100000001b3u;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("fnv1a64:") + hex;
}

std::string textureMap(const SheetMaps& maps, size_t page, bool frameArray) {
    Json j;
    j["frames"] = framesJson(maps, page, frameArray);
    Json meta;
    meta["app"] = kApp;
    meta["version"] = maps.version;
    describePage(meta, maps, maps.pages[page]);
    if (maps.pages.size() > 1) {
        Json related = Json::array();
        for (size_t k = 0; k < maps.pages.size(); ++k) {
            if (k != page) {
                related.push_back(maps.pages[k].map);
            }
        }
        meta["related_multi_packs"] = std::move(related);
    }
    j["meta"] = std::move(meta);
    if (page == 0) {
        Json leftOut = Json::array();
        for (const MapLeftOut& l : maps.leftOut) {
            leftOut.push_back(leftOutJson(l));
        }
        j["left_out"] = std::move(leftOut);
    }
    return text(j);
}

std::string multiAtlas(const SheetMaps& maps) {
    Json textures = Json::array();
    for (size_t k = 0; k < maps.pages.size(); ++k) {
        Json t;
        describePage(t, maps, maps.pages[k]);
        t["frames"] = framesJson(maps, k, true);
        textures.push_back(std::move(t));
    }
    Json j;
    j["textures"] = std::move(textures);
    j["meta"] = {{"app", kApp}, {"version", maps.version}};
    Json leftOut = Json::array();
    for (const MapLeftOut& l : maps.leftOut) {
        leftOut.push_back(leftOutJson(l));
    }
    j["left_out"] = std::move(leftOut);
    return text(j);
}

std::string csvMap(const SheetMaps& maps) {
    std::string out = "name,image,x,y,w,h,rotated,trimmed,source_x,source_y,source_w,source_h,"
                      "index,palette\r\n";
    auto n = [](auto v) { return "," + std::to_string(v); };
    for (const MapFrame& f : maps.frames) {
        out += csvField(f.name) + "," + csvField(maps.pages[f.page].image) + n(f.x) + n(f.y) +
               n(f.width) + n(f.height) + n(f.rotated ? 1 : 0) + n(f.trimmed ? 1 : 0) +
               n(f.sourceX) + n(f.sourceY) + n(f.sourceWidth) + n(f.sourceHeight) + n(f.index) +
               n(f.palette) + "\r\n";
    }
    return out;
}

} // namespace s2b
