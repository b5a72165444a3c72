// `spritearc pack`: a directory that unpack made, edited or not, back into
// an archive.
#include "command.hpp"
#include "pack_command.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace s2b {

namespace {

// "0,240-255": the indices --reserve names.
std::array<bool, 256> reservedIndices(const std::string& list) {
    // Cuts the list at its commas and marks the indices of each piece. For "0,240-255", of 9
    // characters, the first piece ends at 1 and is "0"; the second starts at 2, ends at the
    // clamped size 9 and is "240-255"; then at is 10 and the loop ends.
    std::array<bool, 256> reserved{};
    size_t at = 0;
    // The test is <= and not <, so an empty piece after a last comma, or an empty list, still
    // reaches parseIndexRange instead of being passed over in silence.
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::optional<IndexRange> r = parseIndexRange(list.substr(at, end - at));
        if (!r || r->first > 255 || (r->last && *r->last > 255)) {
            throw CLI::ValidationError("--reserve", "invalid value '" + list +
                                                        "' (indices 0-255 and ranges, as "
                                                        "0,240-255)");
        }
        // A range without a last index runs on to 255. The counter is an int because a uint8_t
        // would wrap from 255 to 0 and the loop would not end.
        for (int i = r->first; i <= r->last.value_or(255); ++i) {
            reserved[static_cast<size_t>(i)] = true;
        }
        at = end + 1;
    }
    return reserved;
}

// "64,192": the alphas from which a pixel is half-transparent and opaque.
AlphaCut alphaCutOf(const std::string& text) {
    unsigned low = 0;
    unsigned high = 0;
    char extra = 0;
    // Exactly two conversions must succeed: "64" gives one, and "64,192x" gives three because %c
    // takes the stray character. The bounds tested here also make the casts to uint8_t below
    // lossless.
    if (std::sscanf(text.c_str(), "%u,%u%c", &low, &high, &extra) != 2 || low < 1 || low > high ||
        high > 255) {
        throw CLI::ValidationError("--alpha-cut", "invalid value '" + text +
                                                      "' (LOW,HIGH with 1 <= LOW <= HIGH <= "
                                                      "255, as 64,192)");
    }
    return AlphaCut{static_cast<uint8_t>(low), static_cast<uint8_t>(high)};
}

} // namespace

CommandRun definePack(CLI::App& command) {
    struct Args {
        PackOptions options;
        std::string output;
        std::string base;
        bool rgba = false;
        bool noRgba = false;
        bool quiet = false;
        bool fresh = false;
        std::string remap;
    };
    auto a = std::make_shared<Args>();
    command.add_option("-o,--output", a->output, "The archive to write (default: DIR.arc)")
        ->type_name("ARCHIVE");
    command
        .add_option("--base", a->base,
                    "The archive DIR was unpacked from: unchanged entries keep its bytes")
        ->type_name("ARCHIVE");
    CLI::Option* rgbaFlag = command.add_flag(
        "--rgba", a->rgba, "Read the NAME.rgba.png files instead of pictures and masks");
    command
        .add_flag("--no-rgba", a->noRgba,
                  "Read pictures and masks only, leaving any NAME.rgba.png aside")
        ->excludes(rgbaFlag);
    command.add_flag("--force", a->options.force, "Replace the archive if it exists");
    command.add_flag("-q,--quiet", a->quiet, "No progress line, no line for each entry remapped");
    CLI::Option* remap =
        command
            .add_option("--remap", a->remap,
                        "Map colours the palette lacks onto it: nearest or dither (default: "
                        "refuse them)")
            ->check(choiceOf({"nearest", "dither"}));
    command
        .add_option(
            "--reserve",
            [a](const CLI::results_t& v) {
                // Runs while CLI11 parses, so the ValidationError thrown for a bad list comes out
                // as a parse error that names the option.
                a->options.remap.reserved = reservedIndices(v.back());
                return true;
            },
            "Indices the remap never chooses, such as 0,240-255 (exact pixels keep theirs)")
        ->type_name("LIST")
        ->needs(remap);
    command
        .add_option(
            "--alpha-cut",
            [a](const CLI::results_t& v) {
                a->options.remap.alphaCut = alphaCutOf(v.back());
                return true;
            },
            "Alpha from which a pixel is half-transparent, and opaque (default 64,192)")
        ->type_name("LOW,HIGH")
        ->needs(remap);
    command
        .add_option(
            "--background",
            [a](const CLI::results_t& v) {
                a->options.remap.background = colourOption(v.back(), "--background");
                return true;
            },
            "Lay bitmap entries' pictures over this colour where not opaque")
        ->type_name("#RRGGBB")
        ->needs(remap);
    a->options.jobs = availableCores();
    command.add_option("-j,--jobs", a->options.jobs, "Remapping threads (default: the cores)")
        ->check(numberIn(1, 1024));
    // Each --palette takes one file. Without allow_extra_args(false), the option, being
    // repeatable, would also take the words after it, and DIR in "--palette a.gpl DIR" would be
    // read as a second palette.
    CLI::Option* palette =
        command
            .add_option("--palette", a->options.newPalettes,
                        "With --new: a palette file (.gpl, .pal, .act or .png); repeatable")
            ->type_name("FILE")
            ->allow_extra_args(false);
    command
        .add_flag("--new", a->fresh,
                  "A new archive from DIR's PNG files (no manifest), remapped onto --palette")
        ->needs(palette);
    // The other half of --new's needs(palette): neither option is accepted without the other. It
    // has to come after --new is defined, since it looks that option up by name.
    palette->needs("--new");
    command.add_option("DIR", a->options.dir, "The directory with manifest.json")->required();
    // A plain pointer, which the callback uses after parsing to ask what was given; the command
    // must therefore outlive the callback.
    CLI::App* self = &command;
    return [a, self](const CommandIo& io) {
        PackOptions& o = a->options;
        // Copied over only when the option was given, so that otherwise packDirectory sees the
        // field as PackOptions initialises it.
        if (self->count("--output") > 0) {
            o.output = a->output;
        }
        if (self->count("--base") > 0) {
            o.base = a->base;
        }
        // The two flags exclude each other at parsing, so the order of these tests decides
        // nothing; with neither flag the choice is Both.
        o.rgba = a->rgba ? RgbaChoice::Rgba : a->noRgba ? RgbaChoice::Pictures : RgbaChoice::Both;
        o.progress = a->quiet ? Terminal::None : io.errTerminal;
        o.report = !a->quiet;
        if (!a->remap.empty()) {
            // The check on --remap has let through nothing but nearest and dither, so whatever is
            // not dither is nearest.
            o.remap.method = a->remap == "dither" ? RemapMethod::Dither : RemapMethod::Nearest;
        } else if (a->fresh) {
            // With --new alone, colours are mapped to the nearest; an explicit --remap dither was
            // handled above and wins. With neither option the method keeps its initial value.
            o.remap.method = RemapMethod::Nearest;
        }
        return packDirectory(o, io.err, io.fs);
    };
}

} // namespace s2b
