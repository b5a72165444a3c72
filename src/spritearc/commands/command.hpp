// spritearc's commands as a table: each command's file adds its options and
// help to its own subcommand and returns what runs it once the command line
// is parsed. arc_cli.cpp holds the table and the handling they share.
//
// A new command: a file here with a `define...` function, its row in
// kCommands (arc_cli.cpp), and its file in CMakeLists.txt.
#pragma once

#include "filesys.hpp"
#include "select.hpp"
#include "status.hpp"
#include "stored_colours.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace s2b {

// What a command runs with: its standard output, its messages (each
// prefixed "spritearc: "), the file system, and what kind of terminal the
// messages go to (where progress is drawn).
struct CommandIo {
    std::ostream& out;
    std::ostream& err;
    FileSystem& fs;
    Terminal errTerminal;
};

// Runs a parsed command; returns its exit status.
using CommandRun = std::function<Status(const CommandIo&)>;

struct Command {
    const char* name;
    const char* summary; // its line in the help
    // Adds the command's options and operands to it; the run it returns
    // reads them.
    CommandRun (*define)(CLI::App& command);
};

CommandRun defineList(CLI::App& command);
CommandRun defineCheck(CLI::App& command);
CommandRun defineUnpack(CLI::App& command);
CommandRun definePack(CLI::App& command);
CommandRun defineSheet(CLI::App& command);
CommandRun definePalettes(CLI::App& command);
CommandRun definePreview(CLI::App& command);
CommandRun defineGallery(CLI::App& command);
CommandRun defineThumbnail(CLI::App& command);

// Shared by the commands ------------------------------------------------------

// A choice among words (lower case), taken without regard to case: the
// value becomes the word as listed. Its error shows the value as typed.
CLI::Validator choiceOf(const std::vector<std::string>& words);

// A whole number from min to max; its error says when the value is none.
CLI::Validator numberIn(int64_t min, int64_t max);

// A colour "#RRGGBB" (or without '#'); throws CLI::ValidationError naming
// the option for any other text.
Rgb8 colourOption(const std::string& text, const std::string& option);

// --select, --kind and --index, for the commands that pick entries.
void addSelection(CLI::App& command, SelectionArgs& args);

// --level L (0-9) and --compression fast|default|max, which names three
// levels; one of them at most.
void addCompression(CLI::App& command, int& level);

// The archive operands with their wildcards expanded where no shell does
// it (Windows); an option's pattern (--select) is never expanded.
std::vector<std::string> expandArchives(const std::vector<std::string>& paths, FileSystem& fs);

} // namespace s2b
