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
// Aseprite's JSON (asepriteMap), one for each page: the frames as an
// array in the order the animation groups need (a group's frames one after
// another by their number), each named by its place in that array ("0",
// "1", ..., as Aseprite's --filename-format {frame} writes them and
// Phaser's load.aseprite needs) with the entry's name under "name", its
// duration 100 ms; meta.frameTags one tag {name, from, to, direction
// "forward"} for each animation group all of whose frames are on the page.
//
// Godot 4's SpriteFrames resource (godotSpriteFrames, a .tres): each page an
// ext_resource Texture2D by its file name (beside the .tres), each frame an
// AtlasTexture with its region and, when trimmed, a margin that puts it back
// inside its whole size; one animation for each group (its stem; 10 frames
// a second, looped) and one of one frame for every other entry (its name).
//
// A Tiled tileset (tiledTileset, a .tsx): an image collection whose tiles
// are the bitmap entries' frames, each a sub-rectangle (x, y, width, height,
// as Tiled 1.9 and later read them) of its page, with the entry's name,
// index and palette as properties.
//
// Godot's AtlasTexture and Tiled's tiles cannot turn a frame: their maps are
// written of sheets without rotated frames only.
//
// CSV (csvMap), for scripts: a head line, then one line per frame:
//   name,image,x,y,w,h,rotated,trimmed,source_x,source_y,source_w,source_h,index,palette
// with rotated and trimmed as 0 or 1, and names quoted where they hold a
// comma, a quote or a line break (quotes doubled), as RFC 4180 writes them.
#pragma once

#include "png.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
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
    bool bitmap = false;  // a bitmap entry's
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
    std::string imageHash; // ContentHash of the page file
};

struct SheetMaps {
    std::vector<MapFrame> frames; // in page order
    std::vector<MapLeftOut> leftOut;
    std::vector<MapPage> pages;
    uint32_t scale = 1;
    std::string version;
};

// "fnv1a64:" and the 16 hex digits of FNV-1a (64 bits) over a file's bytes,
// given a piece at a time as the file is written: a reader tells by it
// whether a page is the one its map was made for.
class ContentHash {
  public:
    void add(const uint8_t* data, size_t size);
    std::string text() const;

  private:
    uint64_t h_ = 0xcbf29ce484222325u;
};

// The two maps that list every frame are written as they are made, their
// frames' text made side by side by the runner's tasks, a window of them
// at a time; false when the sink refused a part.
bool textureMap(const SheetMaps& maps, size_t page, bool frameArray, const TaskRunner& runner,
                const TextSink& sink);
bool multiAtlas(const SheetMaps& maps, const TaskRunner& runner, const TextSink& sink);
std::string csvMap(const SheetMaps& maps);
std::string asepriteMap(const SheetMaps& maps, size_t page);
std::string godotSpriteFrames(const SheetMaps& maps);
std::string tiledTileset(const SheetMaps& maps, const std::string& name);

} // namespace s2b
