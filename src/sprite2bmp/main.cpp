// sprite2bmp: converts every image of an archive into 8-bit BMP files.
// It prints nothing; the exit status tells how the run ended.
#include "filesys.hpp"
#include "run.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return s2b::exitStatus(s2b::run(args, s2b::realFileSystem()));
}
