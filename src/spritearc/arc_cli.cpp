#include "arc_cli.hpp"

#include "inspect.hpp"
#include "pack_command.hpp"
#include "palettes.hpp"
#include "png.hpp"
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

} // namespace

int spritearcMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  FileSystem& fs, Terminal errTerminal) {
    CLI::App app{"Show what a sprite archive holds, check whether sprite2bmp can convert it, "
                 "unpack it into PNG files, and pack edited images back into one.",
                 "spritearc"};
    app.set_version_flag("--version", std::string("spritearc ") + SPRITE2BMP_VERSION);
    app.require_subcommand(1);
    // On Windows too, /path is a path and /help no option; the commands,
    // made after this, take it over.
    app.allow_windows_style_options(false);
    app.fallthrough(false);

    bool json = false;
    std::string listPath;
    CLI::App* list = app.add_subcommand("list", "List the entries of an archive");
    list->add_flag("--json", json, "Write one JSON document instead of columns");
    list->add_option("ARCHIVE", listPath, "The archive")->required();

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
    unpack->add_option("ARCHIVE", unpackOptions.archive, "The archive")->required();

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
    help->add_option("COMMAND", topic, "list, check, unpack, pack or palettes")
        ->check(CLI::IsMember({"list", "check", "unpack", "pack", "palettes"}));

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
        status = listArchive(listPath, json, out, err, fs);
    } else if (check->parsed()) {
        status = checkArchives(checkPaths, out, fs);
    } else if (unpack->parsed()) {
        unpackOptions.progress = quiet ? Terminal::None : errTerminal;
        status = unpackArchive(unpackOptions, err, fs);
    } else if (pack->parsed()) {
        if (pack->count("--output") > 0) {
            packOptions.output = packOutput;
        }
        if (pack->count("--base") > 0) {
            packOptions.base = packBase;
        }
        status = packDirectory(packOptions, err, fs);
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
