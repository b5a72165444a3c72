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

bool placeable(const SheetSize& s, uint32_t maxSide) {
    return s.width > 0 && s.height > 0 && s.width <= maxSide && s.height <= maxSide;
}

} // namespace

SheetLayout layoutSheet(const std::vector<SheetSize>& sizes, uint32_t maxSide, uint32_t padding) {
    maxSide = std::clamp<uint32_t>(maxSide, 1, kMaxSheetSide);
    padding = std::min(padding, kMaxSheetPadding);
    SheetLayout layout;
    layout.places.resize(sizes.size());
    // Each rectangle takes its padding at its right and bottom; the page is
    // as much larger, so that a rectangle may end at its edge.
    const int side = static_cast<int>(maxSide + padding);
    std::vector<stbrp_rect> left;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (placeable(sizes[i], maxSide)) {
            stbrp_rect r{};
            r.id = static_cast<int>(i);
            r.w = static_cast<int>(sizes[i].width + padding);
            r.h = static_cast<int>(sizes[i].height + padding);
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
            const SheetSize& s = sizes[static_cast<size_t>(r.id)];
            SheetPlace& p = layout.places[static_cast<size_t>(r.id)];
            p.page = page;
            p.x = static_cast<uint32_t>(r.x);
            p.y = static_cast<uint32_t>(r.y);
            extent.width = std::max(extent.width, p.x + s.width);
            extent.height = std::max(extent.height, p.y + s.height);
        }
        if (next.size() == left.size()) {
            break; // never: a rectangle no larger than a page fits an empty one
        }
        layout.pages.push_back(extent);
        left = std::move(next);
    }
    return layout;
}

} // namespace s2b
