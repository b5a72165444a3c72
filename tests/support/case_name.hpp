// Names for the cases of parameterised tests. GoogleTest takes letters,
// digits and '_' alone, so every other character becomes '_': the case
// "-o:out" is named "_o_out". A name is made from what the case is, never
// from its bytes in memory, so that it is the same in every build.
#pragma once

#include <cctype>
#include <string>

namespace s2b::testing {

inline std::string caseName(std::string text) {
    for (char& ch : text) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return text;
}

} // namespace s2b::testing
