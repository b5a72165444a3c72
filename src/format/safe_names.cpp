#include "safe_names.hpp"

#include "text.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace s2b {

namespace {

constexpr char kReplacement = '_';
constexpr char kSuffixMark = '~';
constexpr int kFirstSuffix = 2;

// Bytes that no file name may hold on one of the systems, besides the
// control bytes.
constexpr std::string_view kForbidden = "/\\:*?\"<>|.";

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kSharpS = 0xDF; // Latin-1 small sharp s
constexpr unsigned char kTimes = 0xD7;  // Latin-1 multiplication sign, no letter
constexpr int kLatin1CaseOffset = 0x20; // small letter = capital + 0x20
constexpr unsigned char kSuperscript1 = 0xB9;
constexpr unsigned char kSuperscript2 = 0xB2;
constexpr unsigned char kSuperscript3 = 0xB3;

bool isUnsafe(unsigned char c) {
    return c < 0x20 || c == kDelete || kForbidden.find(static_cast<char>(c)) != kForbidden.npos;
}

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Device names: three letters, or COM/LPT and one digit (0-9, or the
// superscripts 1-3 that Windows counts as digits here).
bool isReserved(std::string_view name) {
    std::string upper;
    for (const char c : name) {
        upper += asciiUpper(c);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
        return true;
    }
    if (upper.size() != 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
        return false;
    }
    const auto digit = static_cast<unsigned char>(upper[3]);
    return (digit >= '0' && digit <= '9') || digit == kSuperscript1 || digit == kSuperscript2 ||
           digit == kSuperscript3;
}

// Steps 1 to 4, still in Latin-1.
std::string cleaned(const std::string& base) {
    std::string name = base;
    for (char& c : name) {
        if (isUnsafe(static_cast<unsigned char>(c))) {
            c = kReplacement;
        }
    }
    if (name.empty()) {
        name = kReplacement;
    }
    if (name.back() == ' ') {
        name.back() = kReplacement;
    }
    if (isReserved(name)) {
        name += kReplacement;
    }
    return name;
}

// The name as a file system that ignores case sees it: letters small, the
// sharp s as "ss".
std::string caseFolded(const std::string& latin1) {
    std::string key;
    key.reserve(latin1.size());
    for (const char c : latin1) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 'A' && b <= 'Z') {
            key += static_cast<char>(b - 'A' + 'a');
        } else if (b >= 0xC0 && b <= 0xDE && b != kTimes) {
            key += static_cast<char>(b + kLatin1CaseOffset);
        } else if (b == kSharpS) {
            key += "ss";
        } else {
            key += c;
        }
    }
    return key;
}

} // namespace

std::vector<std::string> safeNames(const std::vector<std::string>& baseNames) {
    std::vector<std::string> names;
    names.reserve(baseNames.size());
    std::unordered_set<std::string> ownKeys; // every entry's own name
    for (const std::string& base : baseNames) {
        names.push_back(cleaned(base));
        ownKeys.insert(caseFolded(names.back()));
    }

    std::unordered_set<std::string> taken;
    // The next suffix to try for a name: those below it are all in use, and
    // stay so, which keeps many equal names from being tried over and over.
    std::unordered_map<std::string, int> nextSuffix;
    std::vector<std::string> stems;
    stems.reserve(names.size());
    for (const std::string& name : names) {
        const std::string key = caseFolded(name);
        std::string stem = name;
        if (!taken.insert(key).second) {
            int& n = nextSuffix.try_emplace(key, kFirstSuffix).first->second;
            for (;; ++n) {
                stem = name + kSuffixMark + std::to_string(n);
                const std::string suffixedKey = caseFolded(stem);
                if (ownKeys.count(suffixedKey) == 0 && taken.insert(suffixedKey).second) {
                    break;
                }
            }
            ++n;
        }
        stems.push_back(latin1ToUtf8(stem));
    }
    return stems;
}

} // namespace s2b
