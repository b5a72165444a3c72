// Text of the archive's name fields: their bytes are Latin-1.
#pragma once

#include <string>

namespace s2b {

// Bytes read as Latin-1 (one code point a byte), written as UTF-8.
std::string latin1ToUtf8(const std::string& latin1);

} // namespace s2b
