#include "manifest.hpp"

#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace s2b {

namespace {

using Json = nlohmann::ordered_json;

std::string toHex(const ManifestBytes& b) {
    return hexText(b.data(), b.size());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw BadManifest(where + ": " + what);
}

const Json& member(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        bad(where, std::string("no \"") + key + "\"");
    }
    return *it;
}

std::string stringOf(const Json& object, const char* key, const std::string& where) {
    const Json& v = member(object, key, where);
    if (!v.is_string()) {
        bad(where + "." + key, "not a string");
    }
    return v.get<std::string>();
}

int64_t integerOf(const Json& object, const char* key, const std::string& where, int64_t lo,
                  int64_t hi) {
    const Json& v = member(object, key, where);
    if (!v.is_number_integer()) {
        bad(where + "." + key, "not an integer");
    }
    const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX}
                          ? std::numeric_limits<int64_t>::max()
                          : v.get<int64_t>();
    if (n < lo || n > hi) {
        bad(where + "." + key,
            std::to_string(n) + " outside " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return n;
}

ManifestBytes hexOf(const Json& object, const char* key, const std::string& where) {
    const std::string s = stringOf(object, key, where);
    if (s.size() % 2 != 0) {
        bad(where + "." + key, "an odd number of hex digits");
    }
    ManifestBytes b(s.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) {
        const int hi = hexValue(s[2 * i]);
        const int lo = hexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            bad(where + "." + key, "not hex at digit " + std::to_string(2 * i + (hi < 0 ? 0 : 1)));
        }
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return b;
}

std::optional<std::string> fileOf(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        bad(where + "." + key, "neither a file name nor null");
    }
    return it->get<std::string>();
}

Json fileJson(const std::optional<std::string>& f) {
    return f ? Json(*f) : Json(nullptr);
}

Json entryJson(const ManifestEntry& e) {
    Json j;
    j["index"] = e.index;
    j["kind"] = e.rle ? "rle" : "bitmap";
    j["name"] = e.name;
    j["field"] = hexText(e.field.data(), e.field.size());
    j["width"] = e.width;
    j["height"] = e.height;
    j["palette"] = e.palette;
    j["picture"] = fileJson(e.picture);
    j["mask"] = fileJson(e.mask);
    j["rgba"] = fileJson(e.rgba);
    if (e.leftOut) {
        j["left_out"] = true;
    }
    j["size_gap"] = toHex(e.sizeGap);
    j["height_gap"] = toHex(e.heightGap);
    j["width_gap"] = toHex(e.widthGap);
    if (e.rle) {
        j["data_gap"] = toHex(e.dataGap);
        j["offset_gaps"] = toHex(e.offsetGaps);
    } else {
        j["size"] = e.size;
        j["row_gaps"] = toHex(e.rowGaps);
    }
    j["tail"] = toHex(e.tail);
    return j;
}

ManifestEntry entryOf(const Json& j, const std::string& where) {
    if (!j.is_object()) {
        bad(where, "not an object");
    }
    ManifestEntry e;
    e.index = static_cast<int>(integerOf(j, "index", where, 0, 65535));
    const std::string kind = stringOf(j, "kind", where);
    if (kind != "rle" && kind != "bitmap") {
        bad(where + ".kind", "\"" + kind + "\" is neither \"rle\" nor \"bitmap\"");
    }
    e.rle = kind == "rle";
    e.name = stringOf(j, "name", where);
    const ManifestBytes field = hexOf(j, "field", where);
    if (field.size() != e.field.size()) {
        bad(where + ".field", std::to_string(field.size()) + " bytes, not 32");
    }
    std::copy(field.begin(), field.end(), e.field.begin());
    e.width = static_cast<int>(integerOf(j, "width", where, 0, 65535));
    e.height = static_cast<int>(integerOf(j, "height", where, 0, 65535));
    e.palette = static_cast<int>(integerOf(j, "palette", where, 0, 65535));
    e.picture = fileOf(j, "picture", where);
    e.mask = fileOf(j, "mask", where);
    e.rgba = fileOf(j, "rgba", where);
    const auto leftOut = j.find("left_out");
    if (leftOut != j.end()) {
        if (!leftOut->is_boolean()) {
            bad(where + ".left_out", "not true or false");
        }
        e.leftOut = leftOut->get<bool>();
    }
    e.sizeGap = hexOf(j, "size_gap", where);
    e.heightGap = hexOf(j, "height_gap", where);
    e.widthGap = hexOf(j, "width_gap", where);
    if (e.rle) {
        e.dataGap = hexOf(j, "data_gap", where);
        e.offsetGaps = hexOf(j, "offset_gaps", where);
    } else {
        e.size = static_cast<uint32_t>(integerOf(j, "size", where, 0, 0xFFFFFF));
        e.rowGaps = hexOf(j, "row_gaps", where);
    }
    e.tail = hexOf(j, "tail", where);
    return e;
}

std::vector<std::string> stringsOf(const Json& object, const char* key, const std::string& where) {
    const Json& v = member(object, key, where);
    if (!v.is_array() ||
        !std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
        bad(where + "." + key, "not an array of strings");
    }
    return v.get<std::vector<std::string>>();
}

ManifestSelection selectionOf(const Json& j, const std::string& where) {
    if (!j.is_object()) {
        bad(where, "neither null nor an object");
    }
    ManifestSelection s;
    s.select = stringsOf(j, "select", where);
    const Json& kind = member(j, "kind", where);
    if (!kind.is_null()) {
        if (!kind.is_string()) {
            bad(where + ".kind", "neither a kind nor null");
        }
        s.kind = kind.get<std::string>();
    }
    s.index = stringsOf(j, "index", where);
    return s;
}

ManifestPaletteFiles paletteFilesOf(const Json& palette, const std::string& where) {
    ManifestPaletteFiles out;
    const auto it = palette.find("files");
    if (it == palette.end() || it->is_null()) {
        return out;
    }
    if (!it->is_object()) {
        bad(where + ".files", "neither an object of file names nor null");
    }
    for (const auto& [format, file] : it->items()) {
        if (!file.is_string()) {
            bad(where + ".files." + format, "not a file name");
        }
        out.emplace_back(format, file.get<std::string>());
    }
    return out;
}

} // namespace

std::string hexText(const uint8_t* p, size_t n) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kHexDigits[p[i] >> 4];
        s += kHexDigits[p[i] & 15];
    }
    return s;
}

std::string latin1Name(const std::array<uint8_t, 32>& field) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return latin1ToUtf8(std::string(field.begin(), end));
}

std::string manifestText(const Manifest& m) {
    Json j;
    j["format"] = kManifestFormat;
    j["version"] = kManifestVersion;
    j["archive"] = m.archive;
    j["size"] = m.size;
    j["head"] = toHex(m.head);
    j["palette_count_gap"] = toHex(m.paletteCountGap);
    Json palettes = Json::array();
    for (const ManifestPalette& p : m.palettes) {
        Json pj;
        pj["colours"] = p.colours;
        pj["gap"] = toHex(p.gap);
        if (!p.files.empty()) {
            Json files = Json::object();
            for (const auto& [format, file] : p.files) {
                files[format] = file;
            }
            pj["files"] = std::move(files);
        }
        palettes.push_back(std::move(pj));
    }
    j["palettes"] = std::move(palettes);
    j["entries_declared"] = m.entriesDeclared;
    j["entry_count_gap"] = toHex(m.entryCountGap);
    Json entries = Json::array();
    for (const ManifestEntry& e : m.entries) {
        entries.push_back(entryJson(e));
    }
    j["entries"] = std::move(entries);
    j["trailer"] = toHex(m.trailer);
    if (m.error) {
        Json ej;
        ej["entry"] = m.error->entry ? Json(*m.error->entry) : Json(nullptr);
        ej["position"] = m.error->position;
        ej["reason"] = m.error->reason;
        j["error"] = std::move(ej);
    } else {
        j["error"] = nullptr;
    }
    if (m.selection) {
        Json sj;
        sj["select"] = m.selection->select;
        sj["kind"] = m.selection->kind ? Json(*m.selection->kind) : Json(nullptr);
        sj["index"] = m.selection->index;
        j["selection"] = std::move(sj);
    } else {
        j["selection"] = nullptr;
    }
    // Names are kept as UTF-8 already; anything else is replaced rather than
    // failing the whole manifest.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Manifest parseManifest(const std::string& text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw BadManifest(std::string("not JSON: ") + e.what());
    }
    if (!j.is_object()) {
        bad("manifest", "not a JSON object");
    }
    const std::string where = "manifest";
    if (stringOf(j, "format", where) != kManifestFormat) {
        bad(where + ".format", std::string("not \"") + kManifestFormat + "\"");
    }
    const int64_t version = integerOf(j, "version", where, 0, INT32_MAX);
    if (version != kManifestVersion) {
        bad(where + ".version", std::to_string(version) + " is not a version this tool reads (" +
                                    std::to_string(kManifestVersion) + ")");
    }
    Manifest m;
    m.archive = stringOf(j, "archive", where);
    m.size = static_cast<uint64_t>(integerOf(j, "size", where, 0, INT64_MAX));
    m.head = hexOf(j, "head", where);
    m.paletteCountGap = hexOf(j, "palette_count_gap", where);
    const Json& palettes = member(j, "palettes", where);
    if (!palettes.is_array()) {
        bad(where + ".palettes", "not an array");
    }
    for (size_t n = 0; n < palettes.size(); ++n) {
        const std::string pw = where + ".palettes[" + std::to_string(n) + "]";
        const Json& pj = palettes[n];
        if (!pj.is_object()) {
            bad(pw, "not an object");
        }
        const Json& colours = member(pj, "colours", pw);
        if (!colours.is_array() || colours.size() != 256) {
            bad(pw + ".colours", "not an array of 256 colours");
        }
        ManifestPalette p;
        for (size_t c = 0; c < 256; ++c) {
            if (!colours[c].is_number_integer() || colours[c].get<int64_t>() < 0 ||
                colours[c].get<int64_t>() > 0xFFFF) {
                bad(pw + ".colours[" + std::to_string(c) + "]", "not an RGB565 value 0..65535");
            }
            p.colours[c] = static_cast<uint16_t>(colours[c].get<int64_t>());
        }
        p.gap = hexOf(pj, "gap", pw);
        p.files = paletteFilesOf(pj, pw);
        m.palettes.push_back(std::move(p));
    }
    m.entriesDeclared = static_cast<int>(integerOf(j, "entries_declared", where, 0, 65535));
    m.entryCountGap = hexOf(j, "entry_count_gap", where);
    const Json& entries = member(j, "entries", where);
    if (!entries.is_array()) {
        bad(where + ".entries", "not an array");
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        m.entries.push_back(entryOf(entries[i], where + ".entries[" + std::to_string(i) + "]"));
    }
    m.trailer = hexOf(j, "trailer", where);
    const auto err = j.find("error");
    if (err != j.end() && !err->is_null()) {
        if (!err->is_object()) {
            bad(where + ".error", "neither null nor an object");
        }
        ManifestError e;
        const auto entry = err->find("entry");
        if (entry != err->end() && entry->is_number_integer()) {
            e.entry = entry->get<int>();
        }
        const auto position = err->find("position");
        if (position != err->end() && position->is_number_integer()) {
            e.position = position->get<int64_t>();
        }
        const auto reason = err->find("reason");
        e.reason = reason != err->end() && reason->is_string() ? reason->get<std::string>() : "";
        m.error = std::move(e);
    }
    const auto sel = j.find("selection");
    if (sel != j.end() && !sel->is_null()) {
        m.selection = selectionOf(*sel, where + ".selection");
    }
    return m;
}

} // namespace s2b
