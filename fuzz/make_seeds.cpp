// Writes the seed corpora of the fuzz targets, built with the archive
// builder: one small archive per feature of the format, and the same archives
// with options and faults for the options target.
//
//   make_seeds DIR   writes DIR/archive/* and DIR/options/*, replacing what
//                    was there
#include "archive_builder.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace s2b::testing;

// Builders -------------------------------------------------------------------

Palette gradient(int shift) {
    Palette p;
    for (int i = 0; i < s2b::kColoursPerPalette; ++i) {
        p.colours[static_cast<size_t>(i)] =
            rgb565((i + shift) % 32, (2 * i + shift) % 64, (255 - i + shift) % 32);
    }
    return p;
}

Bytes pixels(size_t n, int first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + static_cast<int>(i));
    }
    return b;
}

// An RLE entry given as raw pixel data and offset slots.
RleEntry rawRle(const std::string& name, uint16_t width, uint16_t height, Bytes data,
                std::vector<uint32_t> offsets, uint16_t pal = 0) {
    RleEntry e;
    e.name = nameField(name);
    e.width = width;
    e.height = height;
    e.pal = pal;
    e.data = std::move(data);
    e.offsets = std::move(offsets);
    return e;
}

BitmapEntry bitmap(const std::string& name, uint16_t width, uint16_t height, uint16_t pal = 0) {
    return bitmapOf(name, width, height, pixels(size_t{width} * height, 7), pal);
}

Archive archive(std::vector<Entry> entries, int palettes = 1) {
    Archive a;
    for (int i = 0; i < palettes; ++i) {
        a.palettes.push_back(gradient(5 * i));
    }
    a.entries = std::move(entries);
    return a;
}

// A row with every kind of run, split where a run is too long for one code.
Bytes mixedRow(size_t width, int phase) {
    std::vector<Alpha> alpha(width);
    for (size_t i = 0; i < width; ++i) {
        const size_t band = (i + static_cast<size_t>(phase) * 7) / 50 % 3;
        alpha[i] = band == 0 ? Alpha::Opaque : band == 1 ? Alpha::Half : Alpha::Transparent;
    }
    const Bytes px = pixels(width, phase);
    return encodeRow(px.data(), alpha.data(), width);
}

// An archive with both kinds of entry, the base of the option seeds.
Archive bothKinds() {
    return archive({rleOf("SPRITE.RLE", 6,
                          {concat({opaque(pixels(2)), half(pixels(2, 9)), transparent(2)}),
                           concat({transparent(3), opaque(pixels(3, 20))})}),
                    bitmap("TILE.IMG", 3, 2)});
}

// Options-target inputs ------------------------------------------------------

enum Fault : uint8_t { kNoFault = 0, kDiskFull = 1, kCreateFails = 2, kCloseFails = 3 };

// The layout fuzz_options.cpp reads: archive, NUL + option for each option,
// the fault parameter (low byte first) if there is a fault, the control byte.
Bytes withOptions(const Bytes& arc, const std::vector<std::string>& options, Fault fault = kNoFault,
                  uint16_t param = 0, int path = 0) {
    Bytes b = arc;
    for (const std::string& o : options) {
        b.push_back(0);
        b.insert(b.end(), o.begin(), o.end());
    }
    if (fault != kNoFault) {
        b.push_back(static_cast<uint8_t>(param & 0xFF));
        b.push_back(static_cast<uint8_t>(param >> 8));
    }
    b.push_back(static_cast<uint8_t>(options.size() | fault << 3 | path << 5));
    return b;
}

// Output ---------------------------------------------------------------------

class Corpus {
  public:
    explicit Corpus(fs::path dir) : dir_(std::move(dir)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void add(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + (dir_ / name).string());
        }
        ++count_;
    }
    int count() const { return count_; }

  private:
    fs::path dir_;
    int count_ = 0;
};

Bytes cut(const Bytes& b, size_t length) {
    return Bytes(b.begin(), b.begin() + length);
}

std::vector<std::pair<std::string, Bytes>> archiveSeeds() {
    std::vector<std::pair<std::string, Bytes>> s;
    auto add = [&](const std::string& name, const Archive& a) { s.emplace_back(name, build(a)); };

    // Each run code.
    add("rle_opaque", archive({rleOf("A.RLE", 4, {opaque(pixels(4)), opaque(pixels(4, 5))})}));
    add("rle_transparent",
        archive(
            {rleOf("A.RLE", 4, {transparent(4), concat({transparent(2), opaque(pixels(2))})})}));
    add("rle_half",
        archive(
            {rleOf("A.RLE", 5, {half(pixels(5)), concat({half(pixels(1, 9)), transparent(4)})})}));
    add("rle_mixed",
        archive({rleOf("A.RLE", 8,
                       {concat({opaque(pixels(3)), half(pixels(2)), transparent(3)}),
                        concat({transparent(3), opaque(pixels(3)), half(pixels(2))}),
                        concat({half(pixels(2)), transparent(3), opaque(pixels(3))})})}));
    // Extremes: FD and 253 pixels, FE FF and 255 pixels, FF FF.
    add("rle_opaque_fd", archive({rleOf("A.RLE", 253, {opaque(pixels(253))})}));
    add("rle_half_fe_ff", archive({rleOf("A.RLE", 255, {half(pixels(255))})}));
    add("rle_transparent_ff_ff", archive({rleOf("A.RLE", 255, {transparent(255)})}));
    // Empty runs: 00, FF 00, FE 00.
    add("rle_empty_runs",
        archive({rleOf("A.RLE", 4,
                       {concat({opaque({}), transparent(0), half({}), opaque(pixels(4))})})}));
    add("rle_width0_empty_runs", archive({rleOf("A.RLE", 0,
                                                {opaque({}), transparent(0), half({}),
                                                 concat({transparent(0), half({})})})}));
    add("rle_long_rows",
        archive({rleOf("A.RLE", 600, {mixedRow(600, 0), mixedRow(600, 1), mixedRow(600, 2)})}));

    // Both kinds, rows and padding.
    add("bitmap_padded", archive({bitmap("A.IMG", 3, 2)}));
    add("bitmap_aligned", archive({bitmap("A.IMG", 4, 3)}));
    add("both_kinds", bothKinds());
    // Short rows keep what the row below left (carry-over).
    add("rle_short_rows",
        archive(
            {rleOf("A.RLE", 6, {opaque(pixels(6)), opaque(pixels(2, 40)), {}, transparent(3)})}));
    // A surplus pixel lands in the row padding.
    add("rle_padding_pixel", archive({rleOf("A.RLE", 3, {opaque(pixels(4)), half(pixels(4))}),
                                      rleOf("B.RLE", 5, {opaque(pixels(8))})}));
    // A run is taken whole past the end of its row.
    add("rle_run_past_row", archive({rawRle("A.RLE", 4, 2, {0x04, 1, 2, 3, 4, 0x01, 9}, {0, 3})}));

    // Offset tables.
    add("rle_equal_offsets", archive({rawRle("A.RLE", 4, 3, opaque(pixels(4)), {0, 0, 0})}));
    add("rle_descending_offsets",
        archive({rawRle("A.RLE", 4, 2, concat({opaque(pixels(4)), opaque(pixels(4))}), {8, 5})}));
    add("rle_offset_past_data", archive({rawRle("A.RLE", 4, 2, opaque(pixels(4)), {0, 0x400})}));
    add("rle_offset_table_short", archive({rawRle("A.RLE", 4, 3, opaque(pixels(4)), {0})}));

    // Width 0 and height 0.
    add("zero_sizes",
        archive({rleOf("A.RLE", 0, {}), bitmap("B.IMG", 0, 0), bitmap("C.IMG", 0, 5),
                 rleOf("D.RLE", 5, {}), rleOf("E.RLE", 0, {{}, {}}), bitmap("F.IMG", 7, 0)}));

    // Palettes.
    add("several_palettes", archive({rleOf("A.RLE", 4, {opaque(pixels(4))}, 2),
                                     bitmap("B.IMG", 2, 2, 1), bitmap("C.IMG", 2, 2, 0)},
                                    3));
    add("rle_pal_out_of_range", archive({rleOf("A.RLE", 4, {opaque(pixels(4))}, 1)}));
    add("bitmap_pal_out_of_range", archive({bitmap("A.IMG", 2, 2, 7)}, 2));
    add("no_palettes", archive({bitmap("A.IMG", 2, 2)}, 0));
    add("empty_archive", archive({}, 0));
    {
        Archive a = archive({bitmap("A.IMG", 2, 2)}, 1);
        a.nbrOfPal = 255; // more palettes than the file holds
        add("palette_count_too_high", a);
    }

    // Entry counts and unread bytes.
    {
        Archive a = bothKinds();
        a.nbrOfImg = 3;
        add("count_above_entries", a);
        a.nbrOfImg = 1;
        a.trailer = {0xDE, 0xAD};
        add("count_below_entries", a);
        a = bothKinds();
        a.gap = 0xA5;
        add("gap_bytes_set", a);
    }
    {
        BitmapEntry b = bitmap("A.IMG", 3, 2);
        b.size = (3 + 2) * 2 + 3; // pal inside the record tail
        add("bitmap_pal_in_tail", archive({b}));
        b.size = 0; // pal over the first pixels
        add("bitmap_pal_at_data", archive({b}));
        RleEntry r = rleOf("A.RLE", 4, {opaque(pixels(4)), opaque(pixels(4))});
        r.size = 3; // the last row ends inside its first run
        add("rle_size_short", archive({r}));
    }

    // Runs that break a limit.
    add("rle_run_too_long", archive({rleOf("A.RLE", 4, {opaque(pixels(5))})}));
    add("rle_transparent_too_long", archive({rleOf("A.RLE", 4, {transparent(9)})}));
    // An RLE record under a name that makes it a bitmap entry.
    add("rle_named_as_bitmap", archive({rleOf("PLAIN", 2, {opaque(pixels(2))})}));

    // Names: the kind letter, no dot, a dot at the end, a full field, a slash.
    add("names",
        archive({bitmap("PLAIN", 2, 1), bitmap("B.IMG", 2, 1), rleOf("C.R", 2, {opaque(pixels(2))}),
                 bitmap("D.", 2, 1), bitmap("E.rle", 2, 1), rleOf(".RLE", 2, {transparent(2)}),
                 bitmap(std::string(31, 'N') + ".", 2, 1),
                 rleOf(std::string(29, 'L') + ".RX", 2, {half(pixels(2))})}));
    add("name_with_slash", archive({bitmap("SUB/DIR.IMG", 2, 1), bitmap("OK.IMG", 2, 1)}));
    add("same_name_twice",
        archive({bitmap("SAME.IMG", 2, 1), rleOf("SAME.RLE", 3, {opaque(pixels(3))}),
                 bitmap("SAME.IMG", 5, 2)}));
    {
        std::vector<Entry> many;
        for (int i = 0; i < 20; ++i) {
            const std::string n = "E" + std::to_string(i);
            if (i % 2 == 0) {
                many.emplace_back(rleOf(n + ".RLE", static_cast<uint16_t>(i + 1),
                                        {mixedRow(static_cast<size_t>(i + 1), i)}));
            } else {
                many.emplace_back(bitmap(n + ".IMG", static_cast<uint16_t>(i), 2));
            }
        }
        add("many_entries", archive(many));
    }

    // Truncated archives.
    const Bytes full = build(bothKinds());
    s.emplace_back("truncated_empty", Bytes{});
    s.emplace_back("truncated_at_pal_count", cut(full, 400));
    s.emplace_back("truncated_in_palette", cut(full, 700));
    s.emplace_back("truncated_in_count", cut(full, 404 + 525 + 1));
    s.emplace_back("truncated_in_head", cut(full, 404 + 525 + 4 + 32 + 10));
    s.emplace_back("truncated_in_rle_data", cut(full, 404 + 525 + 4 + 32 + 32 + 5));
    s.emplace_back("truncated_in_bitmap", cut(full, full.size() - 20));
    s.emplace_back("truncated_last_byte", cut(full, full.size() - 1));
    return s;
}

std::vector<std::pair<std::string, Bytes>> optionSeeds(const Bytes& base) {
    std::vector<std::pair<std::string, Bytes>> s;
    auto add = [&](const std::string& name, const std::vector<std::string>& options,
                   Fault fault = kNoFault, uint16_t param = 0, int path = 0) {
        s.emplace_back(name, withOptions(base, options, fault, param, path));
    };
    add("opt_none", {});
    add("path_no_extension", {}, kNoFault, 0, 1);
    add("path_in_directory", {}, kNoFault, 0, 2);
    add("path_two_extensions", {}, kNoFault, 0, 3);

    // Every letter.
    add("opt_b", {"-b:bmp"});
    add("opt_c", {"-c:FF00FF"});
    for (char f : std::string("01234567x")) {
        add(std::string("opt_f") + f, {std::string("-f:") + f});
    }
    add("opt_h", {"-h:7F7F7F"});
    add("opt_i_00", {"-i:00"});
    add("opt_i_7f", {"-i:7F"});
    add("opt_i_negative", {"-i:-1"});
    add("opt_i_not_hex", {"-i:zz"});
    add("opt_m", {"-m:_MASK"});
    add("opt_o", {"-o:out"});
    add("opt_o_missing_parent", {"-o:missing/dir"});
    add("opt_r", {"-r:RLE2"});
    add("opt_t", {"-t:1A2B3C"});

    // Short, odd and unknown options, other separators.
    add("opt_unknown_letter", {"-x:unknown"});
    add("opt_too_short", {"-o", "-o:", "abc", ""});
    add("opt_separators", {"-o=dir", "-b_ext", "-r.x"});
    add("opt_odd_colours", {"-c:  +F-1", "-t:123456789ABC", "-h:G"});
    add("opt_many", {"-f:4", "-o:out", "-i:00", "-t:1A2B3C", "-m:.M", "-r:bmp", "-f:6"});
    // The options name the archive (a.b/in.tar.arc) itself as an output.
    s.emplace_back("opt_output_over_archive",
                   withOptions(build(archive({bitmap("in.IMG", 2, 2)})), {"-o:a.b", "-b:tar.arc"},
                               kNoFault, 0, 3));

    // Faults: the disk fills up at chosen points, a create or a close fails.
    for (uint16_t left : {0, 1, 54, 1077, 1078, 1100, 2200, 3300}) {
        add("fault_disk_full_" + std::to_string(left), {}, kDiskFull, left);
    }
    add("fault_disk_full_large", {"-f:2"}, kDiskFull, 0x4000 | 0x100);
    for (uint16_t k : {0, 1, 2}) {
        add("fault_create_" + std::to_string(k + 1), {}, kCreateFails, k);
        add("fault_close_" + std::to_string(k + 1), {}, kCloseFails, k);
    }
    add("fault_create_with_options", {"-o:out", "-f:6"}, kCreateFails, 1);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    try {
        Corpus archives(dir / "archive");
        Corpus options(dir / "options");
        for (const auto& [name, bytes] : archiveSeeds()) {
            archives.add(name + ".arc", bytes);
            // The same archive without options: a control byte of 0, and
            // 0x80 for four threads.
            options.add(name + ".arc.opt", withOptions(bytes, {}));
            Bytes threaded = withOptions(bytes, {});
            threaded.back() |= 0x80;
            options.add(name + ".arc.threads.opt", threaded);
        }
        for (const auto& [name, bytes] : optionSeeds(build(bothKinds()))) {
            options.add(name + ".opt", bytes);
        }
        std::printf("make_seeds: %d archive seeds, %d options seeds in %s\n", archives.count(),
                    options.count(), dir.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
