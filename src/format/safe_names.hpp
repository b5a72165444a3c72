// File-name stems for an archive's entries: safe on Windows, macOS and Linux,
// and unique even on file systems that ignore case, so that the output folder
// can be copied anywhere.
//
// A base name (the bytes of an entry's name up to its first '.' or NUL) is
// made a stem in these steps:
//
//   1. each byte 0x00-0x1F, 0x7F and / \ : * ? " < > | becomes '_'; so does
//      '.', which a base name never holds, so that the only dots in a file
//      name are those of the extension the caller adds;
//   2. an empty name becomes "_";
//   3. a space at the end becomes '_' (Windows drops trailing spaces, and
//      the stem should stay a whole name even without its extension);
//   4. a name Windows reserves for a device gets '_' appended: CON, PRN,
//      AUX, NUL, COM0-COM9, LPT0-LPT9 and COM/LPT with a superscript 1, 2
//      or 3, in any case; "CON.png" is the device as much as "CON" is;
//   5. a name that an earlier entry's stem already holds, compared without
//      case, gets "~2", "~3", ..., the first of them that no other entry
//      holds, neither an earlier entry's stem nor a later entry's own name;
//   6. bytes 0x80-0xFF are read as Latin-1 and written as UTF-8.
//
// Compared without case means ASCII letters and the Latin-1 letters
// (0xC0-0xDE and 0xE0-0xFE, but not 0xD7 and 0xF7) in either case, and 0xDF
// (sharp s) as "ss", as file systems that fold case fully compare it.
//
// The caller appends ".png", ".mask.png" and ".rgba.png". These file names
// stay unique too: a stem holds no '.', so the first '.' of a file name is
// where its stem ends, and two file names that are equal without case have
// stems equal without case, which step 5 rules out, and the same extension.
#pragma once

#include <string>
#include <vector>

namespace s2b {

// One stem for each base name, in the same order; all stems differ without
// case. An entry keeps its own name (after steps 1 to 4) whenever no earlier
// entry has it.
std::vector<std::string> safeNames(const std::vector<std::string>& baseNames);

} // namespace s2b
