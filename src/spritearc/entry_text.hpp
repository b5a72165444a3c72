// What spritearc calls an entry: its name for messages, and the file-name
// stems unpack and sheet give it.
#pragma once

#include "archive.hpp"

#include <string>
#include <vector>

namespace s2b {

struct Inspection;

// The name field up to its first NUL, bytes outside printable ASCII as
// \xHH, '"' and '\' as \" and \\.
std::string printableName(const NameField& field);

// "entry 3 \"HERO.RLE\"", for messages.
std::string entryLabel(const EntryRecord& e);

// The file-name stems unpack and sheet give the entries: their base names
// made safe and unique (safeNames) after the stems `taken` first.
std::vector<std::string> fileStems(const Inspection& r, const std::vector<std::string>& taken = {});

} // namespace s2b
