/*
 * Converts and checks the bytes of names: Latin-1 to UTF-8, a strict UTF-8 test, and a form with
 * its control characters escaped. isUtf8 and printableText both step through the text by
 * sequences, which sequenceLength measures from the lead byte. Nothing is kept between calls, and
 * malformed bytes show in the result instead of raising an error.
 */
#include "text.hpp"

#include <cstdio>

namespace s2b {

std::string latin1ToUtf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size() * 2);
    for (const char c : latin1) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | b >> 6);
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

namespace {

// The length of the UTF-8 sequence at s[i], or 0 where none starts.
size_t sequenceLength(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // C0 and C1 could only start overlong forms and F5 up would pass U+10FFFF, so they give 0, as
    // a lone continuation byte does.
    const size_t len = b < 0x80                ? 1
                       : b >= 0xC2 && b < 0xE0 ? 2
                       : b >= 0xE0 && b < 0xF0 ? 3
                       : b >= 0xF0 && b < 0xF5 ? 4
                                               : 0;
    // A sequence cut off by the end of the text counts as none, which also keeps the loop below
    // inside the string.
    if (len == 0 || i + len > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return len;
}

} // namespace

bool isUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequenceLength(text, i);
        if (len == 0) {
            return false;
        }
        // No overlong form, surrogate or code point past U+10FFFF: the
        // second byte's range after E0, ED, F0 and F4.
        const auto lead = static_cast<unsigned char>(text[i]);
        // The 0x80 for a single byte is never decisive: the tests below need a lead of E0 or more.
        const auto second = len > 1 ? static_cast<unsigned char>(text[i + 1]) : 0x80;
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t len = sequenceLength(text, i);
        const bool control =
            b < 0x20 || b == 0x7F || (len == 0 && b < 0xA0) ||
            (len == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (control) {
            // A C1 control is shown as its code point, like a byte of a name.
            const unsigned shown = len == 2 ? static_cast<unsigned char>(text[i + 1]) : b;
            // Backslash, x, two digits and the terminator; shown is at most 0xFF.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", shown);
            out += hex;
            i += len == 0 ? 1 : len;
            continue;
        }
        out.append(text, i, len == 0 ? 1 : len);
        i += len == 0 ? 1 : len;
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace s2b
