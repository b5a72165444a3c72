/*
 * Walks an archive from its head through its entries, decoding each into a NullSink, so that
 * damaged records are found and not just listed. inspect loads a file and inspectImage takes bytes
 * already in memory; both run walkImage and turn a malformed archive or lack of memory into fields
 * of the Inspection, beside the entries read until then. listArchives and checkArchives print
 * those fields as text or JSON and combine the statuses. The error fields have meaning only while
 * status() is not Complete, so that is tested before an error is described.
 */
#include "inspect.hpp"

#include "archive_load.hpp"
#include "command_status.hpp"
#include "entry_text.hpp"

#include "decode.hpp"
#include "manifest.hpp"
#include "naming.hpp"
#include "safe_names.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <locale>
#include <memory>
#include <new>
#include <sstream>

namespace s2b {

namespace {

using Json = nlohmann::ordered_json;

// Numbers for people: 81920 as "81,920".
struct Thousands final : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string holds the number 3 as a byte, not the digit: groups of three, repeated to the
    // left.
    std::string do_grouping() const override { return "\3"; }
};

std::string grouped(int64_t v) {
    std::ostringstream os;
    // The locale takes ownership of the facet and deletes it, so there is no delete here. Building
    // on the classic locale keeps the user's own settings out of the output.
    os.imbue(std::locale(std::locale::classic(), new Thousands));
    os << v;
    return os.str();
}

std::string counted(int64_t n, const char* one, const char* many) {
    return grouped(n) + " " + (n == 1 ? one : many);
}

const char* kindName(EntryKind kind) {
    return kind == EntryKind::Rle ? "rle" : "bitmap";
}

// Walks the loaded archive; throws at the first limit it breaks. Stops
// after the entry that `enough` (where given) says is the last one needed.
void walkImage(const ArchiveView& img, Inspection& r, const EntriesEnough& enough = nullptr) {
    r.size = img.size;
    // Throws if the head is broken, which leaves headRead as it was; headJson relies on that to
    // give null and not counts that were not read.
    const ArchiveHead head = readArchiveHead(img);
    r.headRead = true;
    r.nbrOfPal = head.nbrOfPal;
    r.nbrOfImg = head.nbrOfImg;
    // No more entries than the bytes after the count hold (each takes a
    // name field and a head at least): a short file that declares many
    // reserves little.
    const int64_t room =
        std::max<int64_t>(0, img.size - head.firstEntry) / (kNameFieldSize + kHeadSize);
    r.entries.reserve(static_cast<size_t>(std::min<int64_t>(head.nbrOfImg, room)));
    // One record and one scratch serve all the entries, so their buffers are reused instead of
    // being allocated for each.
    EntryRecord e;
    DecodeScratch scratch;
    NullSink sink;
    int64_t pos = head.firstEntry;
    for (int i = 0; i < head.nbrOfImg; ++i) {
        // Set before the entry is read, so that whatever is thrown from here on, lack of memory
        // included, is put down to this entry.
        r.errorEntry = i;
        try {
            readEntry(img, head, pos, i, RecordUse{}, e);
        } catch (const MalformedArchive& err) {
            // If the name field itself was cut short, e.name cannot be relied on as this entry's
            // name, so the error is marked as unnamed.
            r.errorNamed = err.reason != Reason::NameFieldCut;
            r.errorName = e.name;
            throw;
        }
        // The pixels are decoded for the checks alone. The entry is stored after this call, so
        // when entry i fails, r.entries holds exactly the i entries before it.
        decodeEntry(img, e, 0, scratch, sink);
        pos = e.next;
        // Kept without its row tables, which the walk goes on reusing.
        std::vector<int32_t> offset = std::move(e.offset);
        SkipTable skip = std::move(e.skip);
        r.entries.push_back(e);
        // Records outlive the loaded archive, which walkArchive drops on return, so they keep no
        // palette pointer.
        r.entries.back().palette = nullptr;
        // The tables go back into e with the memory they have grown to, ready for the next entry.
        e.offset = std::move(offset);
        e.skip = std::move(skip);
        if (enough && enough(r.entries.back())) {
            break;
        }
    }
    // Reached by a full walk and by an early stop, but not by an exception: a value left at 0 or
    // above means that entry is to blame.
    r.errorEntry = -1;
}

} // namespace

namespace {

// Reads the file whole, with the same limits as sprite2bmp. The size is
// known before the read, even when the read fails.
void walkArchive(InputFile& in, Inspection& r) {
    const uint64_t length = in.length();
    // A length at or beyond the limit is not stored, so r.size then keeps its initial value.
    if (length < static_cast<uint64_t>(kPositionLimit)) {
        r.size = static_cast<int64_t>(length);
    }
    const LoadedArchive archive = loadArchive(in);
    // Bytes that changed during loading do not form one consistent archive, so this counts as a
    // failed read, at byte 0, before any of them are parsed.
    if (archive.changed()) {
        throwMalformed(0, Reason::ReadFailed);
    }
    walkImage(archive.img, r);
}

} // namespace

Status Inspection::status() const {
    // Tested first, because a file that did not open has neither error nor outOfMemory set and
    // would otherwise pass for Complete.
    if (!opened) {
        return Status::NothingDone;
    }
    return error || outOfMemory ? Status::Malformed : Status::Complete;
}

// Failures to open, format errors and lack of memory during the walk all come back in the result,
// not as exceptions. The caller has to ask status(), as r.entries may be filled in part.
Inspection inspect(const std::string& path, FileSystem& fs) {
    Inspection r;
    r.path = path;
    r.pathText = fs.nameText(path);
    std::unique_ptr<InputFile> in = fs.openRead(path, r.openError);
    if (in == nullptr) {
        return r;
    }
    r.opened = true;
    try {
        walkArchive(*in, r);
    } catch (const MalformedArchive& err) {
        r.error = err;
    } catch (const std::bad_alloc&) {
        r.outOfMemory = true;
    }
    return r;
}

// Adds to an Inspection that the caller made. It does not set opened, and without that status()
// answers NothingDone whatever the walk found.
void inspectImage(const ArchiveView& img, Inspection& r, const EntriesEnough& enough) {
    try {
        walkImage(img, r, enough);
    } catch (const MalformedArchive& err) {
        r.error = err;
    } catch (const std::bad_alloc&) {
        r.outOfMemory = true;
    }
}

namespace {

// The files sprite2bmp writes for the entry with its default options,
// inside its output directory, each byte one code point (Latin-1).
std::vector<std::string> outputNames(const EntryRecord& e) {
    const NamingRules defaults;
    // An RLE entry yields two files, a bitmap entry one. The names are worked out from the entry's
    // name; nothing is written.
    if (e.kind == EntryKind::Rle) {
        const RlePaths names = rleOutputNames(e.name, defaults);
        return {latin1ToUtf8(names.name2), latin1ToUtf8(names.name3)};
    }
    return {latin1ToUtf8(bitmapOutputName(e.name, defaults))};
}

} // namespace

// Call it only when status() is not Complete: the last line reads r.error, which a sound archive
// does not have. A format error in entry 3 reads as entry 3 "HERO.RLE", a colon, the reason and
// (byte 1,234); an error outside the entries starts with the reason.
std::string errorText(const Inspection& r) {
    if (!r.opened) {
        return r.openError.message();
    }
    if (r.outOfMemory) {
        return "memory ran out";
    }
    std::string text;
    if (r.errorEntry >= 0) {
        text = "entry " + std::to_string(r.errorEntry);
        if (r.errorNamed) {
            text += " \"" + printableName(r.errorName) + "\"";
        }
        text += ": ";
    }
    return text + describe(*r.error) + " (byte " + grouped(r.error->pos) + ")";
}

namespace {

std::string countsText(const Inspection& r) {
    int64_t rle = 0;
    for (const EntryRecord& e : r.entries) {
        rle += e.kind == EntryKind::Rle ? 1 : 0;
    }
    // Counts the entries read, not the number the head declares; the two are the same when the
    // walk went to its end.
    const int64_t all = static_cast<int64_t>(r.entries.size());
    return counted(all, "entry", "entries") + " (" + grouped(rle) + " rle, " + grouped(all - rle) +
           " bitmap), " + counted(r.nbrOfPal, "palette", "palettes") + ", " +
           counted(r.size, "byte", "bytes");
}

void listText(const Inspection& r, std::ostream& out) {
    // The heading gives the count the head declares, so it stays the same when a selection or an
    // error leaves fewer rows below.
    out << r.path << ": " << counted(r.nbrOfImg, "entry", "entries") << ", "
        << counted(r.nbrOfPal, "palette", "palettes") << ", " << counted(r.size, "byte", "bytes")
        << "\n";
    if (r.entries.empty()) {
        return;
    }
    struct Line {
        std::string index, kind, width, height, pal, record, length, name;
    };
    // The column names first.
    std::vector<Line> lines{
        {"index", "kind", "width", "height", "palette", "record", "length", "name"}};
    for (const EntryRecord& e : r.entries) {
        lines.push_back({std::to_string(e.index), kindName(e.kind), std::to_string(e.head.width),
                         std::to_string(e.head.height), std::to_string(e.pal),
                         std::to_string(e.record), std::to_string(e.length),
                         printableName(e.name)});
    }
    // Each member is a run of spaces as long as the widest text of its column; only its length is
    // used. The names are not measured, because the last column needs no padding.
    Line w; // the widest of each column
    for (const Line& l : lines) {
        for (auto [col, widest] : {std::pair{&l.index, &w.index},
                                   {&l.kind, &w.kind},
                                   {&l.width, &w.width},
                                   {&l.height, &w.height},
                                   {&l.pal, &w.pal},
                                   {&l.record, &w.record},
                                   {&l.length, &w.length}}) {
            if (col->size() > widest->size()) {
                widest->assign(col->size(), ' ');
            }
        }
    }
    auto right = [](const std::string& s, const std::string& widest) {
        // The subtraction cannot wrap below zero, since every line, the headings included, was
        // measured above. In the index column, at least 5 wide from its heading, "7" gets four
        // spaces or more before it.
        return std::string(widest.size() - s.size(), ' ') + s;
    };
    auto left = [](const std::string& s, const std::string& widest) {
        return s + std::string(widest.size() - s.size(), ' ');
    };
    for (const Line& l : lines) {
        // The first line holds the headings and is known by its address. It gets three spaces
        // where the others have " x ", which is just as wide, so the columns stay aligned.
        const bool names = &l == &lines.front();
        out << right(l.index, w.index) << "  " << left(l.kind, w.kind) << "  "
            << right(l.width, w.width) << (names ? "   " : " x ") << left(l.height, w.height)
            << "  " << right(l.pal, w.pal) << "  " << right(l.record, w.record) << "  "
            << right(l.length, w.length) << "  " << l.name << "\n";
    }
}

// The archive's path and counts, as far as they were read.
Json headJson(const Inspection& r) {
    Json doc;
    putPath(doc, "archive", r.pathText);
    // Null tells what is unknown from a true zero: the size needs an opened file, the two counts a
    // head that was read.
    doc["size"] = r.opened ? Json(r.size) : Json(nullptr);
    doc["palettes"] = r.headRead ? Json(r.nbrOfPal) : Json(nullptr);
    doc["entries_declared"] = r.headRead ? Json(r.nbrOfImg) : Json(nullptr);
    return doc;
}

// null for a sound archive, else the entry (null before the first), byte
// (null where none is to blame) and reason.
Json errorJson(const Inspection& r) {
    if (r.status() == Status::Complete) {
        return nullptr;
    }
    Json error;
    error["entry"] = r.errorEntry >= 0 ? Json(r.errorEntry) : Json(nullptr);
    error["position"] = r.error ? Json(r.error->pos) : Json(nullptr);
    // The description stands alone here, as entry and byte have fields of their own. Without a
    // format error, the reason is the failure to open or the lack of memory.
    error["reason"] = r.error ? describe(*r.error) : errorText(r);
    return error;
}

// Every text is UTF-8 (the paths put so); anything else would have its
// stray bytes replaced.
void writeJson(const Json& doc, std::ostream& out) {
    out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json listJson(const Inspection& r) {
    // Also works for an archive that did not open: the counts are null, the entries an empty
    // array, and the error says why.
    Json doc = headJson(r);
    doc["entries"] = Json::array();
    for (const EntryRecord& e : r.entries) {
        doc["entries"].push_back({{"index", e.index},
                                  {"name", latin1Name(e.name)},
                                  {"field", hexText(e.name.data(), e.name.size())},
                                  {"kind", kindName(e.kind)},
                                  {"position", e.namePos},
                                  {"record", e.record},
                                  {"length", e.length},
                                  {"size", e.head.size},
                                  {"width", e.head.width},
                                  {"height", e.head.height},
                                  {"palette", e.pal},
                                  {"outputs", outputNames(e)}});
    }
    doc["error"] = errorJson(r);
    return doc;
}

// check's findings for one archive: its counts, the entries checked of each
// kind, its status and list's error object.
Json checkJson(const Inspection& r) {
    Json doc = headJson(r);
    int64_t rle = 0;
    for (const EntryRecord& e : r.entries) {
        rle += e.kind == EntryKind::Rle ? 1 : 0;
    }
    doc["rle"] = rle;
    // Together the two kinds count the entries that passed, which is less than entries_declared
    // when the walk stopped at an error.
    doc["bitmap"] = static_cast<int64_t>(r.entries.size()) - rle;
    doc["status"] = exitStatus(r.status());
    doc["error"] = errorJson(r);
    return doc;
}

} // namespace

Status listArchives(const std::vector<std::string>& paths, bool json,
                    const EntrySelection& selection, std::ostream& out, std::ostream& err,
                    FileSystem& fs) {
    Status worst = Status::Complete;
    RunStatus statuses;
    Json docs = Json::array();
    bool listed = false;
    for (const std::string& path : paths) {
        Inspection r = inspect(path, fs);
        worst = std::max(worst, r.status());
        if (!r.opened) {
            sayTo(err, path + ": " + errorText(r));
            // With several archives, one that did not open still gets its place in the array. A
            // single one leaves docs empty, so no JSON is written and the message on err is all
            // there is.
            if (json && paths.size() > 1) {
                docs.push_back(listJson(r));
            }
            continue;
        }
        // Entries are dropped only after the whole archive was walked, so an error in one that was
        // not selected still shows in the status.
        r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(),
                                       [&](const EntryRecord& e) { return !selection.selects(e); }),
                        r.entries.end());
        // An empty result counts as no match only in a sound archive; in a broken one, the entry
        // asked for may lie beyond the error.
        if (selection.narrows() && r.entries.empty() && r.status() == Status::Complete) {
            sayTo(err, noMatchText(path));
            statuses.add(Status::NoMatch);
        } else {
            statuses.add(Status::Complete);
        }
        if (json) {
            docs.push_back(listJson(r));
            continue;
        }
        // The blank line separates listings: none comes before the first, and archives that did
        // not open do not count.
        if (listed) {
            out << "\n";
        }
        listed = true;
        listText(r, out);
        // Reported after the rows that could be read. In JSON the same error is part of the
        // document, so that path has already gone on to the next archive.
        if (r.status() != Status::Complete) {
            sayTo(err, path + ": " + errorText(r));
        }
    }
    // The shape follows the number of paths, not of results: one path gives the bare object,
    // several give an object with an archives array, even if some did not open.
    if (json && paths.size() == 1 && !docs.empty()) {
        writeJson(docs[0], out);
    } else if (json && paths.size() > 1) {
        Json doc;
        doc["archives"] = std::move(docs);
        writeJson(doc, out);
    }
    return std::max(worst, statuses.status());
}

Status checkArchives(const std::vector<std::string>& paths, bool json, std::ostream& out,
                     FileSystem& fs) {
    Status worst = Status::Complete;
    Json doc;
    // Unlike listArchives, the archives array is there even for a single path.
    doc["archives"] = Json::array();
    for (const std::string& path : paths) {
        const Inspection r = inspect(path, fs);
        if (json) {
            doc["archives"].push_back(checkJson(r));
        } else if (r.status() == Status::Complete) {
            out << path << ": ok: " << countsText(r) << "\n";
        } else {
            // Failures are the findings of a check, so they go to out with the good results, one
            // line for each archive.
            out << path << ": " << errorText(r) << "\n";
        }
        // A bad archive does not end the loop: the rest are checked too, and the worst status is
        // returned.
        worst = std::max(worst, r.status());
    }
    if (json) {
        writeJson(doc, out);
    }
    return worst;
}

} // namespace s2b
