/*
 * Parses index ranges and decides which entries a command works on. selectionOf turns the option
 * texts into an EntrySelection, and selects then tests one entry at a time. Patterns, kind and
 * ranges must all accept the entry, while within the patterns or the ranges one match is enough; a
 * criterion that was not given accepts everything.
 */
#include "select.hpp"

#include "filesys.hpp"
#include "manifest.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace s2b {

namespace {

// At most five digits, so std::stoi cannot overflow: 99999 is the largest value. Signs and spaces
// are refused, and leading zeros count, so "000003" is too long.
std::optional<int> indexOf(const std::string& digits) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    return std::stoi(digits);
}

bool inRange(const IndexRange& r, int index) {
    return index >= r.first && (!r.last || index <= *r.last);
}

} // namespace

std::optional<IndexRange> parseIndexRange(const std::string& text) {
    const size_t dash = text.find('-');
    // Without a dash, substr takes the whole text. "-5" leaves nothing before the dash and is
    // refused.
    const std::optional<int> first = indexOf(text.substr(0, dash));
    if (!first) {
        return std::nullopt;
    }
    if (dash == std::string::npos) {
        return IndexRange{*first, *first};
    }
    if (dash + 1 == text.size()) {
        return IndexRange{*first, std::nullopt};
    }
    // A second dash ends up in this part, so "3-7-9" fails on "7-9".
    const std::optional<int> last = indexOf(text.substr(dash + 1));
    if (!last || *last < *first) {
        return std::nullopt;
    }
    return IndexRange{*first, *last};
}

std::string indexRangeText(const IndexRange& r) {
    std::string text = std::to_string(r.first);
    if (!r.last) {
        return text + "-";
    }
    // A range of one index prints as "3" rather than "3-3"; both parse to the same range.
    return *r.last == r.first ? text : text + "-" + std::to_string(*r.last);
}

EntrySelection selectionOf(const SelectionArgs& args) {
    EntrySelection s;
    s.patterns = args.select;
    // Any other text, empty included, leaves the kind unset, so both kinds pass.
    if (args.kind == "rle") {
        s.kind = EntryKind::Rle;
    } else if (args.kind == "bitmap") {
        s.kind = EntryKind::Bitmap;
    }
    for (const std::string& text : args.index) {
        const std::optional<IndexRange> r = parseIndexRange(text);
        if (!r) {
            // The exception carries just the refused text, for the caller to build its message
            // around.
            throw std::invalid_argument(text);
        }
        s.ranges.push_back(*r);
    }
    return s;
}

bool EntrySelection::narrows() const {
    return !patterns.empty() || kind || !ranges.empty();
}

bool EntrySelection::selects(const EntryRecord& e) const {
    if (kind && e.kind != *kind) {
        return false;
    }
    if (!ranges.empty() && std::none_of(ranges.begin(), ranges.end(),
                                        [&](const IndexRange& r) { return inRange(r, e.index); })) {
        return false;
    }
    if (patterns.empty()) {
        return true;
    }
    // The name as the manifest and list --json give it: typed patterns are
    // UTF-8 too.
    const std::string name = latin1Name(e.name);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return namePatternMatches(p, name); });
}

} // namespace s2b
