// `spritearc sheet`: the entries' RGBA images packed onto PNG pages, each
// with a JSON map.
#include "sheet.hpp"
#include "command.hpp"
#include "sheet_layout.hpp"

#include <memory>

namespace s2b {

CommandRun defineSheet(CLI::App& command) {
    struct Args {
        SheetOptions options;
        SelectionArgs selection;
        std::string jsonStyle = "hash";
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
    command.add_option("--json-style", a->jsonStyle, "Frames by name (hash) or as an array")
        ->check(choiceOf({"hash", "array"}));
    command.add_option("ARCHIVE", o.archive, "The archive")->required();
    return [a](const CommandIo& io) {
        a->options.selection = selectionOf(a->selection);
        a->options.frameArray = a->jsonStyle == "array";
        return sheetArchive(a->options, io.err, io.fs);
    };
}

} // namespace s2b
