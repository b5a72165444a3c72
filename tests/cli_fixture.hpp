// The installed-style binary on the real file system, in a directory of the
// test's own: the fixture and archives that sprite2bmp's command-line tests
// and its file-layer tests share.
#pragma once

#include "archive_builder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace s2b::testing {

namespace fs = std::filesystem;

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "s2b-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Let the owner write again where a test took the right away.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the tool with the arguments (already quoted) and returns its exit
    // status, or -1 when it did not exit normally.
    int tool(const std::string& args) const {
        const std::string cmd =
            std::string("'") + SPRITE2BMP_BINARY + "' " + args + " >'" + path("stdout") + "' 2>&1";
        const int raw = std::system(cmd.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }

    fs::path dir_;
};

// Colour c has the fields (c >> 3, (c & 7) << 3, 31 - (c >> 3)): all 256
// colours differ, so a pixel's colour tells its palette index.
inline Palette distinctPalette() {
    Palette p;
    for (int c = 0; c < 256; ++c) {
        p.colours[c] = rgb565(c >> 3, (c & 7) << 3, 31 - (c >> 3));
    }
    return p;
}

inline Bytes sampleArchive() {
    RleEntry hero;
    hero.name = nameField("HERO.RLE");
    hero.width = 3;
    hero.height = 2;
    hero.rows = {concat({transparent(1), opaque({0x10, 0x11})}),
                 concat({half({0x20, 0x21}), opaque({0x22})})};
    BitmapEntry tile;
    tile.name = nameField("TILE.IMG");
    tile.width = 5;
    tile.height = 1;
    tile.pixels = {1, 2, 3, 4, 5};
    Archive a;
    a.palettes = {distinctPalette()};
    a.entries = {hero, tile};
    return build(a);
}

} // namespace s2b::testing
