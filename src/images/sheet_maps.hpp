// The maps of a sprite sheet, each written from one list of frames: where
// every frame is on which page, and how an engine draws it back at its
// place in the original image.
//
// TexturePacker's JSON (textureMap), one for each page, as Phaser, PixiJS
// and melonJS load it:
//
//   frames    by name ({"HERO": {...}}) or as an array ([{"filename":
//             "HERO", ...}]); each frame:
//               frame             {x, y, w, h}: the frame on the page; w and
//                                 h are its size before a turn (a rotated
//                                 frame covers h x w pixels there)
//               rotated           turned a quarter clockwise on the page
//               trimmed           whether the frame is less than the image
//               spriteSourceSize  {x, y, w, h}: the frame's place in the image
//               sourceSize        {w, h}: the whole image
//             and the entry's index and palette, which engines pass over.
//   meta      app, version, image (the page's file name), image_hash (of
//             the page file's bytes), format ("RGBA8888"), size {w, h},
//             scale, and with several pages related_multi_packs (the other
//             pages' maps)
//   left_out  (the first page's map) the selected entries with no frame:
//             filename, index, palette, sourceSize and reason
//
// TexturePacker's multi-pack JSON (multiAtlas), for several pages: the same
// frames as arrays, one object per page in "textures" ({image, image_hash,
// format, size, scale, frames}), as Phaser's load.multiatlas reads it.
//
// CSV (csvMap), for scripts: a head line, then one line per frame:
//   name,image,x,y,w,h,rotated,trimmed,source_x,source_y,source_w,source_h,index,palette
// with rotated and trimmed as 0 or 1, and names quoted where they hold a
// comma, a quote or a line break (quotes doubled), as RFC 4180 writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace s2b {

struct MapFrame {
    std::string name;
    int64_t index = 0;
    int64_t palette = 0;
    size_t page = 0;
    uint32_t x = 0; // on the page
    uint32_t y = 0;
    uint32_t width = 0; // before a turn
    uint32_t height = 0;
    bool rotated = false;
    bool trimmed = false;
    uint32_t sourceX = 0; // the frame's place in the whole image
    uint32_t sourceY = 0;
    uint32_t sourceWidth = 0;
    uint32_t sourceHeight = 0;
};

struct MapLeftOut {
    std::string name;
    int64_t index = 0;
    int64_t palette = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string reason;
};

struct MapPage {
    std::string image; // the page's file name
    std::string map;   // its map's file name
    uint32_t width = 0;
    uint32_t height = 0;
    std::string imageHash; // contentHash of the page file
};

struct SheetMaps {
    std::vector<MapFrame> frames; // in page order
    std::vector<MapLeftOut> leftOut;
    std::vector<MapPage> pages;
    uint32_t scale = 1;
    std::string version;
};

// "fnv1a64:" and the 16 hex digits of FNV-1a (64 bits) over the bytes: a
// reader tells by it whether a page is the one its map was made for.
std::string contentHash(const uint8_t* data, size_t size);

std::string textureMap(const SheetMaps& maps, size_t page, bool frameArray);
std::string multiAtlas(const SheetMaps& maps);
std::string csvMap(const SheetMaps& maps);

} // namespace s2b
