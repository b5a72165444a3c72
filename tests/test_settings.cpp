// Option reading, output selection, toInt and the default output directory.
#include "case_name.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace s2b {
namespace {

using s2b::testing::caseName;

// The second argument of readOptions is the output directory used when no -o is given.
TEST(Options, DefaultsWithoutOptions) {
    const Settings s = readOptions({}, "data/sprites");
    EXPECT_EQ(s.opt_output_dir, "data/sprites");
    EXPECT_EQ(s.opt_bmp_ext, "BMP");
    EXPECT_EQ(s.opt_rle_ext, "BMP");
    EXPECT_EQ(s.opt_mask_ext, ".MASK");
    EXPECT_EQ(s.opt_mask_op, "FFFFFF");
    EXPECT_EQ(s.opt_mask_tr, "000000");
    EXPECT_EQ(s.opt_mask_ht, "808080");
    EXPECT_EQ(s.opt_file_filt, '7');
    EXPECT_EQ(s.opt_col_index, 255);
    const OutputFlags f = selectOutputs(s.opt_file_filt);
    // The default filter 7 switches on all three outputs.
    EXPECT_TRUE(f.make_bmp && f.make_rle && f.make_mask);
}

// Each row: the arguments, then the setting they must leave (read back
// through `field`), and its expected value.
struct OptionCase {
    // Passed to readOptions in this order, which matters where an option is repeated.
    std::vector<std::string> args;
    // A plain function pointer, so that one table can check settings of different types; each
    // reader below turns its setting into text for the comparison.
    std::string (*field)(const Settings&);
    std::string expected;
};

std::string outDir(const Settings& s) {
    return s.opt_output_dir;
}
std::string bmpExt(const Settings& s) {
    return s.opt_bmp_ext;
}
std::string rleExt(const Settings& s) {
    return s.opt_rle_ext;
}
std::string maskExt(const Settings& s) {
    return s.opt_mask_ext;
}
std::string maskOp(const Settings& s) {
    return s.opt_mask_op;
}
std::string maskTr(const Settings& s) {
    return s.opt_mask_tr;
}
std::string maskHt(const Settings& s) {
    return s.opt_mask_ht;
}
// One repetition of the character, giving a text of length one.
std::string fileFilt(const Settings& s) {
    return std::string(1, s.opt_file_filt);
}
// Decimal text, so the hex value 0A is expected as 10.
std::string colIndex(const Settings& s) {
    return std::to_string(s.opt_col_index);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) {
    for (const std::string& a : c.args) {
        *os << a << ' ';
    }
}

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, SetsTheSetting) {
    const OptionCase& c = GetParam();
    // With def as the default directory, a row that expects def shows that its -o was passed over.
    EXPECT_EQ(c.field(readOptions(c.args, "def")), c.expected);
}

// The letter is the second character, the third is skipped and the value starts at the fourth:
// -oxC:\out gives C:\out. So -b: has no value and leaves the default, while -b:T is just long
// enough. For -i the pair is read as hex, 1F00 giving 31, and reading stops at the first character
// that is no digit, 7G giving 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTable,
    ::testing::Values(
        // The later option wins; the separator is never looked at.
        OptionCase{{"-o:first", "-o:second"}, outDir, "second"},
        OptionCase{{"-o=C:\\out"}, outDir, "C:\\out"},
        OptionCase{{"-oxC:\\out"}, outDir, "C:\\out"}, OptionCase{{"-o_out"}, outDir, "out"},
        // Values are taken as typed: blanks and case kept.
        OptionCase{{"-o: my Out "}, outDir, " my Out "},
        // Too short, wrong letter, upper case, no '-': passed over.
        OptionCase{{"-b:"}, bmpExt, "BMP"}, OptionCase{{"-b:T"}, bmpExt, "T"},
        OptionCase{{"-B:TGA", "-x:abc", "-d:abc", "o:out", "-"}, bmpExt, "BMP"},
        OptionCase{{"-B:TGA", "-x:abc", "-d:abc", "o:out", "-"}, outDir, "def"},
        OptionCase{{"-O:out"}, outDir, "def"}, OptionCase{{"-r:tga"}, rleExt, "tga"},
        OptionCase{{"-m:_m"}, maskExt, "_m"},
        // Colours keep at most eight characters, shorter ones as typed.
        OptionCase{{"-c:00FF00AABB"}, maskOp, "00FF00AA"},
        OptionCase{{"-t:12345"}, maskTr, "12345"}, OptionCase{{"-h:ABCDEF12"}, maskHt, "ABCDEF12"},
        // f takes one character, i reads pair 0 of the value.
        OptionCase{{"-f:12"}, fileFilt, "1"}, OptionCase{{"-f:x"}, fileFilt, "x"},
        OptionCase{{"-i:00"}, colIndex, "0"}, OptionCase{{"-i:0A"}, colIndex, "10"},
        OptionCase{{"-i:0a"}, colIndex, "10"}, OptionCase{{"-i:ff"}, colIndex, "255"},
        OptionCase{{"-i:1F00"}, colIndex, "31"}, OptionCase{{"-i:7G"}, colIndex, "7"},
        OptionCase{{"-i:G7"}, colIndex, "0"}, OptionCase{{"-i:-1"}, colIndex, "-1"},
        OptionCase{{"-i:7"}, colIndex, "7"}),
    [](const auto& c) {
        // Test names have to be unique. Two rows have the same arguments and read different
        // settings, so the expected value is part of the name.
        std::string what;
        for (const std::string& a : c.param.args) {
            what += a + " ";
        }
        return caseName(what + "gives " + c.param.expected);
    });

// The digits 1 to 7 act as a sum of 1 for bitmaps, 2 for RLE images and 4 for masks: 5 is 4 + 1,
// masks and bitmaps.
TEST(OutputSelection, DigitTable) {
    struct Row {
        char digit;
        bool bmp, rle, mask;
    };
    // A character outside 1 to 7 selects everything, 0 included. The last row is a negative value
    // where char is signed, which must not upset the choice.
    const Row rows[] = {
        {'1', true, false, false}, {'2', false, true, false}, {'3', true, true, false},
        {'4', false, false, true}, {'5', true, false, true},  {'6', false, true, true},
        {'7', true, true, true},   {'0', true, true, true},   {'8', true, true, true},
        {'9', true, true, true},   {'x', true, true, true},   {'\xff', true, true, true},
    };
    for (const Row& r : rows) {
        const OutputFlags f = selectOutputs(r.digit);
        EXPECT_EQ(f.make_bmp, r.bmp) << r.digit;
        EXPECT_EQ(f.make_rle, r.rle) << r.digit;
        EXPECT_EQ(f.make_mask, r.mask) << r.digit;
    }
}

// Each row gives a text, the number of a pair counted from 0, and the value expected.
TEST(ToInt, ReadsOnePairLikeStrtol) {
    struct Row {
        std::string x;
        int y;
        int expected;
    };
    // Pair n starts at character 2n. In 12345, pair 2 is the lone 5 and pair 3 starts past the
    // end, giving 0. Leading blanks and a sign use up characters of the pair, so -1 is minus one.
    // Of 0x10 only 0x is read, which has no digit after the prefix and gives 0.
    const Row rows[] = {
        {"FF", 0, 255},
        {"0a", 0, 10},
        {"80", 0, 128},
        {"7G", 0, 7},
        {"G7", 0, 0},
        {" 7", 0, 7},
        {"-1", 0, -1},
        {"+F", 0, 15},
        {"1A2B3C", 0, 0x1A},
        {"1A2B3C", 1, 0x2B},
        {"1A2B3C", 2, 0x3C},
        // Only the two characters of the pair are read, never past them.
        {"0x10", 0, 0},
        {"12345", 2, 5},
        {"12345", 3, 0},
        {"", 0, 0},
        {"7", 0, 7},
        {"--", 0, 0},
        {"\t1", 0, 1},
    };
    for (const Row& r : rows) {
        // The text is quoted in the message so that blanks and the empty text can be seen.
        EXPECT_EQ(toInt(r.x, r.y), r.expected) << '"' << r.x << "\" pair " << r.y;
    }
}

TEST(DefaultOutputDir, CutsTheFileNameExtensionOnly) {
    // Only the last dot of the last path component counts, and not when it is the first character
    // there: a.b.c gives a.b, while .hidden has no extension. Without an extension _out is added,
    // which keeps the directory's name different from the file's.
    const std::pair<std::string, std::string> rows[] = {
        {"data/sprites.ext", "data/sprites"},     {"a.b.c", "a.b"},
        {"my.dir/sprites.ext", "my.dir/sprites"}, {"sprites", "sprites_out"},
        {"my.dir/sprites", "my.dir/sprites_out"}, {".hidden", ".hidden_out"},
        {"dir/.hidden", "dir/.hidden_out"},       {"../x.arc", "../x"},
    };
    for (const auto& [path, dir] : rows) {
        EXPECT_EQ(defaultOutputDir(path), dir) << path;
    }
}

} // namespace
} // namespace s2b
