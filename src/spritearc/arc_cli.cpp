/*
 * Defines the command line, parses it and hands the chosen command to the function that carries it
 * out. spritearcMain() binds the options to locals or to fields of option structs, lets CLI11 fill
 * them, then completes the struct that the command takes. Help, version and usage errors leave the
 * parser as exceptions and end the run before a command starts. usageError() rewords CLI11's
 * messages, and finish() flushes the output last, so that a failed write replaces the status a
 * command returned.
 */
#include "arc_cli.hpp"

#include "inspect.hpp"
#include "pack_command.hpp"
#include "palettes.hpp"
#include "png.hpp"
#include "select.hpp"
#include "sheet.hpp"
#include "sheet_layout.hpp"
#include "text.hpp"
#include "unpack.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef SPRITE2BMP_VERSION
#define SPRITE2BMP_VERSION "unknown"
#endif
#ifndef SPRITE2BMP_YEAR
#define SPRITE2BMP_YEAR "2026"
#endif

namespace s2b {

namespace {

constexpr const char* kUsageHint = "Try 'spritearc --help' for more information.";

// The macros are joined to their neighbours as adjacent string literals, so a build that defines
// them must define them as quoted strings.
constexpr const char* kVersionText =
    "spritearc " SPRITE2BMP_VERSION "\n"
    "Copyright (C) " SPRITE2BMP_YEAR " the sprite2bmp authors\n"
    "License MIT: you may use, copy, change and pass on this program under its terms.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

// The subcommand of that name, or nullptr.
const CLI::App* commandNamed(const CLI::App& app, const std::string& name) {
    // With a filter, CLI11 searches the defined subcommands, not just the parsed ones; help needs
    // this, since the command it describes was not itself run.
    const std::vector<const CLI::App*> found =
        app.get_subcommands([&name](const CLI::App* c) { return c->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

// CLI11's message with each part in lower case: "--jobs: value 0 ...".
std::string lowerCased(std::string text) {
    size_t at = 0;
    while (at < text.size()) {
        // Lowers the first character, then the one after each ": ". The cast matters because
        // std::tolower is undefined for negative values, which a plain char can hold. If the text
        // ends in ": ", at equals its size and the loop stops.
        text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        const size_t colon = text.find(": ", at);
        if (colon == std::string::npos) {
            break;
        }
        at = colon + 2;
    }
    return text;
}

// A usage error said as GNU tools say it, from what CLI11 found wrong.
std::string usageError(const CLI::ParseError& e, const CLI::App& app) {
    const std::string what = e.what();
    // Without a filter, get_subcommands() lists the commands that were parsed, so this is false
    // while no command has been recognised.
    const bool inCommand = !app.get_subcommands().empty();
    // Before a command is recognised, the leftover arguments say more than the type of the error,
    // so they are looked at whatever was thrown. Within a command they matter for ExtrasError
    // alone.
    if (!inCommand || dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const std::vector<std::string> extra = app.remaining(true);
        if (extra.empty()) {
            return "missing command";
        }
        if (extra.front().rfind('-', 0) == 0) {
            return "unrecognized option '" + extra.front() + "'";
        }
        return (inCommand ? "extra operand '" : "unknown command '") + extra.front() + "'";
    }
    // CLI11 says "ARCHIVE is required"; cutting this ending off leaves the name, which gives
    // "missing ARCHIVE operand". A RequiredError worded otherwise falls through to the general
    // case.
    const std::string required = " is required";
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what.size() > required.size() &&
        what.compare(what.size() - required.size(), required.size(), required) == 0) {
        return "missing " + what.substr(0, what.size() - required.size()) + " operand";
    }
    // The text before the first ": " is the option's name, so it can be quoted without the count
    // and type that follow it.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        what.find(": ") != std::string::npos) {
        return "option '" + what.substr(0, what.find(": ")) + "' requires an argument";
    }
    return lowerCased(what);
}

// Output that could not be written fails the run, whatever it did.
int finish(int status, std::ostream& out, std::ostream& err) {
    // Cleared so that a stream that had failed earlier, which flush() does not write to again, is
    // not blamed on an unrelated old error. With errno still 0 the message ends after "write
    // error".
    errno = 0;
    out.flush();
    if (!out) {
        const int reason = errno;
        err << "spritearc: write error" << (reason != 0 ? ": " : "")
            << (reason != 0 ? std::strerror(reason) : "") << "\n";
        return kStatusNotWritten;
    }
    return status;
}

// --select, --kind and --index of list, unpack and sheet.
void addSelection(CLI::App* command, SelectionArgs& args) {
    // An option bound to a vector would otherwise go on taking the arguments after its value. One
    // value per use leaves a following archive path to the positional, and repeated uses still add
    // up.
    command
        ->add_option("--select", args.select,
                     "Only entries whose name matches this glob (* ? [...], any letter "
                     "case); repeatable")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    command->add_option("--kind", args.kind, "Only entries of this kind")
        ->check(CLI::IsMember({"rle", "bitmap"}));
    command
        ->add_option("--index", args.index,
                     "Only entries of these indices: 3, 3-7 or 10- (to the end); repeatable")
        ->type_name("RANGE")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty string as acceptance and anything else as the error
                // message. The parsed range is dropped here; the text itself stays in args.index.
                return parseIndexRange(text) ? std::string()
                                             : "not an index range (3, 3-7 or 10-): " + text;
            },
            ""));
}

} // namespace

// CLI11 holds references to the locals bound below, so they must outlive app.parse(). Each keeps
// its initial value, which serves as the default, unless the arguments set it.
int spritearcMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  FileSystem& fs, Terminal errTerminal) {
    CLI::App app{"Show what a sprite archive holds, check whether sprite2bmp can convert it, "
                 "unpack it into PNG files, and pack edited images back into one.",
                 "spritearc"};
    app.set_version_flag("--version", kVersionText);
    app.require_subcommand(1);
    // On Windows too, /path is a path and /help no option; the commands,
    // made after this, take it over.
    app.allow_windows_style_options(false);
    // An option that a command does not know is left over instead of being tried on the main
    // program, and usageError() can then report it as unrecognized.
    app.fallthrough(false);

    bool json = false;
    std::vector<std::string> listPaths;
    SelectionArgs listSelection;
    CLI::App* list = app.add_subcommand("list", "List the entries of archives");
    list->add_flag("--json", json, "Write one JSON document instead of columns");
    addSelection(list, listSelection);
    list->add_option("ARCHIVE", listPaths, "The archives")->required();

    std::vector<std::string> checkPaths;
    CLI::App* check =
        app.add_subcommand("check", "Check archives: whether each is sound, or where it breaks");
    bool checkJson = false;
    check->add_flag("--json", checkJson, "Write one JSON document instead of lines");
    check->add_option("ARCHIVE", checkPaths, "The archives")->required();

    UnpackOptions unpackOptions;
    // hardware_concurrency() may return 0 when the number is not known; the maximum turns that
    // into one job. The range check below applies to a value given on the command line, not to
    // this default.
    unpackOptions.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool quiet = false;
    CLI::App* unpack = app.add_subcommand(
        "unpack", "Write every entry as PNG files (picture, mask) with a manifest");
    unpack
        ->add_option("-o,--output", unpackOptions.outputDir,
                     "Output directory (default: the archive path without its extension)")
        ->type_name("DIR");
    unpack->add_flag("--rgba", unpackOptions.rgba, "Also write NAME.rgba.png for each RLE entry");
    unpack->add_option("-j,--jobs", unpackOptions.jobs, "Encoding threads (default: the cores)")
        ->check(CLI::Range(1, 1024));
    unpack->add_option("--level", unpackOptions.level, "Deflate level, 0-9 (default 6)")
        ->check(CLI::Range(kMinDeflateLevel, kMaxDeflateLevel));
    unpack->add_flag("-q,--quiet", quiet, "No progress line");
    unpack->add_flag("--force", unpackOptions.force,
                     "Unpack into a directory that holds an earlier unpack's manifest");
    unpack->add_flag("--palettes", unpackOptions.palettes,
                     "Also write each palette as PAL000.gpl, .pal, .act and .png");
    SelectionArgs unpackSelection;
    addSelection(unpack, unpackSelection);
    std::vector<std::string> unpackPaths;
    unpack->add_option("ARCHIVE", unpackPaths, "The archives")->required();

    SheetOptions sheetOptions;
    SelectionArgs sheetSelection;
    std::string jsonStyle = "hash";
    CLI::App* sheet = app.add_subcommand(
        "sheet", "Pack the entries' RGBA images onto PNG pages, each with a JSON map");
    sheet
        ->add_option("-o,--output", sheetOptions.output,
                     "The page to write, SHEET.png (default: the archive path without its "
                     "extension, .png)")
        ->type_name("FILE");
    addSelection(sheet, sheetSelection);
    // CLI::Range takes one type for both bounds, so the lower one is spelled as uint32_t to match
    // the limit.
    sheet->add_option("--max-size", sheetOptions.maxSize, "A page's largest side (default 4096)")
        ->check(CLI::Range(uint32_t{1}, kMaxSheetSide));
    sheet
        ->add_option("--padding", sheetOptions.padding,
                     "Transparent pixels between two images (default 1)")
        ->check(CLI::Range(uint32_t{0}, kMaxSheetPadding));
    sheet->add_option("--json-style", jsonStyle, "Frames by name (hash) or as an array")
        ->check(CLI::IsMember({"hash", "array"}));
    sheet->add_option("ARCHIVE", sheetOptions.archive, "The archive")->required();

    PackOptions packOptions;
    // Held apart from packOptions, whose output and base are assigned after parsing, and then only
    // if the option was given.
    std::string packOutput;
    std::string packBase;
    CLI::App* pack = app.add_subcommand(
        "pack", "Pack a directory that unpack made, edited or not, into an archive");
    pack->add_option("-o,--output", packOutput, "The archive to write (default: DIR.arc)")
        ->type_name("ARCHIVE");
    pack->add_option("--base", packBase,
                     "The archive DIR was unpacked from: unchanged entries keep its bytes")
        ->type_name("ARCHIVE");
    bool packRgba = false;
    bool packNoRgba = false;
    bool packQuiet = false;
    CLI::Option* rgbaFlag = pack->add_flag(
        "--rgba", packRgba, "Read the NAME.rgba.png files instead of pictures and masks");
    // Giving both flags is a usage error, so the choice made after parsing never has to rank one
    // above the other.
    pack->add_flag("--no-rgba", packNoRgba,
                   "Read pictures and masks only, leaving any NAME.rgba.png aside")
        ->excludes(rgbaFlag);
    pack->add_flag("--force", packOptions.force, "Replace the archive if it exists");
    pack->add_flag("-q,--quiet", packQuiet, "No progress line");
    pack->add_option("DIR", packOptions.dir, "The directory with manifest.json")->required();

    PalettesOptions palettesOptions;
    std::vector<std::string> paletteFormats;
    CLI::App* palettes = app.add_subcommand(
        "palettes",
        "Write every palette as files that pixel editors load (GIMP, JASC, Adobe, PNG)");
    palettes
        ->add_option("-o,--output", palettesOptions.outputDir,
                     "Output directory (default: the archive path without its extension)")
        ->type_name("DIR");
    // The delimiter splits "gpl,act" into two values before the check, so each name is tested by
    // itself.
    palettes->add_option("--format", paletteFormats, "The formats: gpl,pal,act,png (default: all)")
        ->delimiter(',')
        ->check(CLI::IsMember({"gpl", "pal", "act", "png"}));
    palettes->add_option("ARCHIVE", palettesOptions.archive, "The archive")->required();

    std::string topic;
    CLI::App* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("COMMAND", topic, "The command whose help to show");

    // The pointers refer to the strings in args, which must stay unchanged until parsing is over.
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    // CLI11 derives its help and version signals from ParseError, so their handlers must stand
    // before the general one; behind it, --help would end as a usage error.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // After a command: that command's help.
        out << app.help();
        return finish(kStatusOk, out, err);
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return finish(kStatusOk, out, err);
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return finish(kStatusOk, out, err);
    } catch (const CLI::ParseError& e) {
        // The message can quote raw arguments, so it goes through printableText() before it
        // reaches err.
        err << "spritearc: " << printableText(usageError(e, app)) << "\n" << kUsageHint << "\n";
        return kStatusNothingDone;
    }

    // Where no shell expands an archive's wildcards (Windows), they are
    // expanded here; an option's pattern (--select) is never.
    for (std::vector<std::string>* paths : {&listPaths, &checkPaths, &unpackPaths}) {
        // A pattern may yield several files, so this is done for the commands that take several
        // archives; sheet, pack and palettes take one path each and are left out. The lists of
        // commands that were not chosen are empty here.
        std::vector<std::string> expanded;
        for (const std::string& p : *paths) {
            const std::vector<std::string> files = fs.expandWildcards(p);
            expanded.insert(expanded.end(), files.begin(), files.end());
        }
        *paths = std::move(expanded);
    }

    int status = kStatusOk;
    // require_subcommand(1) lets exactly one command through, so one branch of this chain runs and
    // the order of the tests does not matter.
    if (list->parsed()) {
        status = listArchives(listPaths, json, selectionOf(listSelection), out, err, fs);
    } else if (check->parsed()) {
        // What check finds is its output, so broken archives are reported on out too; no error
        // stream is passed.
        status = checkArchives(checkPaths, checkJson, out, fs);
    } else if (unpack->parsed()) {
        unpackOptions.progress = quiet ? Terminal::None : errTerminal;
        unpackOptions.selection = selectionOf(unpackSelection);
        status = unpackArchives(unpackOptions, unpackPaths, err, fs);
    } else if (pack->parsed()) {
        // count() tells an option given with an empty value from one not given; without it, an
        // empty string would replace the default of packOptions.
        if (pack->count("--output") > 0) {
            packOptions.output = packOutput;
        }
        if (pack->count("--base") > 0) {
            packOptions.base = packBase;
        }
        // At most one of the two flags is set here; with neither, the choice is Both.
        packOptions.rgba = packRgba     ? RgbaChoice::Rgba
                           : packNoRgba ? RgbaChoice::Pictures
                                        : RgbaChoice::Both;
        packOptions.progress = packQuiet ? Terminal::None : errTerminal;
        status = packDirectory(packOptions, err, fs);
    } else if (sheet->parsed()) {
        sheetOptions.selection = selectionOf(sheetSelection);
        sheetOptions.frameArray = jsonStyle == "array";
        status = sheetArchive(sheetOptions, err, fs);
    } else if (palettes->parsed()) {
        // Without --format the preset formats stay. Otherwise the list is rebuilt in the order of
        // kPaletteFormats, which also drops repeats: "png,gpl,png" gives each of the two once.
        if (!paletteFormats.empty()) {
            palettesOptions.formats.clear();
            for (const PaletteFormat f : kPaletteFormats) {
                if (std::count(paletteFormats.begin(), paletteFormats.end(), paletteFormatName(f)) >
                    0) {
                    palettesOptions.formats.push_back(f);
                }
            }
        }
        status = writeArchivePalettes(palettesOptions, err, fs);
    } else if (help->parsed()) {
        const CLI::App* command = commandNamed(app, topic);
        // An empty topic matches no command but is no error: it leads to the general help below.
        if (!topic.empty() && command == nullptr) {
            err << "spritearc: unknown command '" << printableText(topic) << "'\n"
                << kUsageHint << "\n";
            return kStatusNothingDone;
        }
        // Without a command, the general help (app.help() would give help's).
        out << (command != nullptr ? command->help("spritearc")
                                   : app.get_formatter()->make_help(&app, "spritearc",
                                                                    CLI::AppFormatMode::Normal));
    }
    return finish(status, out, err);
}

} // namespace s2b
