// The manifest's text: what is written reads back the same, and a manifest
// that is not this format or version, or whose fields are wrong, is refused
// with the field named.
#include "manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace s2b {
namespace {

// Two palettes, one RLE entry and one bitmap, filled with values the tests below look for as
// literal text. RefusesWhatItCannotRead edits the first place where such a text occurs, so a
// changed width, tail or file name here needs the same change there.
Manifest sample() {
    Manifest m;
    m.archive = "data/sprites.arc";
    m.size = 4242;
    m.head = ManifestBytes(400, 0xA5);
    m.paletteCountGap = {1, 2, 3};
    ManifestPalette p;
    for (int c = 0; c < 256; ++c) {
        // Multiplying by 257 repeats the byte in both halves: 1 gives 0x0101 and 255 gives 0xFFFF,
        // so the 256 colours all differ and the last just fits 16 bits.
        p.colours[static_cast<size_t>(c)] = static_cast<uint16_t>(c * 257);
    }
    p.gap = ManifestBytes(13, 0x0F);
    m.palettes = {p, p};
    // Only the second palette gets files, so both an empty and a filled list are read back.
    m.palettes[1].files = {{"gpl", "PAL001.gpl"}, {"png", "PAL001.png"}};
    m.entriesDeclared = 2;
    m.entryCountGap = {0xFF, 0x00};
    ManifestEntry hero;
    hero.index = 0;
    hero.rle = true;
    // 0xC9 is one Latin-1 byte that becomes the two bytes C3 89 in the UTF-8 name. The name ends
    // at the zero, while the 'x' behind it must survive in the field.
    hero.field = {'H', 0xC9, 'R', 'O', '.', 'R', 'L', 'E', 0, 'x'};
    hero.name = latin1Name(*hero.field);
    hero.width = 3;
    hero.height = 2;
    hero.palette = 1;
    hero.picture = "H\xC3\x89RO.png";
    hero.mask = "H\xC3\x89RO.mask.png";
    hero.sizeGap = ManifestBytes(13, 1);
    hero.heightGap = {2, 2};
    hero.widthGap = ManifestBytes(10, 3);
    hero.dataGap = ManifestBytes(16, 4);
    hero.offsetGaps = {5, 6};
    hero.tail = {7, 8};
    ManifestEntry tile;
    tile.index = 1;
    tile.field = {'T', '.', 'I'};
    tile.name = latin1Name(*tile.field);
    tile.size = 0xFFFFFF;
    tile.rowGaps = {};
    tile.tail = {9, 9, 9, 9, 9};
    tile.sizeGap = ManifestBytes(13, 0);
    tile.heightGap = {0, 0};
    tile.widthGap = ManifestBytes(10, 0);
    m.entries = {hero, tile};
    m.trailer = {0xDE, 0xAD};
    return m;
}

TEST(Manifest, ReadsBackWhatItWrites) {
    const Manifest m = sample();
    const std::string text = manifestText(m);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\"name\": \"H\xC3\x89RO.RLE\""), std::string::npos);
    EXPECT_NE(text.find("\"mask\": null"), std::string::npos); // the bitmap entry
    const Manifest back = parseManifest(text);
    // Comparing the texts covers whatever is written, but a value lost in writing would be missing
    // from both; the checks that follow compare some fields directly.
    EXPECT_EQ(manifestText(back), text);
    EXPECT_EQ(back.entries[0].field, m.entries[0].field);
    EXPECT_EQ(back.entries[1].size, 0xFFFFFFu);
    EXPECT_TRUE(back.palettes[0].files.empty());
    EXPECT_EQ(back.palettes[1].files, m.palettes[1].files);
    EXPECT_FALSE(back.error);

    Manifest broken = m;
    // An error that belongs to no entry must come back with none, not as entry 0.
    broken.error = ManifestError{std::nullopt, 1329, "the file ends inside the palette block"};
    const Manifest b = parseManifest(manifestText(broken));
    ASSERT_TRUE(b.error);
    EXPECT_FALSE(b.error->entry);
    EXPECT_EQ(b.error->position, 1329);
}

// The entries are written one by one into the text: it is laid out as the
// JSON library lays out the whole, with no entry, one and several.
TEST(Manifest, EntriesAreLaidOutAsTheWholeWouldBe) {
    for (const size_t count : {0, 1, 2}) {
        SCOPED_TRACE(count);
        Manifest m = sample();
        // The sample has two entries, so this only ever drops some.
        m.entries.resize(count);
        m.unwritten = {"HERO.png"};
        const std::string text = manifestText(m);
        // ordered_json keeps the keys in the order read, where plain json would sort them; dump
        // adds no final newline, so it is appended.
        EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2) + "\n", text);
    }
}

TEST(Manifest, RefusesWhatItCannotRead) {
    const std::string good = manifestText(sample());
    // Changes the first occurrence only, in a copy, so each case has a single fault.
    const auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    // A 1 with 400 zeros is beyond the largest double, about 1.8e308. Doubling the field's leading
    // 48 adds one byte to the 32 written, hence 33.
    struct Case {
        std::string text;
        std::string message; // a part of it
    } cases[] = {
        {"{", "not JSON: line 1, column 2: unexpected end of input"},
        {"[]", "not a JSON object"},
        {"{\"size\": 1" + std::string(400, '0') + "}", "a number too large for any field"},
        {edit("\"spritearc-manifest\"", "\"other\""), "manifest.format"},
        {edit("\"version\": 1", "\"version\": 2"), "2 is not a version"},
        {edit("\"kind\": \"rle\"", "\"kind\": \"tga\""), "entries[0].kind"},
        {edit("\"width\": 3", "\"width\": 70000"), "entries[0].width: 70000 outside"},
        {edit("\"height\": 2", "\"height\": \"2\""), "entries[0].height: not an integer"},
        {edit("\"tail\": \"0708\"", "\"tail\": \"07g8\""), "entries[0].tail: not hex"},
        {edit("\"field\": \"48", "\"field\": \"4848"), "entries[0].field: 33 bytes"},
        {edit("\"entries\"", "\"entrys\""), "no \"entries\""},
        {edit("\"PAL001.png\"", "7"), "palettes[1].files.png: not a file name"},
        {edit("\"PAL001.png\"", "\"../PAL001.png\""),
         "palettes[1].files.png: \"../PAL001.png\" is not one plain file name"},
    };
    // Any exception other than BadManifest leaves the loop and fails the test.
    for (const Case& c : cases) {
        try {
            parseManifest(c.text);
            ADD_FAILURE() << "accepted, expected " << c.message;
        } catch (const BadManifest& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << " / " << c.message;
        }
    }
}

} // namespace
} // namespace s2b
