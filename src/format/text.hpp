// Text of the archive's name fields: their bytes are Latin-1.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace s2b {

// Takes a text a piece at a time, in order; false when it could not, which
// ends the writing.
using TextSink = std::function<bool(std::string_view piece)>;

// Bytes read as Latin-1 (one code point a byte), written as UTF-8.
std::string latin1ToUtf8(const std::string& latin1);

// Whether the text is UTF-8 as JSON writers take it: no stray byte, no
// overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(const std::string& text);

// A path put into a JSON object at key. A path that is UTF-8 is put as it
// is; one that is not (a POSIX name in another encoding) one code point a
// byte (U+0000-U+00FF, Latin-1), with KEY_latin1 true beside it: its bytes
// are the text's code points, none lost or replaced.
template <typename Json>
void putPath(Json& object, const std::string& key, const std::string& path) {
    if (isUtf8(path)) {
        object[key] = path;
    } else {
        object[key] = latin1ToUtf8(path);
        object[key + "_latin1"] = true;
    }
}

// The value of a hexadecimal digit of either case; -1 for any other
// character.
int hexDigit(char c);

// Text safe to print on a terminal: control bytes (00-1F, 7F), the C1
// controls (U+0080-U+009F, and the bytes 80-9F where they are not UTF-8)
// as \xHH; every other byte kept as it is, so that a name reads as given
// (a Latin-1 0xE9 stays that byte).
std::string printableText(const std::string& text);

} // namespace s2b
