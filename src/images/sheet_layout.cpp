#include "sheet_layout.hpp"

#include <algorithm>
#include <cstddef>

namespace s2b {
namespace {

// The packer sorts its rectangles by height, then width; a stable sort keeps
// rectangles of one size in their given order, whatever the C library's
// qsort does with ties, so that the layout is the same everywhere.
void stableSort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));

} // namespace
} // namespace s2b

#define STBRP_STATIC
#define STB_RECT_PACK_IMPLEMENTATION
#define STBRP_SORT s2b::stableSort
#include <stb_rect_pack.h>

namespace s2b {
namespace {

void stableSort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    if (size != sizeof(stbrp_rect)) {
        return; // never: the packer sorts its own rectangles only
    }
    stbrp_rect* rects = static_cast<stbrp_rect*>(base);
    std::stable_sort(rects, rects + count, [compare](const stbrp_rect& a, const stbrp_rect& b) {
        return compare(&a, &b) < 0;
    });
}

uint32_t powerOfTwoAtLeast(uint32_t n) {
    uint32_t p = 1;
    while (p < n) {
        p *= 2;
    }
    return p;
}

// How the rectangles are turned in one try of the layout.
enum class Turn { None, Landscape, Portrait };

bool turned(const SheetSize& s, Turn turn) {
    return (turn == Turn::Landscape && s.height > s.width) ||
           (turn == Turn::Portrait && s.width > s.height);
}

SheetPage finished(SheetPage extent, const SheetRules& rules) {
    if (rules.powerOfTwo) {
        extent.width = powerOfTwoAtLeast(extent.width);
        extent.height = powerOfTwoAtLeast(extent.height);
    }
    if (rules.square) {
        extent.width = extent.height = std::max(extent.width, extent.height);
    }
    return extent;
}

SheetLayout layoutTurned(const std::vector<SheetSize>& sizes, const SheetRules& rules, Turn turn) {
    const uint32_t usable = usableSide(rules);
    const uint32_t padding = std::min(rules.padding, kMaxSheetPadding);
    SheetLayout layout;
    layout.places.resize(sizes.size());
    // Each rectangle takes its padding at its right and bottom; the page is
    // as much larger, so that a rectangle may end at its edge.
    const int side = static_cast<int>(usable + padding);
    std::vector<stbrp_rect> left;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const SheetSize& s = sizes[i];
        if (s.width > 0 && s.height > 0 && s.width <= usable && s.height <= usable) {
            const bool t = turned(s, turn);
            stbrp_rect r{};
            r.id = static_cast<int>(i);
            r.w = static_cast<int>((t ? s.height : s.width) + padding);
            r.h = static_cast<int>((t ? s.width : s.height) + padding);
            left.push_back(r);
        }
    }
    std::vector<stbrp_node> nodes(static_cast<size_t>(side));
    while (!left.empty()) {
        stbrp_context context;
        stbrp_init_target(&context, side, side, nodes.data(), side);
        stbrp_pack_rects(&context, left.data(), static_cast<int>(left.size()));
        const int page = static_cast<int>(layout.pages.size());
        SheetPage extent;
        std::vector<stbrp_rect> next;
        for (const stbrp_rect& r : left) {
            if (!r.was_packed) {
                next.push_back(r);
                continue;
            }
            SheetPlace& p = layout.places[static_cast<size_t>(r.id)];
            p.page = page;
            p.x = static_cast<uint32_t>(r.x);
            p.y = static_cast<uint32_t>(r.y);
            p.rotated = turned(sizes[static_cast<size_t>(r.id)], turn);
            extent.width = std::max(extent.width, p.x + static_cast<uint32_t>(r.w) - padding);
            extent.height = std::max(extent.height, p.y + static_cast<uint32_t>(r.h) - padding);
        }
        if (next.size() == left.size()) {
            break; // never: a rectangle no larger than a page fits an empty one
        }
        layout.pages.push_back(finished(extent, rules));
        left = std::move(next);
    }
    return layout;
}

uint64_t area(const SheetLayout& layout) {
    uint64_t sum = 0;
    for (const SheetPage& p : layout.pages) {
        sum += uint64_t{p.width} * p.height;
    }
    return sum;
}

} // namespace

uint32_t usableSide(const SheetRules& rules) {
    const uint32_t side = std::clamp<uint32_t>(rules.maxSide, 1, kMaxSheetSide);
    if (!rules.powerOfTwo) {
        return side;
    }
    uint32_t p = 1;
    while (p * 2 <= side) {
        p *= 2;
    }
    return p;
}

SheetLayout layoutSheet(const std::vector<SheetSize>& sizes, const SheetRules& rules) {
    SheetLayout best = layoutTurned(sizes, rules, Turn::None);
    if (!rules.rotate) {
        return best;
    }
    // Turned all one way, the skyline packer's rows fill more evenly; a turn
    // is kept only where it takes fewer pages, or as many and less area.
    for (Turn turn : {Turn::Landscape, Turn::Portrait}) {
        SheetLayout t = layoutTurned(sizes, rules, turn);
        if (t.pages.size() < best.pages.size() ||
            (t.pages.size() == best.pages.size() && area(t) < area(best))) {
            best = std::move(t);
        }
    }
    return best;
}

} // namespace s2b
