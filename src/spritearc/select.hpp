// Picking entries of an archive: by a glob on the name, by kind, by index.
#pragma once

#include "archive.hpp"

#include <optional>
#include <string>
#include <vector>

namespace s2b {

// Entry indices first..last; no last: to the end.
struct IndexRange {
    int first = 0;
    std::optional<int> last;
};

// "3", "3-7" or "10-"; nothing for any other text (a range that ends
// before it starts included).
std::optional<IndexRange> parseIndexRange(const std::string& text);
// The range as parseIndexRange reads it.
std::string indexRangeText(const IndexRange& r);

// An entry is selected when its name matches one of the patterns (or there
// are none), it is of the kind (if one is given) and its index is in one
// of the ranges (or there are none).
struct EntrySelection {
    std::vector<std::string> patterns; // globs: * ? [...], case-insensitive
    std::optional<EntryKind> kind;
    std::vector<IndexRange> ranges;

    // Whether anything narrows the selection: without, every entry is
    // selected.
    bool narrows() const;
    bool selects(const EntryRecord& e) const;
};

// --select, --kind and --index as given.
struct SelectionArgs {
    std::vector<std::string> select;
    std::string kind; // "rle", "bitmap" or empty
    std::vector<std::string> index;
};

// The selection of the options; throws std::invalid_argument for an index
// range that parseIndexRange does not take.
EntrySelection selectionOf(const SelectionArgs& args);

} // namespace s2b
