#include "animation_groups.hpp"

#include <algorithm>
#include <map>

namespace s2b {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A name cut before its trailing number: the part before it (separator
// included, so that WALK_1 and WALK1 stay apart) and the digits without
// leading zeros.
struct NumberedName {
    std::string prefix;
    std::string value;
};

bool splitNumber(const std::string& name, NumberedName& out) {
    size_t start = name.size();
    while (start > 0 && isDigit(name[start - 1])) {
        --start;
    }
    if (start == name.size() || start == 0) {
        return false; // no number, or nothing but one
    }
    size_t first = start;
    while (first + 1 < name.size() && name[first] == '0') {
        ++first;
    }
    out.prefix = name.substr(0, start);
    out.value = name.substr(first);
    return true;
}

// Numbers of any length by value: the shorter digit string is smaller.
bool lessByValue(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string stemOf(const std::string& prefix) {
    const char last = prefix.back();
    return last == '_' || last == '-' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

} // namespace

std::vector<AnimationGroup> animationGroups(const std::vector<std::string>& names) {
    struct Frame {
        std::string value;
        size_t index;
    };
    std::map<std::string, std::vector<Frame>> byPrefix;
    std::vector<std::string> prefixOrder;
    NumberedName n;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!splitNumber(names[i], n)) {
            continue;
        }
        std::vector<Frame>& frames = byPrefix[n.prefix];
        if (frames.empty()) {
            prefixOrder.push_back(n.prefix);
        }
        frames.push_back({n.value, i});
    }
    std::vector<AnimationGroup> groups;
    for (const std::string& prefix : prefixOrder) {
        std::vector<Frame>& frames = byPrefix[prefix];
        if (frames.size() < 2 || stemOf(prefix).empty()) {
            continue;
        }
        std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
            return lessByValue(a.value, b.value);
        });
        AnimationGroup g{stemOf(prefix), {}};
        for (const Frame& f : frames) {
            g.members.push_back(f.index);
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace s2b
