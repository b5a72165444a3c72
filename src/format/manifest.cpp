/*
 * Turns a Manifest into JSON text and reads such text back, checking each field on the way in.
 * Writing dumps everything except the entries as one JSON value with an empty list, then streams
 * the entries into that gap one at a time through the caller's sink. Reading is a single pass of
 * the library's event parser into ManifestReader, which builds a tree for the top-level fields and
 * finished ManifestEntry values for the list; parseManifest then takes the fields out of the tree
 * in a fixed order. Keys written by entryJson and writeManifestText are the ones entryOf and
 * parseManifest look up, so both sides have to change together. Problems found while reading leave
 * as BadManifest, with the JSON path in front where one field is at fault.
 */
#include "manifest.hpp"

#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace s2b {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kNameBytes = 32; // a name field

std::string toHex(const ManifestBytes& b) {
    return hexText(b.data(), b.size());
}

// Does not return, so the helpers below can use an iterator or a value right after the check that
// calls it.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw BadManifest(where + ": " + what);
}

// For keys that must be there. The result refers into object and is valid only as long as that
// tree is alive and unchanged.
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

// Both bounds are inclusive. A number written with a fraction or an exponent, such as 3.0, is held
// by the library as a float and so is refused as not an integer.
int64_t integerOf(const Json& object, const char* key, const std::string& where, int64_t lo,
                  int64_t hi) {
    const Json& v = member(object, key, where);
    if (!v.is_number_integer()) {
        bad(where + "." + key, "not an integer");
    }
    // The library keeps non-negative numbers as unsigned 64-bit values. Read directly as int64_t,
    // 18446744073709551615 would become -1; held at the int64_t maximum, it still compares as a
    // huge number, and a message about it shows that maximum.
    const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX}
                          ? std::numeric_limits<int64_t>::max()
                          : v.get<int64_t>();
    if (n < lo || n > hi) {
        bad(where + "." + key,
            std::to_string(n) + " outside " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return n;
}

// An empty string gives no bytes. The digit number in the message counts from 0: with a good first
// digit and a bad second one in byte 2, it is 2 * 2 + 1 = 5.
ManifestBytes hexOf(const Json& object, const char* key, const std::string& where) {
    const std::string s = stringOf(object, key, where);
    if (s.size() % 2 != 0) {
        bad(where + "." + key, "an odd number of hex digits");
    }
    ManifestBytes b(s.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) {
        const int hi = hexDigit(s[2 * i]);
        const int lo = hexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            bad(where + "." + key, "not hex at digit " + std::to_string(2 * i + (hi < 0 ? 0 : 1)));
        }
        // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31, the reverse of hexText.
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return b;
}

// A kept byte string that may be missing: none is no bytes.
ManifestBytes keptOf(const Json& object, const char* key, const std::string& where) {
    // Only an absent key counts as missing; a key holding null goes to hexOf and is refused as not
    // a string.
    return object.contains(key) ? hexOf(object, key, where) : ManifestBytes{};
}

// A file name the manifest gives: one plain name inside the directory, so
// that no file outside it is ever read.
std::string plainFileName(const std::string& name, const std::string& where) {
    // The length 3 is given because the set of characters ends in a NUL, which a plain C string
    // would drop from the search.
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
    if (!plain) {
        bad(where, "\"" + printableText(name) +
                       "\" is not one plain file name inside the directory (no '/' or '\\', no "
                       "NUL, not \".\" or \"..\")");
    }
    return name;
}

// An absent key and null both mean no file. An empty string does not: plainFileName refuses it.
std::optional<std::string> fileOf(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        bad(where + "." + key, "neither a file name nor null");
    }
    return plainFileName(it->get<std::string>(), where + "." + key);
}

Json fileJson(const std::optional<std::string>& f) {
    return f ? Json(*f) : Json(nullptr);
}

// The ordered JSON type keeps keys in the order they are first assigned, so the order of these
// statements is the order in the text. Index, field and size appear only when set, and left_out
// only when true; entryOf accepts their absence.
Json entryJson(const ManifestEntry& e) {
    Json j;
    if (e.index) {
        j["index"] = *e.index;
    }
    j["kind"] = e.rle ? "rle" : "bitmap";
    j["name"] = e.name;
    if (e.field) {
        j["field"] = hexText(e.field->data(), e.field->size());
    }
    j["width"] = e.width;
    j["height"] = e.height;
    if (e.autoPalette) {
        j["palette"] = kAutoPalette;
    } else {
        j["palette"] = e.palette;
    }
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
        if (e.size) {
            j["size"] = *e.size;
        }
        j["row_gaps"] = toHex(e.rowGaps);
    }
    j["tail"] = toHex(e.tail);
    return j;
}

// Kind, name and palette are required; for the other keys an absent one leaves the member as
// ManifestEntry initialises it, or empty for byte strings and file names. Unknown keys are
// ignored, and so are keys of the other kind, such as row_gaps in an RLE entry.
ManifestEntry entryOf(const Json& j, const std::string& where) {
    if (!j.is_object()) {
        bad(where, "not an object");
    }
    ManifestEntry e;
    if (j.contains("index")) {
        e.index = static_cast<int>(integerOf(j, "index", where, 0, 65535));
    }
    const std::string kind = stringOf(j, "kind", where);
    if (kind != "rle" && kind != "bitmap") {
        bad(where + ".kind", "\"" + kind + "\" is neither \"rle\" nor \"bitmap\"");
    }
    e.rle = kind == "rle";
    e.name = stringOf(j, "name", where);
    if (j.contains("field")) {
        const ManifestBytes field = hexOf(j, "field", where);
        // Has to come before the copy below, which writes as many bytes as were read into an array
        // of fixed size.
        if (field.size() != kNameBytes) {
            bad(where + ".field", std::to_string(field.size()) + " bytes, not 32");
        }
        e.field.emplace();
        std::copy(field.begin(), field.end(), e.field->begin());
    }
    if (j.contains("width")) {
        e.width = static_cast<int>(integerOf(j, "width", where, 0, 65535));
    }
    if (j.contains("height")) {
        e.height = static_cast<int>(integerOf(j, "height", where, 0, 65535));
    }
    const auto palette = j.find("palette");
    // Any value but this one string, an absent key included, falls through to integerOf, which
    // reports it.
    if (palette != j.end() && palette->is_string() && *palette == kAutoPalette) {
        e.autoPalette = true; // chosen by pack
    } else {
        e.palette = static_cast<int>(integerOf(j, "palette", where, 0, 65535));
    }
    e.picture = fileOf(j, "picture", where);
    e.mask = fileOf(j, "mask", where);
    e.rgba = fileOf(j, "rgba", where);
    const auto leftOut = j.find("left_out");
    if (leftOut != j.end()) {
        if (!leftOut->is_boolean()) {
            bad(where + ".left_out", "not true or false");
        }
        e.leftOut = leftOut->get<bool>();
        // Only a true left_out needs an index; false without one passes.
        if (e.leftOut && !e.index) {
            bad(where + ".left_out", "an entry left out of the unpack without an index");
        }
    }
    e.sizeGap = keptOf(j, "size_gap", where);
    e.heightGap = keptOf(j, "height_gap", where);
    e.widthGap = keptOf(j, "width_gap", where);
    if (e.rle) {
        e.dataGap = keptOf(j, "data_gap", where);
        e.offsetGaps = keptOf(j, "offset_gaps", where);
    } else {
        if (j.contains("size")) {
            e.size = static_cast<uint32_t>(integerOf(j, "size", where, 0, 0xFFFFFF));
        }
        e.rowGaps = keptOf(j, "row_gaps", where);
    }
    e.tail = keptOf(j, "tail", where);
    return e;
}

// A JSON value built from the reader's events, as the JSON library's own
// parser builds it.
class TreeBuilder {
  public:
    // Sets the key for the next put() into an object. It has to be called before each such value,
    // including one that opens a container.
    void key(const std::string& k) { key_ = k; }

    // A value, or a container that the values up to its close() go into.
    void put(Json v, bool container) {
        Json* at = nullptr;
        // With no container open, the value becomes the root and replaces the one before. This
        // lets one builder serve entry after entry.
        if (open_.empty()) {
            root_ = std::move(v);
            at = &root_;
        } else if (open_.back()->is_array()) {
            open_.back()->push_back(std::move(v));
            at = &open_.back()->back();
        } else {
            at = &(*open_.back())[key_];
            *at = std::move(v);
        }
        if (container) {
            open_.push_back(at);
        }
    }

    // Matches a put() whose container argument was true; the values that follow go into the parent
    // again.
    void close() { open_.pop_back(); }
    bool done() const { return open_.empty(); }
    Json& root() { return root_; }

  private:
    Json root_;
    // The open containers, outermost first, as pointers into root_. They stay valid because values
    // are added only to the innermost one: a parent's storage cannot grow, and so move its
    // children, while a child is open.
    std::vector<Json*> open_;
    std::string key_;
};

// The manifest's text read in one pass. Every object must hold each key
// once: checked as the text is read, with the JSON path of the object that
// holds a key twice. The values become one JSON tree, except the elements
// of the top-level "entries" array: each becomes its entry as soon as it is
// read, so that the entries never take the room of a tree. The first
// entry that is wrong is kept to be told in its turn, after the fields
// before it.
class ManifestReader {
  public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool b) { return scalar(Json(b)); }
    bool number_integer(number_integer_t n) { return scalar(Json(n)); }
    bool number_unsigned(number_unsigned_t n) { return scalar(Json(n)); }
    bool number_float(number_float_t n, const string_t&) { return scalar(Json(n)); }
    bool string(string_t& v) { return scalar(Json(std::move(v))); }
    bool binary(binary_t& v) { return scalar(Json(std::move(v))); }

    // The frame is pushed only after begin(), so that the object is counted as an element of its
    // parent and sent to the tree its parent's depth calls for.
    bool start_object(std::size_t) {
        begin(Json::object());
        frames_.push_back(Frame{});
        return true;
    }
    bool key(string_t& k) {
        Frame& f = frames_.back();
        // Frames are kept even where tree() gives nullptr, so a repeated key is still found in the
        // entries after a wrong one. It ends the parse at once, unlike a wrong entry.
        if (!f.keys.insert(k).second) {
            bad(path(), "the key \"" + k + "\" appears twice");
        }
        f.key = k;
        if (TreeBuilder* t = tree()) {
            t->key(k);
        }
        return true;
    }
    bool end_object() { return end(); }
    bool start_array(std::size_t) {
        // Only an array directly under the root object's "entries" key counts; the same key deeper
        // down is an ordinary value. This is worked out before the new frame is pushed, while the
        // root's is still the only one.
        const bool entries =
            frames_.size() == 1 && !frames_[0].array && frames_[0].key == "entries";
        // Runs while entriesDepth_ is still 0, so the array itself goes into the top tree, where
        // it stays empty. Its elements go to entry_ once the depth is set: the root is frame 1 and
        // the array frame 2, which makes the depth 2.
        begin(Json::array());
        Frame f;
        f.array = true;
        frames_.push_back(std::move(f));
        if (entries) {
            entriesDepth_ = frames_.size();
        }
        return true;
    }
    bool end_array() { return end(); }

    // The library's own exception, thrown as it is.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

    Json& root() { return top_.root(); }
    std::vector<ManifestEntry>& entries() { return entries_; }
    const std::optional<BadManifest>& entryError() const { return entryError_; }

  private:
    struct Frame {
        bool array = false;
        size_t next = 0; // the next element's index
        std::string key;
        std::set<std::string> keys;
    };

    // Whether a value that begins now is an element of the entries, or in one.
    bool inEntries() const { return entriesDepth_ != 0 && frames_.size() >= entriesDepth_; }

    // Where a value goes: the tree, an entry's own tree, or nowhere once an
    // entry was wrong.
    TreeBuilder* tree() {
        if (!inEntries()) {
            return &top_;
        }
        return entryError_ ? nullptr : &entry_;
    }

    // A value begins: in an array it is the next element.
    void value() {
        if (!frames_.empty() && frames_.back().array) {
            ++frames_.back().next;
        }
    }

    // Every value without children ends up here. One standing directly in the entries array, such
    // as a bare 5, is complete at once and is refused by entryOf as not an object.
    bool scalar(Json v) {
        value();
        if (TreeBuilder* t = tree()) {
            t->put(std::move(v), false);
            entryDone();
        }
        return true;
    }

    void begin(Json v) {
        value();
        if (TreeBuilder* t = tree()) {
            t->put(std::move(v), true);
        }
    }

    bool end() {
        // The pop comes first, so that the depth is the parent's when the tree is chosen. When the
        // entries array closes, one frame is left and 1 + 1 equals the depth of 2; the depth is
        // then cleared and close() reaches the top tree, which holds the array.
        frames_.pop_back();
        if (frames_.size() + 1 == entriesDepth_) {
            entriesDepth_ = 0; // the entries array itself closes
        }
        if (TreeBuilder* t = tree()) {
            t->close();
            entryDone();
        }
        return true;
    }

    // An element of the entries is complete: it becomes its entry.
    void entryDone() {
        // Closing a container inside an entry leaves more frames than entriesDepth_, so only the
        // closing of the element itself gets past this check.
        if (!inEntries() || frames_.size() != entriesDepth_ || !entry_.done()) {
            return;
        }
        // The count of finished entries is also this element's index: each element before it added
        // one, and after the first failure tree() gives nullptr and this method is no longer
        // reached.
        const size_t i = entries_.size();
        try {
            entries_.push_back(
                entryOf(entry_.root(), "manifest.entries[" + std::to_string(i) + "]"));
        } catch (const BadManifest& e) {
            entryError_ = e;
        }
        // Frees the entry's tree before the next element is read.
        entry_.root() = Json();
    }

    // Each frame but the last adds the step that leads to the frame inside it. In the second
    // palette the frames are the root with key "palettes", an array whose next is 2, and the
    // object itself, which gives manifest.palettes[1].
    std::string path() const {
        std::string p = "manifest";
        for (size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            p += f.array ? "[" + std::to_string(f.next - 1) + "]" : "." + f.key;
        }
        return p;
    }

    std::vector<Frame> frames_;
    TreeBuilder top_;
    TreeBuilder entry_;
    size_t entriesDepth_ = 0; // the frames within the entries array, while in it
    std::vector<ManifestEntry> entries_;
    std::optional<BadManifest> entryError_;
};

// An empty array is accepted. The elements are checked before the conversion, which would
// otherwise throw the library's exception instead of BadManifest.
std::vector<std::string> stringsOf(const Json& object, const char* key, const std::string& where) {
    const Json& v = member(object, key, where);
    if (!v.is_array() ||
        !std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
        bad(where + "." + key, "not an array of strings");
    }
    return v.get<std::vector<std::string>>();
}

// All three keys have to be present, though kind may be null. The text of kind is taken as it
// stands, without a check against the two entry kinds.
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

// The keys of the object are format names and are not checked here, while each file name has to be
// a plain one. No files and null both give an empty list.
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
        out.emplace_back(format,
                         plainFileName(file.get<std::string>(), where + ".files." + format));
    }
    return out;
}

} // namespace

// Two lower-case digits a byte, high half first: 0x1f becomes "1f". With n of 0, p is not read and
// may be null.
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

// The name ends before the first zero byte; a field without one gives all 32 bytes, and a field
// that starts with one gives an empty name.
std::string latin1Name(const std::array<uint8_t, 32>& field) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return latin1ToUtf8(std::string(field.begin(), end));
}

namespace {

// Names are kept as UTF-8 already; anything else is replaced rather than
// failing the whole manifest.
std::string dump(const Json& j) {
    // writeManifestText depends on this layout: two spaces a level, one key a line and an empty
    // array as []. Changing the indent means changing the strings it searches for and inserts.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string manifestText(const Manifest& m) {
    std::string out;
    // The result needs no check, since this sink accepts every piece.
    writeManifestText(
        m, m.entries.size(), [&m](size_t i) -> const ManifestEntry& { return m.entries[i]; },
        [&out](std::string_view piece) {
            out += piece;
            return true;
        });
    return out;
}

// Takes the entries from entryAt, once each and in index order, and not from m.entries. Once the
// sink returns false nothing more is sent and the result is false; the pieces it took before that
// are an incomplete text.
bool writeManifestText(const Manifest& m, size_t count, const ManifestEntryAt& entryAt,
                       const TextSink& sink) {
    Json j;
    j["format"] = kManifestFormat;
    j["version"] = kManifestVersion;
    putPath(j, "archive", m.archive);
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
    // The entries are put in as text, each dumped on its own, so that the
    // whole list is never held as JSON values (several times the text).
    j["entries"] = Json::array();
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
    if (!m.unwritten.empty()) {
        j["unwritten"] = m.unwritten;
    }
    const std::string text = dump(j);
    // The dump escapes line breaks inside strings, and only top-level keys stand exactly two
    // spaces in, so no other text can match. The needle is 16 characters long: found at 100, it
    // puts at on 115, the closing bracket. The text before at ends in '[' and the rest starts with
    // ']'.
    const std::string empty = "\n  \"entries\": []";
    const size_t at = text.find(empty) + empty.size() - 1; // before the list's ']'
    if (!sink(std::string_view(text).substr(0, at))) {
        return false;
    }
    // With no entries the two halves join up as "[]", as dump wrote them.
    if (count > 0) {
        // As dump places an array's objects at the second level.
        const std::string indent = "\n    ";
        std::string piece;
        for (size_t i = 0; i < count; ++i) {
            piece.assign(i == 0 ? indent : "," + indent);
            for (const char c : dump(entryJson(entryAt(i)))) {
                // Each line break in the dump is layout, as those in strings are escaped. Four
                // spaces are added after it, so a key that dump put 2 spaces in stands 6 in, where
                // a dump of the whole tree would have it.
                if (c == '\n') {
                    piece += indent;
                } else {
                    piece += c;
                }
            }
            if (!sink(piece)) {
                return false;
            }
        }
        // Puts the closing bracket on a line of its own, level with the "entries" key.
        if (!sink("\n  ")) {
            return false;
        }
    }
    return sink(std::string_view(text).substr(at)) && sink("\n");
}

namespace {

// The JSON reader's account of a syntax error, "[json.exception.parse_error.101]
// parse error at line 1, column 2: syntax error while parsing value - invalid
// literal; last read: 'x'", as "line 1, column 2: invalid literal; last read: 'x'".
std::string syntaxErrorText(const std::string& what) {
    std::string text = what;
    const size_t at = text.find(" at line ");
    if (at != std::string::npos) {
        // Skips the 4 characters of " at " so that the text starts with "line". Where a marker is
        // not found, here or below, that cut is left out and the message stays longer.
        text = text.substr(at + 4);
    }
    const size_t colon = text.find(": ");
    const size_t detail = text.find(" - ");
    if (colon != std::string::npos && detail != std::string::npos && detail > colon) {
        text = text.substr(0, colon + 2) + text.substr(detail + 3);
    }
    return text;
}

} // namespace

// Works in two stages: the whole text is read first, then the fields are checked in the order
// below, and the first problem is the one reported. A syntax error or a repeated key anywhere
// therefore comes before any wrong field.
Manifest parseManifest(std::string_view text) {
    ManifestReader reader;
    try {
        // The result is not needed: the reader's callbacks return true or throw. Text after the
        // JSON value is a syntax error too.
        Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const Json::parse_error& e) {
        throw BadManifest("not JSON: " + syntaxErrorText(e.what()));
    } catch (const Json::exception&) {
        throw BadManifest("a number too large for any field");
    }
    const Json& j = reader.root();
    if (!j.is_object()) {
        bad("manifest", "not a JSON object");
    }
    const std::string where = "manifest";
    if (stringOf(j, "format", where) != kManifestFormat) {
        bad(where + ".format", std::string("not \"") + kManifestFormat + "\"");
    }
    // The range is wider than the one version accepted, so that another version number gets the
    // message below and not one about a range.
    const int64_t version = integerOf(j, "version", where, 0, INT32_MAX);
    if (version != kManifestVersion) {
        bad(where + ".version", std::to_string(version) + " is not a version this tool reads (" +
                                    std::to_string(kManifestVersion) + ")");
    }
    Manifest m;
    if (j.contains("archive")) {
        m.archive = stringOf(j, "archive", where);
    }
    if (j.contains("size")) {
        m.size = static_cast<uint64_t>(integerOf(j, "size", where, 0, INT64_MAX));
    }
    m.head = keptOf(j, "head", where);
    m.paletteCountGap = keptOf(j, "palette_count_gap", where);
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
            // The type is tested first because get() throws on a value that is not a number. An
            // unsigned value above the int64_t maximum turns negative in get(), so the test
            // against 0 refuses it.
            if (!colours[c].is_number_integer() || colours[c].get<int64_t>() < 0 ||
                colours[c].get<int64_t>() > 0xFFFF) {
                bad(pw + ".colours[" + std::to_string(c) + "]", "not an RGB565 value 0..65535");
            }
            p.colours[c] = static_cast<uint16_t>(colours[c].get<int64_t>());
        }
        p.gap = keptOf(pj, "gap", pw);
        p.files = paletteFilesOf(pj, pw);
        m.palettes.push_back(std::move(p));
    }
    if (j.contains("entries_declared")) {
        m.entriesDeclared = static_cast<int>(integerOf(j, "entries_declared", where, 0, 65535));
    }
    m.entryCountGap = keptOf(j, "entry_count_gap", where);
    // In the tree this array is empty whatever the text held; it shows only that the key was there
    // and was an array. The entries themselves come from the reader.
    const Json& entries = member(j, "entries", where);
    if (!entries.is_array()) {
        bad(where + ".entries", "not an array");
    }
    // An entry's error waited until here so that a wrong field checked above is reported first.
    // The trailer and the fields after it are not looked at when an entry is wrong.
    if (reader.entryError()) {
        throw *reader.entryError();
    }
    m.entries = std::move(reader.entries());
    m.trailer = keptOf(j, "trailer", where);
    // The parts of the error are read leniently: one that is absent or of another type leaves its
    // initial value, or an empty reason, and does not refuse the manifest. A null entry, which the
    // writer gives for an error tied to no entry, is read this way too.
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
    // Written only when there are names, so an absent key leaves the list empty; null is refused
    // here, unlike for error and selection.
    const auto unwritten = j.find("unwritten");
    if (unwritten != j.end()) {
        if (!unwritten->is_array()) {
            bad(where + ".unwritten", "not an array of file names");
        }
        for (const Json& name : *unwritten) {
            if (!name.is_string()) {
                bad(where + ".unwritten", "not an array of file names");
            }
            m.unwritten.push_back(name.get<std::string>());
        }
    }
    return m;
}

} // namespace s2b
