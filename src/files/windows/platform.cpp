#include "layer.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace s2b {

Terminal errorTerminal() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode)) {
        return Terminal::None;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
        SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return Terminal::Escapes;
    }
    return Terminal::Plain;
}

// fnmatch(3) with FNM_CASEFOLD in the C locale, which Windows lacks: byte
// by byte, '*' any bytes, '?' one, '[...]' one of a set of bytes and ranges
// ('!' or '^' first: none of them; ']' first: itself), '\\' the next byte
// itself, ASCII letters without regard to case.
namespace {

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The set at p (just past its '['), against c: whether c is in it, and
// where the pattern goes on; nullptr when the set has no ']' (then the '['
// is a plain byte).
const char* inSet(const char* p, char c, bool& matched) {
    const bool negated = *p == '!' || *p == '^';
    if (negated) {
        ++p;
    }
    bool in = false;
    for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
        char low = *p++;
        if (low == '\\' && *p != '\0') {
            low = *p++;
        }
        char high = low;
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            high = p[1] == '\\' && p[2] != '\0' ? p[2] : p[1];
            p += p[1] == '\\' && p[2] != '\0' ? 3 : 2;
        }
        const auto u = static_cast<unsigned char>(c);
        const auto fu = static_cast<unsigned char>(folded(c));
        const auto lo = static_cast<unsigned char>(folded(low));
        const auto hi = static_cast<unsigned char>(folded(high));
        in = in ||
             (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high)) ||
             (fu >= lo && fu <= hi);
    }
    if (*p != ']') {
        return nullptr;
    }
    matched = in != negated;
    return p + 1;
}

bool matches(const char* p, const char* n) {
    for (; *p != '\0'; ++n) {
        if (*p == '*') {
            while (*p == '*') {
                ++p;
            }
            for (const char* rest = n;; ++rest) {
                if (matches(p, rest)) {
                    return true;
                }
                if (*rest == '\0') {
                    return false;
                }
            }
        }
        if (*n == '\0') {
            return false;
        }
        if (*p == '?') {
            ++p;
            continue;
        }
        if (*p == '[') {
            bool matched = false;
            if (const char* after = inSet(p + 1, *n, matched)) {
                if (!matched) {
                    return false;
                }
                p = after;
                continue;
            }
        }
        if (*p == '\\' && p[1] != '\0') {
            ++p;
        }
        if (folded(*p) != folded(*n)) {
            return false;
        }
        ++p;
    }
    return *n == '\0';
}

} // namespace

bool namePatternMatches(const std::string& pattern, const std::string& name) {
    return matches(pattern.c_str(), name.c_str());
}

uint64_t physicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t{status.ullTotalPhys} : 0;
}

} // namespace s2b
