// spritearc run in the test process: its arguments after the program name,
// on the given file system; what it printed and its exit status.
#pragma once

#include "arc_cli.hpp"
#include "filesys.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace s2b::testing {

struct SpritearcOutput {
    int status = -1;
    std::string out;
    std::string err;
};

inline SpritearcOutput spritearc(std::vector<std::string> args, FileSystem& fs) {
    args.insert(args.begin(), "spritearc");
    std::ostringstream out;
    std::ostringstream err;
    SpritearcOutput o;
    o.status = spritearcMain(args, out, err, fs);
    o.out = out.str();
    o.err = err.str();
    return o;
}

} // namespace s2b::testing
