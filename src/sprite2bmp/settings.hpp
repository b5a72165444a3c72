// Settings of one run, the command-line options that change them, the
// output selection, and toInt.
//
// An option is an argument of at least four characters that starts with '-':
// character 1 is the letter, character 2 a separator that is never looked at,
// and the value starts at character 3 (-o:out, -o=out and -o_out are alike).
// Anything else before the archive path is passed over without a word.
#pragma once

#include "bmp.hpp"
#include "decode.hpp"
#include "naming.hpp"

#include <string>
#include <vector>

namespace s2b {

struct Settings {
    std::string opt_output_dir;                   // o: output directory
    std::string opt_bmp_ext = "BMP";              // b: extension of bitmap pictures
    std::string opt_rle_ext = "BMP";              // r: extension of RLE pictures and masks
    std::string opt_mask_ext = ".MASK";           // m: text before the mask's '.'
    std::string opt_mask_op = "FFFFFF";           // c: mask colour, opaque
    std::string opt_mask_tr = "000000";           // t: mask colour, transparent
    std::string opt_mask_ht = "808080";           // h: mask colour, half-transparent
    char opt_file_filt = '7';                     // f: output-kind digit
    int opt_col_index = kDefaultTransparentIndex; // i: picture index of transparent pixels
};

struct OutputFlags {
    bool make_bmp = true;  // pictures of bitmap entries
    bool make_rle = true;  // pictures of RLE entries
    bool make_mask = true; // masks of RLE entries
};

// Applies the options, in order, over the defaults.
Settings readOptions(const std::vector<std::string>& options, const std::string& defaultDir);

// What the settings give the naming rules and the BMP writer.
NamingRules namingRules(const Settings& s);
// Each colour's red, green and blue are toInt at 0, 1 and 2, low 8 bits.
MaskColours maskColours(const Settings& s);

// '1' to '6' pick a subset (1 bitmap pictures, 2 RLE pictures, 4 masks);
// every other character selects everything.
OutputFlags selectOutputs(char opt_file_filt);

// The base-16 number in characters 2y and 2y+1 of x, read like strtol: blanks
// skipped, a sign honoured, stopping at the first non-digit, 0 without a
// digit. Characters that x does not have are not read.
int toInt(const std::string& x, int y);

} // namespace s2b
