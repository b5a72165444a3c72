// Sprite-sheet layout: rectangles placed on as few pages of a given size as
// they fit, with a gap between them, by stb's skyline packer
// (stb_rect_pack.h). The same sizes in the same order always give the same
// layout.
#pragma once

#include <cstdint>
#include <vector>

namespace s2b {

struct SheetSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Where one rectangle went: its page, and its top-left corner there. page is
// kNoPage for a rectangle with no pixels or larger than a page. A rotated
// rectangle takes height x width pixels there (turned a quarter clockwise).
constexpr int kNoPage = -1;
struct SheetPlace {
    int page = kNoPage;
    uint32_t x = 0;
    uint32_t y = 0;
    bool rotated = false;
};

// A page's size: the extent of the rectangles on it, at most the page size,
// grown to a power of two or a square where the rules ask for it.
struct SheetPage {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct SheetLayout {
    std::vector<SheetPlace> places; // one for each size, in the same order
    std::vector<SheetPage> pages;
};

constexpr uint32_t kMaxSheetSide = 16384;
constexpr uint32_t kMaxSheetPadding = 1024;

// Pages of at most maxSide x maxSide pixels (1 to kMaxSheetSide), with at
// least `padding` pixels between any two rectangles (none at the page's
// edges). powerOfTwo makes each side of a page a power of two (the pages
// then hold at most the largest power of two <= maxSide a side), square
// makes both sides the longer one; rotate lets rectangles be turned where
// that takes fewer pages or less page area.
struct SheetRules {
    uint32_t maxSide = 4096;
    uint32_t padding = 1;
    bool powerOfTwo = false;
    bool square = false;
    bool rotate = false;
};

// Pages are filled one after another: each takes as many of the rectangles
// left over as the packer fits.
SheetLayout layoutSheet(const std::vector<SheetSize>& sizes, const SheetRules& rules);

// The largest side a rectangle may have under the rules.
uint32_t usableSide(const SheetRules& rules);

} // namespace s2b
