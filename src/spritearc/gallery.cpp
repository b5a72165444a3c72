/*
 * Unpacks each archive as RGBA images into a directory of its own and writes one page that shows
 * them. galleryOfArchives first settles the directories and turns away those with files that
 * holdsGallery does not recognise, all before the first write. Each archive then goes through
 * unpackArchive and sectionData, which reads it again for the page's rows, so the stems in those
 * rows must agree with the files that unpacking made. The page comes last: marks in the embedded
 * HTML are replaced by the style, the script and the sections as JSON.
 */
#include "gallery.hpp"

#include "animation_groups.hpp"
#include "command_status.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "manifest.hpp"
#include "naming.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "unpack.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace s2b {

// The page's parts, embedded from gallery/ (gallery_page.cpp, made by the
// build).
extern const char* const kGalleryHtml;
extern const char* const kGalleryCss;
extern const char* const kGalleryJs;

namespace {

using Json = nlohmann::json;

constexpr const char* kStyleMark = "/*@STYLE@*/";
constexpr const char* kScriptMark = "/*@SCRIPT@*/";
constexpr const char* kDataMark = "/*@DATA@*/";

// The page's mark (gallery.html's generator line): a directory whose page
// has it is a gallery's, whose images a new gallery there replaces.
constexpr const char* kGeneratorMark = "<meta name=\"generator\" content=\"spritearc gallery\">";
constexpr uint64_t kLargestPage = uint64_t{1} << 30; // a page longer is no gallery's

// True only for a page that can be read whole and holds the generator mark. The length is tested
// before the buffer is made, so a huge index.html is not loaded; it counts as a page that is not a
// gallery's.
bool holdsGallery(FileSystem& fs, const std::string& dir) {
    const std::unique_ptr<InputFile> in = fs.openRead(joinPath(dir, kGalleryPage));
    if (in == nullptr || in->length() > kLargestPage) {
        return false;
    }
    std::string page(static_cast<size_t>(in->length()), '\0');
    return in->readAll(reinterpret_cast<uint8_t*>(page.data()), page.size()) &&
           page.find(kGeneratorMark) != std::string::npos;
}

// One archive's section: its entries as rows [name, index, kind, width,
// height, palette, stem] (stem null for an entry with no files), its
// animation groups as [stem, [indices]], and the error that stopped it.
Json sectionData(const std::string& archive, const std::string& dir, FileSystem& fs) {
    const Inspection r = inspect(archive, fs);
    // One stem for each entry, in entry order, so stems[i] belongs to r.entries[i]. Entries
    // without pixels take part too, although the page gets null for them, because their names can
    // affect the stems of others.
    const std::vector<std::string> stems = fileStems(r);
    Json entries = Json::array();
    std::vector<std::string> names;
    std::vector<int> withPixels;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const EntryRecord& e = r.entries[i];
        const bool pixels = e.head.width > 0 && e.head.height > 0;
        entries.push_back({latin1Name(e.name), e.index, e.kind == EntryKind::Rle ? "rle" : "bitmap",
                           e.head.width, e.head.height, e.pal,
                           pixels ? Json(stems[i]) : Json(nullptr)});
        // names and withPixels grow together. A group's members are positions in names, and
        // withPixels turns them back into entry indices: if entry 0 has no pixels, entry 1 stands
        // at position 0.
        if (pixels) {
            names.push_back(baseName(e.name));
            withPixels.push_back(e.index);
        }
    }
    Json groups = Json::array();
    for (const AnimationGroup& g : animationGroups(names)) {
        Json members = Json::array();
        for (const size_t m : g.members) {
            members.push_back(withPixels[m]);
        }
        groups.push_back({latin1ToUtf8(g.stem), std::move(members)});
    }
    Json section;
    section["archive"] = lastPathPart(archive);
    section["dir"] = lastPathPart(dir);
    section["entries"] = std::move(entries);
    section["groups"] = std::move(groups);
    // An archive that broke off part way still lists the entries read before the error; one that
    // did not open has no entries and this text.
    section["error"] = r.status() == Status::Complete ? Json(nullptr) : Json(errorText(r));
    return section;
}

// The data as a script's JSON: no "</" can end the script early.
std::string scriptSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

void replaceMark(std::string& page, const char* mark, const std::string& with) {
    // Replaces the first occurrence only, and leaves the page as it is where the mark is absent,
    // so a mark altered in the HTML must be altered here as well.
    const size_t at = page.find(mark);
    if (at != std::string::npos) {
        page.replace(at, std::string(mark).size(), with);
    }
}

} // namespace

Status galleryOfArchives(const GalleryOptions& options, std::ostream& err, FileSystem& fs) {
    // The list must not be empty, since the default is made from its first archive.
    const std::string out = nativeSeparators(
        options.output.value_or(defaultOutputDir(options.archives.front()) + "-gallery"));
    std::vector<std::string> dirs;
    try {
        dirs = unpackDirectories(options.archives, std::nullopt, out);
    } catch (const std::invalid_argument& e) {
        sayTo(err, std::string(e.what()) + "; give each its own gallery");
        return Status::NothingDone;
    }
    // An unpack of the user's own (edited, perhaps) is never written over:
    // only a gallery made again replaces its images.
    const bool again = holdsGallery(fs, out);
    // The page exists but was not recognised: it lacks the mark, is too long or could not be read.
    // It is refused, not overwritten.
    if (!again && fs.openRead(joinPath(out, kGalleryPage)) != nullptr) {
        sayTo(err, joinPath(out, kGalleryPage) +
                       ": exists, a page that is not a gallery's; give the gallery a directory of "
                       "its own (-o)");
        return Status::NothingDone;
    }
    // Every directory is looked at before any is written, so a refusal over the last archive does
    // not leave the first ones unpacked.
    for (const std::string& dir : dirs) {
        if (!again && fs.openRead(joinPath(dir, kManifestName)) != nullptr) {
            sayTo(err, joinPath(dir, kManifestName) +
                           ": exists, an unpack that is not a gallery's; give the gallery a "
                           "directory of its own (-o)");
            return Status::NothingDone;
        }
    }
    UnpackOptions unpack;
    unpack.rgba = true;
    // Existing images may be replaced only where the page showed that this is a gallery made
    // before.
    unpack.force = again;
    unpack.jobs = availableCores();
    unpack.progress = options.progress;
    unpack.started = std::chrono::steady_clock::now();
    keepTheRunsArchives(options.archives, unpack, fs);
    Status worst = Status::Complete;
    Json sections = Json::array();
    for (size_t i = 0; i < options.archives.size(); ++i) {
        unpack.archive = options.archives[i];
        unpack.outputDir = dirs[i];
        if (options.archives.size() > 1) {
            unpack.progressLabel = "archive " + std::to_string(i + 1) + " of " +
                                   std::to_string(options.archives.size()) + ": ";
        }
        // A failed archive does not stop the run: its status is kept if it is the worst so far,
        // and its section is still added, with the error in it. Taking the maximum relies on
        // Status being ordered by severity.
        worst = std::max(worst, unpackArchive(unpack, err, fs));
        sections.push_back(sectionData(options.archives[i], dirs[i], fs));
    }
    std::string page = kGalleryHtml;
    replaceMark(page, kStyleMark, kGalleryCss);
    replaceMark(page, kScriptMark, kGalleryJs);
    // The data goes in last, when the other marks have been dealt with, so an entry name that
    // spells one of them is not replaced. The dump substitutes bytes that are not UTF-8, as a file
    // name may hold, where by default it would throw.
    replaceMark(page, kDataMark,
                scriptSafe(sections.dump(-1, ' ', false, Json::error_handler_t::replace)));
    makeDirectories(fs, out);
    const std::string path = joinPath(out, kGalleryPage);
    if (!writeFile(fs, path, reinterpret_cast<const uint8_t*>(page.data()), page.size())) {
        sayTo(err, path + ": cannot be written");
        return Status::NotWritten;
    }
    return worst;
}

} // namespace s2b
