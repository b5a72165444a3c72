/*
 * Turns the raw bytes of entry names into escaped text for messages and into unique stems for
 * files.
 */
#include "entry_text.hpp"

#include "inspect.hpp"
#include "naming.hpp"
#include "safe_names.hpp"

#include <cstdio>

namespace s2b {

std::string printableName(const NameField& field) {
    std::string out;
    for (const uint8_t ch : field) {
        if (ch == 0) {
            break;
        }
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7F) {
            out += static_cast<char>(ch);
        } else {
            // Room for the backslash, the x, two digits and the closing NUL: byte 0x0A becomes
            // \x0A.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> fileStems(const Inspection& r, const std::vector<std::string>& taken) {
    // The taken stems go first, so that a clash changes the entry's stem and not theirs. They are
    // cut off again below, which leaves one stem for each entry, in the order of r.entries.
    std::vector<std::string> names = taken;
    for (const EntryRecord& e : r.entries) {
        names.push_back(baseName(e.name));
    }
    std::vector<std::string> stems = safeNames(names);
    stems.erase(stems.begin(), stems.begin() + static_cast<std::ptrdiff_t>(taken.size()));
    return stems;
}

std::string entryLabel(const EntryRecord& e) {
    return "entry " + std::to_string(e.index) + " \"" + printableName(e.name) + "\"";
}

} // namespace s2b
