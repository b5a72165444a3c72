#include "arc_cli.hpp"

#include "inspect.hpp"
#include "pack_command.hpp"
#include "palettes.hpp"
#include "png.hpp"
#include "select.hpp"
#include "sheet.hpp"
#include "sheet_layout.hpp"
#include "unpack.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#ifndef SPRITE2BMP_VERSION
#define SPRITE2BMP_VERSION "unknown"
#endif

namespace s2b {

namespace {

constexpr const char* kUsageHint = "Try 'spritearc --help' for more information.";

// --select, --kind and --index of list, unpack and sheet.
void addSelection(CLI::App* command, SelectionArgs& args) {
    command
        ->add_option("--select", args.select,
                     "Only entries whose name matches this glob (* ? [...], any letter "
                     "case); repeatable")
        ->allow_extra_args(false);
    command->add_option("--kind", args.kind, "Only entries of this kind")
        ->check(CLI::IsMember({"rle", "bitmap"}));
    command
        ->add_option("--index", args.index,
                     "Only entries of these indices: 3, 3-7 or 10- (to the end); repeatable")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& text) {
                return parseIndexRange(text) ? std::string()
                                             : "not an index range (3, 3-7 or 10-): " + text;
            },
            "RANGE"));
}

} // namespace

int spritearcMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  FileSystem& fs, bool errTerminal) {
    CLI::App app{"Show what a sprite archive holds, check whether sprite2bmp can convert it, "
                 "unpack it into PNG files, and pack edited images back into one.",
                 "spritearc"};
    app.set_version_flag("--version", std::string("spritearc ") + SPRITE2BMP_VERSION);
    app.require_subcommand(1);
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
    check->add_option("ARCHIVE", checkPaths, "The archives")->required();

    UnpackOptions unpackOptions;
    unpackOptions.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool quiet = false;
    CLI::App* unpack = app.add_subcommand(
        "unpack", "Write every entry as PNG files (picture, mask) with a manifest");
    unpack->add_option("-o,--output", unpackOptions.outputDir,
                       "Output directory (default: the archive path without its extension)");
    unpack->add_flag("--rgba", unpackOptions.rgba, "Also write NAME.rgba.png for each RLE entry");
    unpack->add_option("-j,--jobs", unpackOptions.jobs, "Encoding threads (default: the cores)")
        ->check(CLI::Range(1, 1024));
    unpack->add_option("--level", unpackOptions.level, "Deflate level, 0-9 (default 6)")
        ->check(CLI::Range(kMinDeflateLevel, kMaxDeflateLevel));
    unpack->add_flag("-q,--quiet", quiet, "No progress line");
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
    sheet->add_option("-o,--output", sheetOptions.output,
                      "The page to write, SHEET.png (default: the archive path without its "
                      "extension, .png)");
    addSelection(sheet, sheetSelection);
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
    std::string packOutput;
    std::string packBase;
    CLI::App* pack = app.add_subcommand(
        "pack", "Pack a directory that unpack made, edited or not, into an archive");
    pack->add_option("-o,--output", packOutput, "The archive to write (default: DIR.arc)");
    pack->add_option("--base", packBase,
                     "The archive DIR was unpacked from: unchanged entries keep its bytes");
    pack->add_flag("--rgba", packOptions.rgba,
                   "Read the NAME.rgba.png files instead of pictures and masks");
    pack->add_flag("--force", packOptions.force, "Replace the archive if it exists");
    pack->add_option("DIR", packOptions.dir, "The directory with manifest.json")->required();

    PalettesOptions palettesOptions;
    std::vector<std::string> paletteFormats;
    CLI::App* palettes = app.add_subcommand(
        "palettes",
        "Write every palette as files that pixel editors load (GIMP, JASC, Adobe, PNG)");
    palettes->add_option("-o,--output", palettesOptions.outputDir,
                         "Output directory (default: the archive path without its extension)");
    palettes->add_option("--format", paletteFormats, "The formats: gpl,pal,act,png (default: all)")
        ->delimiter(',')
        ->check(CLI::IsMember({"gpl", "pal", "act", "png"}));
    palettes->add_option("ARCHIVE", palettesOptions.archive, "The archive")->required();

    std::string topic;
    CLI::App* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("COMMAND", topic, "list, check, unpack, pack, palettes or sheet")
        ->check(CLI::IsMember({"list", "check", "unpack", "pack", "palettes", "sheet"}));

    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // After a command: that command's help.
        out << app.help();
        return kStatusOk;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return kStatusOk;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return kStatusOk;
    } catch (const CLI::ParseError& e) {
        err << "spritearc: " << e.what() << "\n" << kUsageHint << "\n";
        return kStatusNothingDone;
    }

    int status = kStatusOk;
    if (list->parsed()) {
        status = listArchives(listPaths, json, selectionOf(listSelection), out, err, fs);
    } else if (check->parsed()) {
        status = checkArchives(checkPaths, out, fs);
    } else if (unpack->parsed()) {
        unpackOptions.progress = errTerminal && !quiet;
        unpackOptions.selection = selectionOf(unpackSelection);
        status = unpackArchives(unpackOptions, unpackPaths, err, fs);
    } else if (pack->parsed()) {
        if (pack->count("--output") > 0) {
            packOptions.output = packOutput;
        }
        if (pack->count("--base") > 0) {
            packOptions.base = packBase;
        }
        status = packDirectory(packOptions, err, fs);
    } else if (sheet->parsed()) {
        sheetOptions.selection = selectionOf(sheetSelection);
        sheetOptions.frameArray = jsonStyle == "array";
        status = sheetArchive(sheetOptions, err, fs);
    } else if (palettes->parsed()) {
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
        if (topic == "list") {
            out << list->help("spritearc");
        } else if (topic == "check") {
            out << check->help("spritearc");
        } else if (topic == "unpack") {
            out << unpack->help("spritearc");
        } else if (topic == "pack") {
            out << pack->help("spritearc");
        } else if (topic == "sheet") {
            out << sheet->help("spritearc");
        } else if (topic == "palettes") {
            out << palettes->help("spritearc");
        } else {
            out << app.help();
        }
    }
    out.flush();
    if (!out) {
        err << "spritearc: the output could not be written\n";
        return kStatusNotWritten;
    }
    return status;
}

} // namespace s2b
