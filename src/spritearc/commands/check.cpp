// `spritearc check`: whether each archive is sound, or where it breaks.
#include "command.hpp"
#include "inspect.hpp"

#include <memory>

namespace s2b {

CommandRun defineCheck(CLI::App& command) {
    struct Args {
        bool json = false;
        std::vector<std::string> paths;
    };
    auto a = std::make_shared<Args>();
    command.add_flag("--json", a->json, "Write one JSON document instead of lines");
    command.add_option("ARCHIVE", a->paths, "The archives")->required();
    return [a](const CommandIo& io) {
        return checkArchives(expandArchives(a->paths, io.fs), a->json, io.out, io.fs);
    };
}

} // namespace s2b
