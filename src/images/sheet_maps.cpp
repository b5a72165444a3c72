#include "sheet_maps.hpp"

#include "animation_groups.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace s2b {
namespace {

using Json = nlohmann::ordered_json;

// Engines tell a map's layout by meta.app (melonJS looks for
// "texturepacker" in it); the rest names this tool.
constexpr const char* kApp = "spritearc (texturepacker json)";

// ordered_json keeps keys in the order they are put in, so w comes before h in the text and the
// same input gives the same bytes.
Json size(uint32_t w, uint32_t h) {
    return {{"w", w}, {"h", h}};
}

Json rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// A caller that lists frames in an array passes named, so that the name is a field; one that keys
// frames by name, or adds its own "filename", passes false. "frame" and "spriteSourceSize" share
// one width and height, the size before a turn; only their corners differ, one on the page and one
// in the whole image.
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

// Non-ASCII text is kept as UTF-8, not escaped. Bytes that are not valid UTF-8 become replacement
// characters; with the library's default handler dump would throw instead. An indent of -1 puts
// everything on one line.
std::string text(const Json& j, int indent = 2) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The text of j as it reads at that depth of a document dumped with an
// indent of 2.
std::string indented(const Json& j, int depth) {
    // Only the lines after the first are shifted, because the caller has already written what
    // stands before the first. Each line break in a dump is layout, as one inside a string is
    // escaped, so no value is changed here. At depth 2 a break is followed by 4 spaces.
    const std::string in = "\n" + std::string(2 * static_cast<size_t>(depth), ' ');
    std::string out;
    for (char c : text(j)) {
        if (c == '\n') {
            out += in;
        } else {
            out += c;
        }
    }
    return out;
}

// Frames whose text one task makes, and the chunks made side by side
// before they are written.
constexpr size_t kFramesAChunk = 512;
// With 512 frames a chunk, at most 64 * 512 = 32768 frames are held as text at one time.
constexpr size_t kChunksAtOnce = 64;

// The text of frames [from, to) in a page's list at that depth, each frame
// after a line break, the first one's as the list's opening has it.
std::string framesChunk(const SheetMaps& maps, size_t from, size_t to, bool frameArray, int depth,
                        bool first) {
    // Frames stand one level deeper than the list holding them: for a list at depth 1 that is 4
    // spaces.
    const std::string in(2 * static_cast<size_t>(depth + 1), ' ');
    std::string out;
    for (size_t i = from; i < to; ++i) {
        const MapFrame& f = maps.frames[i];
        // The comma goes before a frame, not after it, so a chunk need not know whether another
        // follows. Only the page's very first frame goes without one.
        out += first && i == from ? "\n" : ",\n";
        out += in;
        if (!frameArray) {
            // Dumping the name as a JSON value gives it its quotes and escapes, as a key needs.
            out += text(Json(f.name), -1) + ": ";
        }
        out += indented(frameJson(f, frameArray), depth + 1);
    }
    return out;
}

// The frames of one page, by name or as an array, as text at that depth,
// to the sink: each frame made and written by itself, so that a map of
// many frames never holds all of them, as JSON values or as text.
bool putFramesText(const SheetMaps& maps, size_t page, bool frameArray, int depth,
                   const TaskRunner& runner, const TextSink& sink) {
    // The frames are in page order.
    const auto b = std::partition_point(maps.frames.begin(), maps.frames.end(),
                                        [&](const MapFrame& f) { return f.page < page; });
    // From b on no frame has a smaller page, so those of this page come first there, and this
    // search is valid too.
    const auto e = std::partition_point(b, maps.frames.end(),
                                        [&](const MapFrame& f) { return f.page == page; });
    const size_t from = static_cast<size_t>(b - maps.frames.begin());
    const size_t to = static_cast<size_t>(e - maps.frames.begin());
    if (from == to) {
        // A page without frames gets the closed pair on one line, as dump writes an empty array or
        // object.
        return sink(frameArray ? "[]" : "{}");
    }
    if (!sink(frameArray ? "[" : "{")) {
        return false;
    }
    // Rounded up, so that a last, partly filled chunk counts: 1000 frames give (1000 + 511) / 512
    // = 2 chunks, of 512 and 488 frames.
    const size_t chunks = (to - from + kFramesAChunk - 1) / kFramesAChunk;
    std::vector<std::string> texts;
    for (size_t c0 = 0; c0 < chunks; c0 += kChunksAtOnce) {
        const size_t n = std::min(kChunksAtOnce, chunks - c0);
        texts.assign(n, std::string());
        // Each task writes only its own element of texts and otherwise just reads, so the tasks
        // need no lock. All of them must be done when runTasks returns, since the texts are read
        // right after it.
        runTasks(runner, n, [&](size_t k) {
            // Chunks are counted over the whole page, not the window: in the second window (c0 =
            // 64), task 1 starts 65 * 512 = 33280 frames after from.
            const size_t a = from + (c0 + k) * kFramesAChunk;
            texts[k] = framesChunk(maps, a, std::min(to, a + kFramesAChunk), frameArray, depth,
                                   c0 + k == 0);
        });
        // Written in chunk order, whichever task finished first.
        for (std::string& t : texts) {
            if (!sink(t)) {
                return false;
            }
            // Swapping with an empty string frees the memory once the text is written; clear()
            // would keep the buffer.
            std::string().swap(t);
        }
    }
    return sink("\n" + std::string(2 * static_cast<size_t>(depth), ' ') + (frameArray ? "]" : "}"));
}

// A stand-in for a page's frames in a document, replaced by their text as
// it is written: it holds a NUL, which no file name and no other value has.
std::string framesStandIn(size_t page) {
    return std::string(1, '\0') + "frames " + std::to_string(page);
}

// The document to the sink, the stand-in of each page given (in the order
// they stand in it) replaced by that page's frames.
bool putDocument(const std::string& document, const std::vector<size_t>& pages,
                 const SheetMaps& maps, bool frameArray, int depth, const TaskRunner& runner,
                 const TextSink& sink) {
    size_t at = 0;
    for (const size_t page : pages) {
        const std::string standIn = text(Json(framesStandIn(page)));
        const size_t found = document.find(standIn, at);
        if (!sink(document.substr(at, found - at)) ||
            !putFramesText(maps, page, frameArray, depth, runner, sink)) {
            return false;
        }
        at = found + standIn.size();
    }
    return sink(document.substr(at));
}

// A file name as text: UTF-8 as it is, other bytes one code point each.
std::string nameText(const std::string& name) {
    return isUtf8(name) ? name : latin1ToUtf8(name);
}

// meta's fields that describe one page. The names of a sheet's files share
// its stem: all are UTF-8, or all one code point a byte, as image_latin1
// says.
void describePage(Json& j, const SheetMaps& maps, const MapPage& p) {
    putPath(j, "image", p.image);
    j["image_hash"] = p.imageHash;
    j["format"] = "RGBA8888";
    j["size"] = size(p.width, p.height);
    // Written as a string, not a number: a scale of 2 reads "2".
    j["scale"] = std::to_string(maps.scale);
}

// A field with none of the special characters is returned unquoted; a"b becomes "a""b".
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

// The frames of one page in the order the animation groups need: in frame
// order, but each group's members together, at its first member's place.
// groups gets the groups whose members are all on the page, as first and
// last position in that order.
struct Tag {
    // Both positions are inclusive and count in the page's own order, not in maps.frames: three
    // members placed from position 4 give from 4 and to 6.
    std::string name;
    size_t from;
    size_t to;
};
// Groups are found over the frames of all pages, and the walk covers all frames too, because a
// group's first member may be on another page than the one asked for. Members on this page are
// then still placed together, but a group split between pages gets no tag.
std::vector<size_t> groupedOrder(const SheetMaps& maps, size_t page, std::vector<Tag>& tags) {
    std::vector<std::string> names;
    for (const MapFrame& f : maps.frames) {
        names.push_back(f.name);
    }
    const std::vector<AnimationGroup> groups = animationGroups(names);
    // The pointers refer into groups, which must stay unchanged while this map is in use.
    std::map<size_t, const AnimationGroup*> groupAt; // a group by its first member's frame
    std::set<size_t> grouped;
    for (const AnimationGroup& g : groups) {
        // The lowest frame number is where the walk meets the group. Members need not be in frame
        // order, so it is searched for; a group must have at least one member.
        groupAt[*std::min_element(g.members.begin(), g.members.end())] = &g;
        grouped.insert(g.members.begin(), g.members.end());
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < maps.frames.size(); ++i) {
        const auto g = groupAt.find(i);
        if (g != groupAt.end()) {
            const size_t from = order.size();
            bool whole = true;
            // Members are added in the group's own order, which is the order the animation plays
            // in.
            for (size_t m : g->second->members) {
                if (maps.frames[m].page == page) {
                    order.push_back(m);
                } else {
                    whole = false;
                }
            }
            if (whole) {
                tags.push_back({g->second->stem, from, order.size() - 1});
            }
        } else if (grouped.count(i) == 0 && maps.frames[i].page == page) {
            order.push_back(i);
        }
    }
    return order;
}

// Apostrophes stay as they are, because the values written with this stand in double quotes.
std::string xmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A Godot string: quotes and backslashes escaped.
std::string godotString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string rect2(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return "Rect2(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) +
           ", " + std::to_string(h) + ")";
}

} // namespace

// The state is carried between calls, so pieces added in file order give the same hash as the
// whole file at once, however it is cut. The multiplication wraps at 64 bits, as FNV-1a requires,
// and the byte is mixed in before it; the other order would be a different hash.
void ContentHash::add(const uint8_t* data, size_t size) {
    uint64_t h = h_;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 0x100000001b3u;
    }
    h_ = h;
}

std::string ContentHash::text() const {
    // 16 digits and the closing NUL. The format pads with zeros, so the length is the same for
    // every hash.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h_));
    return std::string("fnv1a64:") + hex;
}

bool textureMap(const SheetMaps& maps, size_t page, bool frameArray, const TaskRunner& runner,
                const TextSink& sink) {
    Json j;
    j["frames"] = framesStandIn(page);
    Json meta;
    meta["app"] = kApp;
    meta["version"] = maps.version;
    describePage(meta, maps, maps.pages[page]);
    if (maps.pages.size() > 1) {
        Json related = Json::array();
        for (size_t k = 0; k < maps.pages.size(); ++k) {
            if (k != page) {
                related.push_back(nameText(maps.pages[k].map));
            }
        }
        meta["related_multi_packs"] = std::move(related);
    }
    j["meta"] = std::move(meta);
    // Only the first page's map lists the left-out entries, so a reader of all the maps meets each
    // once. The field is there even when the list is empty.
    if (page == 0) {
        Json leftOut = Json::array();
        for (const MapLeftOut& l : maps.leftOut) {
            leftOut.push_back(leftOutJson(l));
        }
        j["left_out"] = std::move(leftOut);
    }
    // Depth 1, because "frames" is a key of the outermost object.
    return putDocument(text(j) + "\n", {page}, maps, frameArray, 1, runner, sink);
}

bool multiAtlas(const SheetMaps& maps, const TaskRunner& runner, const TextSink& sink) {
    Json textures = Json::array();
    std::vector<size_t> pages;
    for (size_t k = 0; k < maps.pages.size(); ++k) {
        Json t;
        describePage(t, maps, maps.pages[k]);
        t["frames"] = framesStandIn(k);
        textures.push_back(std::move(t));
        pages.push_back(k);
    }
    Json j;
    j["textures"] = std::move(textures);
    j["meta"] = {{"app", kApp}, {"version", maps.version}};
    Json leftOut = Json::array();
    for (const MapLeftOut& l : maps.leftOut) {
        leftOut.push_back(leftOutJson(l));
    }
    j["left_out"] = std::move(leftOut);
    // Depth 3: "textures" is at depth 1, its objects at 2 and their "frames" keys at 3, so the
    // closing bracket is indented by 6 spaces.
    return putDocument(text(j) + "\n", pages, maps, true, 3, runner, sink);
}

std::string csvMap(const SheetMaps& maps) {
    std::string out = "name,image,x,y,w,h,rotated,trimmed,source_x,source_y,source_w,source_h,"
                      "index,palette\r\n";
    // Each number brings its own leading comma, so the columns below must follow the order of the
    // head line.
    auto n = [](auto v) { return "," + std::to_string(v); };
    for (const MapFrame& f : maps.frames) {
        out += csvField(f.name) + "," + csvField(nameText(maps.pages[f.page].image)) + n(f.x) +
               n(f.y) + n(f.width) + n(f.height) + n(f.rotated ? 1 : 0) + n(f.trimmed ? 1 : 0) +
               n(f.sourceX) + n(f.sourceY) + n(f.sourceWidth) + n(f.sourceHeight) + n(f.index) +
               n(f.palette) + "\r\n";
    }
    return out;
}

std::string asepriteMap(const SheetMaps& maps, size_t page) {
    std::vector<Tag> tags;
    const std::vector<size_t> order = groupedOrder(maps, page, tags);
    Json frames = Json::array();
    for (size_t k = 0; k < order.size(); ++k) {
        const MapFrame& f = maps.frames[order[k]];
        Json j = frameJson(f, false);
        // Taken out here and put back further down, so that they come after the duration and name;
        // assigning to a key already present would leave it at its old place.
        j.erase("index");
        j.erase("palette");
        Json named;
        // The name is the position in the grouped order, the same count that the tags' from and to
        // use.
        named["filename"] = std::to_string(k);
        named.update(j);
        named["duration"] = 100;
        named["name"] = f.name;
        named["index"] = f.index;
        named["palette"] = f.palette;
        frames.push_back(std::move(named));
    }
    Json frameTags = Json::array();
    for (const Tag& t : tags) {
        frameTags.push_back({{"name", t.name},
                             {"from", t.from},
                             {"to", t.to},
                             {"direction", "forward"},
                             {"color", "#000000ff"}});
    }
    Json meta;
    meta["app"] = "spritearc (aseprite json)";
    meta["version"] = maps.version;
    describePage(meta, maps, maps.pages[page]);
    meta["frameTags"] = std::move(frameTags);
    meta["layers"] = Json::array();
    meta["slices"] = Json::array();
    return text({{"frames", std::move(frames)}, {"meta", std::move(meta)}}) + "\n";
}

std::string godotSpriteFrames(const SheetMaps& maps) {
    std::vector<std::string> names;
    for (const MapFrame& f : maps.frames) {
        names.push_back(f.name);
    }
    const std::vector<AnimationGroup> groups = animationGroups(names);
    // Each animation's name with its frames, as indices into maps.frames; the same indices make
    // the "frame_" ids below.
    std::vector<std::pair<std::string, std::vector<size_t>>> animations;
    std::set<std::string> taken;
    std::set<size_t> grouped;
    for (const AnimationGroup& g : groups) {
        animations.push_back({g.stem, g.members});
        taken.insert(g.stem);
        grouped.insert(g.members.begin(), g.members.end());
    }
    for (size_t i = 0; i < maps.frames.size(); ++i) {
        if (grouped.count(i) != 0) {
            continue;
        }
        // A name that a group's stem took gets "~2" (then "~3", ...), as
        // unpack tells its files apart.
        std::string name = maps.frames[i].name;
        // Names already given to single frames count as taken too, and the number is always added
        // to the original name: three ungrouped frames called A become A, A~2 and A~3.
        for (int n = 2; taken.count(name) != 0; ++n) {
            name = maps.frames[i].name + "~" + std::to_string(n);
        }
        taken.insert(name);
        animations.push_back({name, {i}});
    }
    // load_steps counts each page, each frame and the resource itself: 2 pages and 30 frames give
    // 33.
    std::string out = "[gd_resource type=\"SpriteFrames\" load_steps=" +
                      std::to_string(maps.pages.size() + maps.frames.size() + 1) + " format=3]\n\n";
    for (size_t k = 0; k < maps.pages.size(); ++k) {
        out +=
            "[ext_resource type=\"Texture2D\" path=" + godotString(nameText(maps.pages[k].image)) +
            " id=\"page_" + std::to_string(k) + "\"]\n";
    }
    for (size_t i = 0; i < maps.frames.size(); ++i) {
        const MapFrame& f = maps.frames[i];
        out += "\n[sub_resource type=\"AtlasTexture\" id=\"frame_" + std::to_string(i) + "\"]\n";
        out += "atlas = ExtResource(\"page_" + std::to_string(f.page) + "\")\n";
        out += "region = " + rect2(f.x, f.y, f.width, f.height) + "\n";
        // The margin's size is all that was trimmed across and down, not one side's share: a frame
        // 40 wide, at x 10 of a 64 wide image, gets x 10 and width 24, which leaves 14 on the
        // right. The subtraction is unsigned, so a frame must not be larger than its source.
        if (f.trimmed) {
            out += "margin = " +
                   rect2(f.sourceX, f.sourceY, f.sourceWidth - f.width, f.sourceHeight - f.height) +
                   "\n";
        }
    }
    out += "\n[resource]\nanimations = [";
    for (size_t a = 0; a < animations.size(); ++a) {
        out += a == 0 ? "{\n" : ", {\n";
        out += "\"frames\": [";
        const std::vector<size_t>& members = animations[a].second;
        for (size_t m = 0; m < members.size(); ++m) {
            out += m == 0 ? "{\n" : ", {\n";
            out += "\"duration\": 1.0,\n\"texture\": SubResource(\"frame_" +
                   std::to_string(members[m]) + "\")\n}";
        }
        // The & before the quotes makes the name a StringName in Godot's text format.
        out += "],\n\"loop\": true,\n\"name\": &" + godotString(animations[a].first) +
               ",\n\"speed\": 10.0\n}";
    }
    return out + "]\n";
}

std::string tiledTileset(const SheetMaps& maps, const std::string& name) {
    // The largest width and the largest height are taken separately, so they may come from
    // different frames: 32 x 64 and 48 x 16 give 48 x 64. Without bitmap frames all three stay 0
    // and the tileset has no tiles.
    uint32_t tileWidth = 0, tileHeight = 0, count = 0;
    for (const MapFrame& f : maps.frames) {
        if (f.bitmap) {
            tileWidth = std::max(tileWidth, f.width);
            tileHeight = std::max(tileHeight, f.height);
            ++count;
        }
    }
    auto attr = [](const char* key, const std::string& value) {
        return std::string(" ") + key + "=\"" + xmlText(value) + "\"";
    };
    auto num = [&](const char* key, int64_t value) { return attr(key, std::to_string(value)); };
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tileset version=\"1.10\"" +
                      attr("name", nameText(name)) + num("tilewidth", tileWidth) +
                      num("tileheight", tileHeight) + num("tilecount", count) +
                      " columns=\"0\">\n <grid orientation=\"orthogonal\" width=\"1\" "
                      "height=\"1\"/>\n";
    // Ids count the written tiles only, so they run from 0 without gaps and can differ from a
    // frame's place in maps.frames. The loop must skip the same frames as the count above, or
    // tilecount would be wrong.
    int64_t id = 0;
    for (const MapFrame& f : maps.frames) {
        if (!f.bitmap) {
            continue;
        }
        const MapPage& p = maps.pages[f.page];
        // x, y, width and height on the tile are the frame's part of the page; those on the image
        // element are the size of the whole page.
        out += " <tile" + num("id", id++) + num("x", f.x) + num("y", f.y) + num("width", f.width) +
               num("height", f.height) + ">\n  <properties>\n   <property name=\"name\"" +
               attr("value", f.name) + "/>\n   <property name=\"index\" type=\"int\"" +
               num("value", f.index) + "/>\n   <property name=\"palette\" type=\"int\"" +
               num("value", f.palette) + "/>\n  </properties>\n  <image" +
               attr("source", nameText(p.image)) + num("width", p.width) + num("height", p.height) +
               "/>\n </tile>\n";
    }
    return out + "</tileset>\n";
}

} // namespace s2b
