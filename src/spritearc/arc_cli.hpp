// spritearc's command line: the commands, their options, help and version.
#pragma once

#include "filesys.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace s2b {

// args[0] is the program name. Output goes to out, messages to err (each
// prefixed "spritearc: "); errTerminal tells whether err is a terminal, where
// unpack shows its progress, and how it draws. Returns the exit status.
int spritearcMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  FileSystem& fs, Terminal errTerminal = Terminal::None);

} // namespace s2b
