/*
 * Turns the selected entries of an archive into animated WebP files. previewArchive loads and
 * inspects the archive, gathers the selected entries that have pixels and has them divided into
 * one file or one file a group. writeAnimations then runs a task for each file, in which
 * encodeAnimation decodes the frames, lays them on a common canvas and scales them. The tasks
 * leave their messages in a list, which previewArchive prints once all are done.
 */
#include "preview.hpp"

#include "animation_groups.hpp"
#include "command_status.hpp"
#include "entry_text.hpp"
#include "inspect.hpp"
#include "load.hpp"
#include "naming.hpp"
#include "rgba.hpp"
#include "safe_names.hpp"
#include "task_threads.hpp"
#include "threads.hpp"
#include "unpack.hpp"
#include "webp.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

namespace s2b {

namespace {

constexpr const char* kWebpSuffix = ".webp";

// One file to write: its path and its frames, in order.
struct Animation {
    std::string path;
    // Not owned: these point into the entries of previewArchive's Inspection, which must stay
    // unchanged until the files are written.
    std::vector<const EntryRecord*> frames;
};

// The file of one animation, or why there is none.
WebpFile encodeAnimation(const ArchiveView& img, const ArchiveHead& head, const Animation& a,
                         const PreviewOptions& o) {
    uint32_t width = 0;
    uint32_t height = 0;
    for (const EntryRecord* f : a.frames) {
        width = std::max(width, static_cast<uint32_t>(f->head.width));
        height = std::max(height, static_cast<uint32_t>(f->head.height));
    }
    // Multiplied in 64 bits so that a large product cannot wrap and slip under the limit: 300
    // pixels at scale 64 are 19200, more than WebP's 16383. The 32-bit products below rely on this
    // check.
    if (uint64_t{width} * o.scale > kMaxWebpSide || uint64_t{height} * o.scale > kMaxWebpSide) {
        WebpFile none;
        none.error = "its " + std::to_string(uint64_t{width} * o.scale) + " x " +
                     std::to_string(uint64_t{height} * o.scale) +
                     " pixels are more than a WebP file holds (" + std::to_string(kMaxWebpSide) +
                     " a side)";
        return none;
    }
    AnimatedWebp webp(width * o.scale, height * o.scale);
    // Kept outside the loop so that the frames share their buffers, and local to the call so that
    // tasks on other threads do not.
    EntryRecord e;
    DecodeScratch scratch;
    EntryImages images;
    // Start of frame k in milliseconds, worked out from k and not by adding a rounded step, so
    // rounding does not pile up: 30 fps gives 0, 33, 66, 100. The rate must not be 0.
    const auto timestamp = [&o](size_t k) { return static_cast<int>(k * 1000 / o.fps); };
    for (size_t k = 0; k < a.frames.size(); ++k) {
        readEntry(img, head, a.frames[k]->namePos, a.frames[k]->index, RecordUse{}, e);
        const std::vector<uint8_t> rgba = decodeRgba(img, e, scratch, images);
        RgbaCanvas canvas = filledCanvas(width, height, o.background.value_or(kClearPixel));
        const uint32_t w = static_cast<uint32_t>(e.head.width);
        const uint32_t h = static_cast<uint32_t>(e.head.height);
        const FramePlace at = placeFrame(o.anchor, width, height, w, h);
        drawOver(canvas, rgba.data(), w, h, at.x, at.y);
        if (o.scale > 1) {
            // Scaling comes after the blending, so placement and drawing work in unscaled pixels.
            canvas = scaledUp(canvas.pixels.data(), width, height, o.scale);
        }
        if (!webp.add(canvas.pixels, timestamp(k))) {
            break;
        }
    }
    // The time after the last frame is its end, which gives it the same share as the others: three
    // frames at 10 fps start at 0, 100 and 200 and end at 300.
    return webp.finish(timestamp(a.frames.size()));
}

// The animations to write: every frame in one file, or one file a group.
std::vector<Animation> animations(const PreviewOptions& o,
                                  const std::vector<const EntryRecord*>& frames) {
    // Without groups there is one animation even when no frame was selected; previewArchive tests
    // for its empty frame list.
    if (!o.groups) {
        return {{nativeSeparators(o.output.value_or(defaultOutputDir(o.archive) + kWebpSuffix)),
                 frames}};
    }
    // Runs parallel to frames, so the member numbers of a group, which index names, also index
    // frames below.
    std::vector<std::string> names;
    for (const EntryRecord* f : frames) {
        names.push_back(baseName(f->name));
    }
    const std::vector<AnimationGroup> groups = animationGroups(names);
    std::vector<std::string> stems;
    for (const AnimationGroup& g : groups) {
        stems.push_back(g.stem);
    }
    // The result has to keep the order of the groups, as stems[k] names the file of groups[k].
    stems = safeNames(stems);
    const std::string dir = nativeSeparators(o.output.value_or(defaultOutputDir(o.archive)));
    std::vector<Animation> all;
    for (size_t k = 0; k < groups.size(); ++k) {
        Animation a{joinPath(dir, stems[k] + kWebpSuffix), {}};
        for (const size_t m : groups[k].members) {
            a.frames.push_back(frames[m]);
        }
        all.push_back(std::move(a));
    }
    return all;
}

// Encodes and writes every animation, side by side on threads that take no
// signals (taskThreads); each one's message, if any, in order.
std::vector<std::string> writeAnimations(const ArchiveView& img, const std::vector<Animation>& all,
                                         const PreviewOptions& o, FileSystem& fs) {
    const ArchiveHead head = readArchiveHead(img);
    std::vector<std::string> failures(all.size());
    // Each task writes only its own element of failures, so no lock is needed and the messages
    // keep the order of the animations, whichever ends first.
    taskThreads(availableCores())(all.size(), [&](size_t k) {
        WebpFile file;
        try {
            file = encodeAnimation(img, head, all[k], o);
        } catch (const std::bad_alloc&) {
            // Turned into this file's message, so that memory running out for one animation does
            // not give up the others.
            file.error = "memory ran out while it was made";
        }
        if (!file.ok()) {
            failures[k] = all[k].path + ": " + file.error + "; it is not written";
        } else if (!writeFile(fs, all[k].path, file.bytes.data(), file.bytes.size())) {
            failures[k] = all[k].path + ": cannot be written";
        }
    });
    return failures;
}

// The directory a file goes into ("." for a bare name).
std::string directoryOf(const std::string& path) {
    // Only the native separator is looked for, since animations has passed the path through
    // nativeSeparators. "/cat.webp" has its slash at 0 and gives "/", where cutting before the
    // slash would leave an empty name.
    const size_t slash = path.find_last_of(kDirSeparator);
    return slash == std::string::npos ? "."
           : slash == 0               ? path.substr(0, 1)
                                      : path.substr(0, slash);
}

} // namespace

// The frame must not be larger than the canvas, or the unsigned differences wrap; encodeAnimation
// ensures this by taking the largest width and height of its frames. Halves round down: a frame 10
// wide on a canvas 15 wide stands at x = 2.
FramePlace placeFrame(Anchor anchor, uint32_t canvasWidth, uint32_t canvasHeight, uint32_t width,
                      uint32_t height) {
    switch (anchor) {
    case Anchor::TopLeft:
        return {0, 0};
    case Anchor::Bottom:
        return {(canvasWidth - width) / 2, canvasHeight - height};
    case Anchor::Centre:
        break;
    }
    return {(canvasWidth - width) / 2, (canvasHeight - height) / 2};
}

Status previewArchive(const PreviewOptions& options, std::ostream& err, FileSystem& fs) {
    Inspection r;
    LoadedArchive loaded;
    if (!loadForWriting(options.archive, err, fs, r, loaded)) {
        return r.status();
    }
    inspectImage(loaded.img, r);
    std::vector<const EntryRecord*> frames;
    // Kept apart from frames: an entry that matches but has no pixels makes the outcome "nothing
    // to show" and not "no match".
    bool selected = false;
    for (const EntryRecord& e : r.entries) {
        if (options.selection.selects(e)) {
            selected = true;
            if (e.head.width > 0 && e.head.height > 0) {
                frames.push_back(&e);
            }
        }
    }
    // Only a fully read archive can say that nothing matches; in a broken one a match may lie
    // beyond the break, so its error is reported below instead.
    if (options.selection.narrows() && !selected && r.status() == Status::Complete) {
        sayTo(err, noMatchText(options.archive));
        return Status::NoMatch;
    }
    const std::vector<Animation> all = animations(options, frames);
    bool failed = false;
    if (!all.empty() && !all.front().frames.empty()) {
        const std::string dir =
            options.groups
                ? nativeSeparators(options.output.value_or(defaultOutputDir(options.archive)))
                : directoryOf(all.front().path);
        if (!makeOutputDirectory(fs, dir, lastPathPart(all.front().path), err)) {
            return Status::NotWritten;
        }
        try {
            for (const std::string& failure : writeAnimations(loaded.img, all, options, fs)) {
                if (!failure.empty()) {
                    sayTo(err, failure);
                    failed = true;
                }
            }
        } catch (const std::bad_alloc&) {
            sayTo(err, "memory ran out; the previews are not complete");
            return Status::Malformed;
        }
    }
    // Reported after the previews of the entries before the break are written, and ahead of any
    // failed write in the exit status.
    if (r.status() != Status::Complete) {
        sayTo(err, options.archive + ": " + errorText(r));
        return r.status();
    }
    if (all.empty() || all.front().frames.empty()) {
        sayTo(err, options.archive + (options.groups
                                          ? ": no animation among the selected entries (names that "
                                            "differ only by a trailing number); nothing is written"
                                          : ": no selected entry has pixels; nothing is written"));
        return Status::NothingDone;
    }
    return failed ? Status::NotWritten : Status::Complete;
}

} // namespace s2b
