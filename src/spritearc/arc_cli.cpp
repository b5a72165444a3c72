#include "arc_cli.hpp"

#include "commands/command.hpp"
#include "select.hpp"
#include "status.hpp"
#include "text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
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

constexpr const char* kVersionText =
    "spritearc " SPRITE2BMP_VERSION "\n"
    "Copyright (C) " SPRITE2BMP_YEAR " the sprite2bmp authors\n"
    "License MIT: you may use, copy, change and pass on this program under its terms.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

// The subcommand of that name, or nullptr.
const CLI::App* commandNamed(const CLI::App& app, const std::string& name) {
    const std::vector<const CLI::App*> found =
        app.get_subcommands([&name](const CLI::App* c) { return c->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

// CLI11's message with each part in lower case: "--jobs: value 0 ...".
std::string lowerCased(std::string text) {
    size_t at = 0;
    while (at < text.size()) {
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
    const bool inCommand = !app.get_subcommands().empty();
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
    const std::string required = " is required";
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what.size() > required.size() &&
        what.compare(what.size() - required.size(), required.size(), required) == 0) {
        return "missing " + what.substr(0, what.size() - required.size()) + " operand";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        what.find(": ") != std::string::npos) {
        return "option '" + what.substr(0, what.find(": ")) + "' requires an argument";
    }
    return lowerCased(what);
}

// Output that could not be written fails the run, whatever it did.
Status finish(Status status, std::ostream& out, std::ostream& err) {
    errno = 0;
    out.flush();
    if (!out) {
        const int reason = errno;
        err << "spritearc: write error" << (reason != 0 ? ": " : "")
            << (reason != 0 ? std::strerror(reason) : "") << "\n";
        return Status::NotWritten;
    }
    return status;
}

// The commands, in the order the help lists them.
const Command kCommands[] = {
    {"list", "List the entries of archives", defineList},
    {"check", "Check archives: whether each is sound, or where it breaks", defineCheck},
    {"unpack", "Write every entry as PNG files (picture, mask) with a manifest", defineUnpack},
    {"sheet", "Pack the entries' RGBA images onto PNG pages, each with a JSON map", defineSheet},
    {"pack", "Pack a directory that unpack made, edited or not, into an archive", definePack},
    {"palettes", "Write every palette as files that pixel editors load (GIMP, JASC, Adobe, PNG)",
     definePalettes},
};

} // namespace

void addSelection(CLI::App& command, SelectionArgs& args) {
    command
        .add_option("--select", args.select,
                    "Only entries whose name matches this glob (* ? [...], any letter "
                    "case); repeatable")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    command.add_option("--kind", args.kind, "Only entries of this kind")
        ->check(CLI::IsMember({"rle", "bitmap"}));
    command
        .add_option("--index", args.index,
                    "Only entries of these indices: 3, 3-7 or 10- (to the end); repeatable")
        ->type_name("RANGE")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& text) {
                return parseIndexRange(text) ? std::string()
                                             : "not an index range (3, 3-7 or 10-): " + text;
            },
            ""));
}

std::vector<std::string> expandArchives(const std::vector<std::string>& paths, FileSystem& fs) {
    std::vector<std::string> expanded;
    for (const std::string& p : paths) {
        const std::vector<std::string> files = fs.expandWildcards(p);
        expanded.insert(expanded.end(), files.begin(), files.end());
    }
    return expanded;
}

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
    app.fallthrough(false);

    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    for (const Command& c : kCommands) {
        CLI::App* command = app.add_subcommand(c.name, c.summary);
        commands.emplace_back(command, c.define(*command));
    }

    std::string topic;
    CLI::App* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("COMMAND", topic, "The command whose help to show");

    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // After a command: that command's help.
        out << app.help();
        return exitStatus(finish(Status::Complete, out, err));
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return exitStatus(finish(Status::Complete, out, err));
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return exitStatus(finish(Status::Complete, out, err));
    } catch (const CLI::ParseError& e) {
        err << "spritearc: " << printableText(usageError(e, app)) << "\n" << kUsageHint << "\n";
        return exitStatus(Status::NothingDone);
    }

    const CommandIo io{out, err, fs, errTerminal};
    for (const auto& [command, run] : commands) {
        if (command->parsed()) {
            return exitStatus(finish(run(io), out, err));
        }
    }
    const CLI::App* command = commandNamed(app, topic);
    if (!topic.empty() && command == nullptr) {
        err << "spritearc: unknown command '" << printableText(topic) << "'\n"
            << kUsageHint << "\n";
        return exitStatus(Status::NothingDone);
    }
    // Without a command, the general help (app.help() would give help's).
    out << (command != nullptr
                ? command->help("spritearc")
                : app.get_formatter()->make_help(&app, "spritearc", CLI::AppFormatMode::Normal));
    return exitStatus(finish(Status::Complete, out, err));
}

} // namespace s2b
