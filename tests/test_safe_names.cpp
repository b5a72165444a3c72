// Entry names made into file names that are safe on Windows, macOS and
// Linux alike and unique without regard to case.
#include "safe_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace s2b {
namespace {

// One row of the table: stems must equal what safeNames gives for bases, name for name in entry
// order, so a row lists as many stems as bases.
struct NamesCase {
    const char* what;
    std::vector<std::string> bases;
    std::vector<std::string> stems;
};

TEST(SafeNames, Table) {
    // A clash is judged without case, and the later entry takes a number counted up from 2. In {A,
    // a, A~2} the second name would be a~2, but that meets A~2, so it becomes a~3. Two spellings
    // serve the compiler: the control bytes are given their length, 6, since a plain literal would
    // end at the NUL, and the literal after \xDF is split because the hex escape would take the
    // following e as a digit.
    const NamesCase rows[] = {
        {"plain names unchanged", {"HERO", "tile 07", "a-b_c~"}, {"HERO", "tile 07", "a-b_c~"}},
        {"Latin-1 to UTF-8",
         {"\xC9T\xC9", "\x80\xA0\xFF"},
         {"\xC3\x89T\xC3\x89", "\xC2\x80\xC2\xA0\xC3\xBF"}},
        {"unsafe bytes", {"a/b\\c:d*e?f\"g<h>i|j"}, {"a_b_c_d_e_f_g_h_i_j"}},
        {"control bytes", {std::string("\x01x\x1F\x7F\0y", 6)}, {"_x___y"}},
        {"a dot, should one come", {"A.mask"}, {"A_mask"}},
        {"empty", {"", ""}, {"_", "_~2"}},
        {"trailing space", {"A ", "B  ", " C"}, {"A_", "B _", " C"}},
        {"reserved",
         {"CON", "con", "Nul", "aux", "PRN", "COM1", "lpt9", "COM0", "COM\xB9", "LPT\xB3"},
         {"CON_", "con_~2", "Nul_", "aux_", "PRN_", "COM1_", "lpt9_", "COM0_", "COM\xC2\xB9_",
          "LPT\xC2\xB3_"}},
        {"almost reserved",
         {"COM", "COM10", "CONX", "XNUL", "LPT\xB4", "CON "},
         {"COM", "COM10", "CONX", "XNUL", "LPT\xC2\xB4", "CON_"}},
        {"case collisions in entry order",
         {"HERO", "hero", "Hero", "HERO"},
         {"HERO", "hero~2", "Hero~3", "HERO~4"}},
        {"Latin-1 letters collide",
         {"\xC9T\xC9", "\xE9t\xE9"},
         {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9~2"}},
        {"not letters: times and divide", {"\xD7", "\xF7"}, {"\xC3\x97", "\xC3\xB7"}},
        {"sharp s as ss",
         {"STRASSE", "stra\xDF"
                     "e"},
         {"STRASSE", "stra\xC3\x9F"
                     "e~2"}},
        {"suffix skips a later entry's name", {"A", "a", "A~2"}, {"A", "a~3", "A~2"}},
        {"suffix skips an earlier entry's name", {"A~2", "A", "a"}, {"A~2", "A", "a~3"}},
        {"a suffixed name collides itself", {"A", "a", "A~2", "a~2"}, {"A", "a~3", "A~2", "a~2~2"}},
        {"collide once made safe", {"a/b", "a_b", "a:B"}, {"a_b", "a_b~2", "a_B~3"}},
        {"reserved then collide", {"CON", "CON_"}, {"CON_", "CON_~2"}},
    };
    for (const NamesCase& c : rows) {
        // The whole list is compared at once, since a name's suffix depends on the other names in
        // its row.
        EXPECT_EQ(safeNames(c.bases), c.stems) << c.what;
    }
}

} // namespace
} // namespace s2b
