// `spritearc sheet`: the entries' RGBA images packed onto PNG pages, each
// with its maps.
#include "sheet.hpp"
#include "command.hpp"
#include "inspect.hpp"
#include "sheet_layout.hpp"

#include <algorithm>
#include <memory>

namespace s2b {

CommandRun defineSheet(CLI::App& command) {
    struct Args {
        SheetOptions options;
        SelectionArgs selection;
        std::string jsonStyle = "hash";
        bool noTrim = false;
        std::vector<std::string> formats;
    };
    auto a = std::make_shared<Args>();
    SheetOptions& o = a->options;
    command
        .add_option("-o,--output", o.output,
                    "The page to write, SHEET.png (default: the archive path without its "
                    "extension, .png)")
        ->type_name("FILE");
    addSelection(command, a->selection);
    command.add_option("--max-size", o.maxSize, "A page's largest side (default 4096)")
        ->check(numberIn(1, kMaxSheetSide));
    command.add_option("--padding", o.padding, "Transparent pixels between two images (default 1)")
        ->check(numberIn(0, kMaxSheetPadding));
    // Bound to no variable, since trimming is already the default: the flag lets a command line
    // say so openly, and gives --no-trim something to exclude.
    CLI::Option* trim = command.add_flag(
        "--trim", "Cut each frame to its pixels that are not transparent (the default)");
    command.add_flag("--no-trim", a->noTrim, "Keep each frame whole")->excludes(trim);
    command.add_option("--scale", o.scale, "Draw each pixel N x N (nearest neighbour; default 1)")
        ->check(numberIn(1, kMaxSheetScale))
        ->type_name("N");
    command
        .add_option("--extrude", o.extrude,
                    "Repeat each frame's edge pixels N times around it (default 0)")
        ->check(numberIn(0, kMaxSheetExtrude))
        ->type_name("N");
    command.add_flag("--pot", o.powerOfTwo, "Page sides powers of two");
    command.add_flag("--square", o.square, "Square pages");
    command.add_flag("--rotate", o.rotate, "Frames may be turned a quarter where they fit better");
    addCompression(command, o.level);
    command.add_option("--json-style", a->jsonStyle, "Frames by name (hash) or as an array")
        ->check(choiceOf({"hash", "array"}));
    // Names are split at commas, and the word after the option is left alone, so ARCHIVE is not
    // read as one more format.
    command
        .add_option("--format", a->formats,
                    "The maps: json,aseprite,godot,tiled,csv (default: json)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(choiceOf({"json", "aseprite", "godot", "tiled", "csv"}));
    command.add_option("ARCHIVE", o.archive, "The archive")->required();
    return [a](const CommandIo& io) {
        SheetOptions& options = a->options;
        options.selection = selectionOf(a->selection);
        options.frameArray = a->jsonStyle == "array";
        // Derived from --no-trim alone; with neither flag given, noTrim is false and frames are
        // trimmed.
        options.trim = !a->noTrim;
        // Without --format, the set that SheetOptions starts with is kept. Otherwise the set is
        // built anew, one bit for each format named: "json,csv" gives kSheetJson | kSheetCsv,
        // without any default added, and a name given twice sets the same bit.
        if (!a->formats.empty()) {
            auto has = [&](const char* f) {
                return std::count(a->formats.begin(), a->formats.end(), f) > 0;
            };
            options.formats = (has("json") ? kSheetJson : 0u) | (has("csv") ? kSheetCsv : 0u) |
                              (has("aseprite") ? kSheetAseprite : 0u) |
                              (has("godot") ? kSheetGodot : 0u) | (has("tiled") ? kSheetTiled : 0u);
        }
        // Has to follow the block above, because it tests the final set of maps. One map in
        // kSheetUnturned is enough to refuse --rotate, even if others in the set could hold turned
        // frames. The refusal comes before sheetArchive is called, so no page has been written.
        if (options.rotate && (options.formats & kSheetUnturned) != 0) {
            io.err << "spritearc: --rotate: Godot's and Tiled's maps cannot hold turned frames\n"
                   << "Try 'spritearc --help' for more information.\n";
            return Status::NothingDone;
        }
        return sheetArchive(options, io.err, io.fs);
    };
}

} // namespace s2b
