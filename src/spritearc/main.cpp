// spritearc: shows what a sprite archive holds and checks whether it is
// sound, telling which entry breaks and why; unpacks it into PNG files.
#include "arc_cli.hpp"
#include "filesys.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return s2b::spritearcMain(args, std::cout, std::cerr, s2b::realFileSystem(),
                              s2b::errorTerminal());
}
