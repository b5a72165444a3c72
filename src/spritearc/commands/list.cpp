// `spritearc list`: the entries of archives, in columns or as JSON.
#include "command.hpp"
#include "inspect.hpp"

#include <memory>

namespace s2b {

CommandRun defineList(CLI::App& command) {
    struct Args {
        bool json = false;
        SelectionArgs selection;
        std::vector<std::string> paths;
    };
    // CLI11 writes into these members while it parses, after defineList has returned. The
    // callback's copy of the pointer is then their one owner, so the callback has to be kept at
    // least until parsing ends.
    auto a = std::make_shared<Args>();
    command.add_flag("--json", a->json, "Write one JSON document instead of columns");
    addSelection(command, a->selection);
    command.add_option("ARCHIVE", a->paths, "The archives")->required();
    return [a](const CommandIo& io) {
        return listArchives(expandArchives(a->paths, io.fs), a->json, selectionOf(a->selection),
                            io.out, io.err, io.fs);
    };
}

} // namespace s2b
