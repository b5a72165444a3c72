/*
 * Turns an argument vector into one command run and its exit status. spritearcMain lets each row
 * of the command table add its options to a CLI11 subcommand and keeps the function it returns,
 * then writes out abbreviated options, parses, and calls the function of the command that was
 * parsed. Options are bound by reference and filled during the parse, so a run may start only
 * after it. Usage errors go to err and end in NothingDone, while output from a command, help or
 * version passes through finish, which has the last word on the status.
 */
#include "arc_cli.hpp"

#include "commands/command.hpp"
#include "png.hpp"
#include "select.hpp"
#include "status.hpp"
#include "text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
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

// Adjacent string literals join at compile time, so both macros have to be quoted strings; a bare
// 2026 would not compile here.
constexpr const char* kVersionText =
    "spritearc " SPRITE2BMP_VERSION "\n"
    "Copyright (C) " SPRITE2BMP_YEAR " the sprite2bmp authors\n"
    "License MIT: you may use, copy, change and pass on this program under its terms.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

// The subcommand of that name, or nullptr.
const CLI::App* commandNamed(const CLI::App& app, const std::string& name) {
    // With a filter, get_subcommands searches the defined subcommands, parsed or not, so this
    // works before the parse as well as after it.
    const std::vector<const CLI::App*> found =
        app.get_subcommands([&name](const CLI::App* c) { return c->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

// CLI11's message with its own first word in lower case ("--jobs: Value"
// gives "--jobs: value"); what the user typed, later on, is left as it is.
std::string lowerCased(std::string text) {
    // Only a text that begins with "--" has its option name skipped. In "--jobs: Value" the colon
    // is at 6, so position 8, the V, is lowered; any other text is lowered at position 0.
    const size_t colon = text.rfind("--", 0) == 0 ? text.find(": ") : std::string::npos;
    const size_t at = colon == std::string::npos ? 0 : colon + 2;
    if (at < text.size()) {
        // tolower is undefined for negative values, which a plain char above 127 may have, hence
        // the cast to unsigned char first.
        text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    }
    return text;
}

// The option a conversion error names ("Could not convert: --json = maybe").
std::string convertedOption(const std::string& what) {
    const std::string lead = "Could not convert: ";
    if (what.rfind(lead, 0) != 0) {
        return "";
    }
    // The lead is 19 characters long and " = " stands at 25 in the example, so 6 characters,
    // "--json", are taken. Without " = " the count is huge and substr stops at the end of the
    // text.
    return what.substr(lead.size(), what.find(" = ") - lead.size());
}

// A usage error said as GNU tools say it, from what CLI11 found wrong.
std::string usageError(const CLI::ParseError& e, const CLI::App& app) {
    const std::string what = e.what();
    // Called without a filter, get_subcommands gives the subcommands that the parse reached, so an
    // empty list means that no command was recognised.
    const bool inCommand = !app.get_subcommands().empty();
    // Before a command the kind of exception does not matter: the words left over decide the
    // message, and with none left the command itself is missing.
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
    // "ARCHIVE is required" becomes "missing ARCHIVE operand". The size test comes first so that
    // the subtraction cannot wrap and the name is not empty; a RequiredError worded otherwise goes
    // on to the general case below.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what.size() > required.size() &&
        what.compare(what.size() - required.size(), required.size(), required) == 0) {
        return "missing " + what.substr(0, what.size() - required.size()) + " operand";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        what.find(": ") != std::string::npos) {
        return "option '" + what.substr(0, what.find(": ")) + "' requires an argument";
    }
    // A value given to a flag (--json=maybe); an option's values are
    // checked by their validators (numberIn, choiceOf) before this.
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr &&
        !convertedOption(what).empty()) {
        return "option '" + convertedOption(what) + "' doesn't allow an argument";
    }
    return lowerCased(what);
}

// Output that could not be written fails the run, whatever it did.
Status finish(Status status, std::ostream& out, std::ostream& err) {
    // Cleared so that an older error is not reported as the reason. A stream that had failed
    // before this point is not flushed again, so errno can stay 0 and the message then ends
    // without a reason.
    errno = 0;
    out.flush();
    if (!out) {
        // Saved before anything is written to err, since that output may itself change errno.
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
    {"sheet", "Pack the entries' RGBA images onto PNG pages, with maps for engines and tools",
     defineSheet},
    {"pack", "Pack a directory that unpack made, edited or not, into an archive", definePack},
    {"palettes", "Write every palette as files that pixel editors load (GIMP, JASC, Adobe, PNG)",
     definePalettes},
    {"preview", "Write entries as an animated WebP, or one for each animation group",
     definePreview},
    {"gallery", "Write a page that shows the entries of archives in any browser", defineGallery},
    {"thumbnail", "Write a small PNG of an archive's first entries, for file managers",
     defineThumbnail},
};

// The long options that `app` takes ("--json"), its help among them.
std::vector<std::string> longOptions(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        for (const std::string& l : o->get_lnames()) {
            // CLI11 keeps long names without their dashes; they are put back so that the names
            // compare directly with typed arguments.
            names.push_back("--" + l);
        }
    }
    return names;
}

// A prefix of several long options: what to say of it.
struct AmbiguousOption {
    std::string text;
};

// An unambiguous prefix of a long option ("--jso", "--jso=1") as that
// option, as GNU getopt takes it. Throws AmbiguousOption for a prefix of
// several options.
std::string expandedOption(const std::string& arg, const std::vector<std::string>& options) {
    // Without a '=' find gives npos and the whole argument is the name.
    const std::string name = arg.substr(0, arg.find('='));
    // A full name wins before prefixes are tried; otherwise an option whose name begins another
    // option's name could not be given without being called ambiguous.
    if (std::find(options.begin(), options.end(), name) != options.end()) {
        return arg;
    }
    std::vector<std::string> found;
    for (const std::string& o : options) {
        if (o.compare(0, name.size(), name) == 0) {
            found.push_back(o);
        }
    }
    if (found.size() == 1) {
        // For "--jso=1" the name is 5 characters long, so "=1" is kept and the result is
        // "--json=1".
        return found.front() + arg.substr(name.size());
    }
    if (found.size() > 1) {
        std::string text = "option '" + name + "' is ambiguous; possibilities:";
        for (const std::string& o : found) {
            text += " '" + o + "'";
        }
        throw AmbiguousOption{text};
    }
    // A name that fits no option stays as typed, which leaves it to the parser to reject it in the
    // user's own spelling.
    return arg;
}

// The arguments with each long option's prefix written out, those before
// the command as the program's options, those after it as the command's.
// "--" ends the options.
std::vector<std::string> expandPrefixes(const std::vector<std::string>& args, const CLI::App& app) {
    std::vector<std::string> out;
    std::vector<std::string> options = longOptions(app);
    bool inCommand = false;
    bool ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The program name and whatever follows "--" are copied untouched, even where they look
        // like options.
        if (i == 0 || ended) {
            out.push_back(a);
        } else if (a == "--") {
            ended = true;
            out.push_back(a);
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            out.push_back(expandedOption(a, options));
        } else {
            // The first word that names a command switches the option list, once. In "help list"
            // the word "list" is therefore an operand, and the options stay those of help.
            if (!inCommand && !a.empty() && a[0] != '-') {
                if (const CLI::App* command = commandNamed(app, a)) {
                    options = longOptions(*command);
                    inCommand = true;
                }
            }
            out.push_back(a);
        }
    }
    return out;
}

} // namespace

CLI::Validator choiceOf(const std::vector<std::string>& words) {
    std::string listed;
    std::string set; // as the help shows it, and the bash completion reads it
    for (const std::string& w : words) {
        listed += (listed.empty() ? "" : ", ") + w;
        set += (set.empty() ? "{" : ",") + w;
    }
    set += "}";
    // Both captures are copies because the check runs during the parse, when the locals of this
    // function are gone.
    return CLI::Validator(
        [words, listed](std::string& text) {
            for (const std::string& w : words) {
                // Only the typed text is lowered, so a listed word with a capital letter could
                // never match.
                if (CLI::detail::to_lower(text) == w) {
                    // The text is the option's own value, passed by reference, so "RLE" is stored
                    // as "rle". An empty return string means that the value is valid.
                    text = w;
                    return std::string();
                }
            }
            return "invalid value '" + text + "' (one of " + listed + ")";
        },
        set);
}

Rgb8 colourOption(const std::string& text, const std::string& option) {
    const std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    unsigned r = 0;
    unsigned g = 0;
    unsigned b = 0;
    char extra = 0;
    // Three conversions mean that nothing followed the six characters. The digit test is still
    // needed, because %2x alone also takes blanks, signs and a "0x" prefix. "#FF8000" gives 255,
    // 128 and 0.
    if (hex.size() != 6 || std::sscanf(hex.c_str(), "%2x%2x%2x%c", &r, &g, &b, &extra) != 3 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw CLI::ValidationError(option, "invalid value '" + text + "' (a colour as #RRGGBB)");
    }
    return Rgb8{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

CLI::Validator numberIn(int64_t min, int64_t max) {
    return CLI::Validator(
        [min, max](std::string& text) {
            int64_t v = 0;
            // The cast also fails for a number that does not fit in 64 bits, which is then
            // reported as not a whole number.
            if (!CLI::detail::lexical_cast(text, v)) {
                return "invalid value '" + text + "' (not a whole number)";
            }
            if (v < min || v > max) {
                return "invalid value '" + text + "' (" + std::to_string(min) + " to " +
                       std::to_string(max) + ")";
            }
            return std::string();
        },
        "INT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

void addSelection(CLI::App& command, SelectionArgs& args) {
    // CLI11 lets a list option take several values in a row by default. With extra arguments off,
    // each --select takes one, and an archive path after it remains an operand.
    command
        .add_option("--select", args.select,
                    "Only entries whose name matches this glob (* ? [...], any letter "
                    "case); repeatable")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    command.add_option("--kind", args.kind, "Only entries of this kind")
        ->check(choiceOf({"rle", "bitmap"}));
    // One value for each --index, for the same reason as --select. The check only tests the range
    // and leaves the text as typed.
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

// Both options write to the caller's level, which must outlive the parse. With neither given it
// keeps the value the caller set; giving both is a usage error, so their order never matters.
void addCompression(CLI::App& command, int& level) {
    CLI::Option* byNumber = command.add_option("--level", level, "Deflate level, 0-9 (default 6)")
                                ->check(numberIn(kMinDeflateLevel, kMaxDeflateLevel));
    command
        .add_option_function<std::string>(
            "--compression",
            [&level](const std::string& how) {
                // The choiceOf check runs before this function and has already lowered the word,
                // so the last arm is reached by "default" alone.
                level = how == "fast"  ? kFastDeflateLevel
                        : how == "max" ? kStrongestDeflateLevel
                                       : kDefaultDeflateLevel;
            },
            "Deflate levels by name: fast 1, default 6, max libdeflate's strongest "
            "(the smallest files, the slowest)")
        ->check(choiceOf({"fast", "default", "max"}))
        ->excludes(byNumber);
}

std::vector<std::string> expandArchives(const std::vector<std::string>& paths, FileSystem& fs) {
    std::vector<std::string> expanded;
    for (const std::string& p : paths) {
        const std::vector<std::string> files = fs.expandWildcards(p);
        // Matches take the place of their pattern, so the order of the command line is kept, and
        // an archive named twice stays in the list twice.
        expanded.insert(expanded.end(), files.begin(), files.end());
    }
    return expanded;
}

int spritearcMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  FileSystem& fs, Terminal errTerminal) {
    CLI::App app{"Show what a sprite archive holds, check whether sprite2bmp can convert it, "
                 "unpack it into PNG files, pack edited images back into one, and make "
                 "sprite sheets, animated previews, gallery pages and thumbnails.",
                 "spritearc"};
    app.set_version_flag("--version", kVersionText);
    // Exactly one subcommand must be given, so once the parse succeeds, either a command of the
    // table or help was parsed.
    app.require_subcommand(1);
    // On Windows too, /path is a path and /help no option; the commands,
    // made after this, take it over.
    app.allow_windows_style_options(false);
    // Options after a command are looked up in that command alone, which is why expandPrefixes
    // changes its option list at the same word.
    app.fallthrough(false);

    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    for (const Command& c : kCommands) {
        CLI::App* command = app.add_subcommand(c.name, c.summary);
        commands.emplace_back(command, c.define(*command));
    }

    std::string topic;
    // Not added to the commands list, since it has no run of its own; it is handled after the loop
    // over them.
    CLI::App* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("COMMAND", topic, "The command whose help to show");

    std::vector<std::string> expanded;
    std::vector<const char*> argv;
    // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
    // its handler, or asking for help would be reported as a usage error.
    try {
        expanded = expandPrefixes(args, app);
        // argv points into these strings, so expanded must be complete before this loop and stay
        // unchanged until the parse is over.
        for (const std::string& a : expanded) {
            argv.push_back(a.c_str());
        }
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
    } catch (const AmbiguousOption& e) {
        err << "spritearc: " << printableText(e.text) << "\n" << kUsageHint << "\n";
        return exitStatus(Status::NothingDone);
    }

    const CommandIo io{out, err, fs, errTerminal};
    for (const auto& [command, run] : commands) {
        if (command->parsed()) {
            return exitStatus(finish(run(io), out, err));
        }
    }
    // "help sheet" finds that command, "help" alone leaves topic empty and gets the general help,
    // and an unknown name is an error.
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
