/*
 * Turns option arguments into Settings, and Settings into the output flags, naming rules and mask
 * colours that a conversion uses. readOptions() keeps colours as text; maskColours() later parses
 * them through toInt(), the base-16 reader that also serves the index option. Bad input raises no
 * error: unknown letters are passed over, and text without digits reads as 0.
 */
#include "settings.hpp"

#include "text.hpp"

#include <cstddef>

namespace s2b {

namespace {

constexpr size_t kOptionMinLength = 4;  // '-', letter, separator, one value character
constexpr size_t kValueStart = 3;       // first character of the value
constexpr size_t kColourKeptLength = 8; // a colour keeps at most 8 characters

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

Settings readOptions(const std::vector<std::string>& options, const std::string& defaultDir) {
    Settings s;
    s.opt_output_dir = defaultDir;
    for (const std::string& arg : options) {
        if (arg.size() < kOptionMinLength || arg[0] != '-') {
            continue;
        }
        // The length check leaves at least one character here, which value[0] below relies on. A
        // repeated option overwrites the earlier value.
        const std::string value = arg.substr(kValueStart);
        switch (arg[1]) {
        case 'b':
            s.opt_bmp_ext = value;
            break;
        case 'c':
            s.opt_mask_op = value.substr(0, kColourKeptLength);
            break;
        case 'f':
            s.opt_file_filt = value[0];
            break;
        case 'h':
            s.opt_mask_ht = value.substr(0, kColourKeptLength);
            break;
        case 'i':
            // Just the first two characters count, in base 16: -i:100 gives 0x10, which is 16.
            s.opt_col_index = toInt(value, 0);
            break;
        case 'm':
            s.opt_mask_ext = value;
            break;
        case 'o':
            s.opt_output_dir = value;
            break;
        case 'r':
            s.opt_rle_ext = value;
            break;
        case 't':
            s.opt_mask_tr = value.substr(0, kColourKeptLength);
            break;
        default:
            break;
        }
    }
    return s;
}

OutputFlags selectOutputs(char opt_file_filt) {
    OutputFlags f;
    if (opt_file_filt >= '1' && opt_file_filt <= '6') {
        // '5' gives 5, binary 101: bitmap pictures and masks, no RLE pictures.
        const int bits = opt_file_filt - '0';
        f.make_bmp = (bits & 1) != 0;
        f.make_rle = (bits & 2) != 0;
        f.make_mask = (bits & 4) != 0;
    }
    return f;
}

int toInt(const std::string& x, int y) {
    if (y < 0) {
        return 0;
    }
    // For "80FF20" and y = 1, first is 2 and pair is "FF", so the result is 255.
    const size_t first = 2 * static_cast<size_t>(y);
    const std::string pair = first < x.size() ? x.substr(first, 2) : std::string();
    size_t i = 0;
    while (i < pair.size() && isBlank(pair[i])) {
        ++i;
    }
    bool negative = false;
    if (i < pair.size() && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < pair.size() && hexDigit(pair[i]) >= 0; ++i) {
        value = value * 16 + hexDigit(pair[i]);
    }
    return negative ? -value : value;
}

NamingRules namingRules(const Settings& s) {
    return {s.opt_bmp_ext, s.opt_rle_ext, s.opt_mask_ext};
}

namespace {

Rgb colourOf(const std::string& rrggbb) {
    // The cast keeps the low 8 bits, so a signed pair wraps: "-1" becomes 255.
    return {static_cast<uint8_t>(toInt(rrggbb, 0)), static_cast<uint8_t>(toInt(rrggbb, 1)),
            static_cast<uint8_t>(toInt(rrggbb, 2))};
}

} // namespace

MaskColours maskColours(const Settings& s) {
    return {colourOf(s.opt_mask_tr), colourOf(s.opt_mask_ht), colourOf(s.opt_mask_op)};
}

} // namespace s2b
