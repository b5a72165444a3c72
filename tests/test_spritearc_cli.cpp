// spritearc as a user meets it in a shell: the program itself, run in a
// directory of test archives, each command line with its exit status, the
// stream it speaks on and the first line there; and the bash completion of
// both programs, sourced and asked for the words of a partial command line.
#include "archive_builder.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace s2b {
namespace {

namespace fs = std::filesystem;
using namespace s2b::testing;

// A directory of archives for the whole suite: a sound one, one whose entry
// name holds a quote and a backslash and breaks, a directory, a FIFO.
class Shell {
  public:
    static Shell& get() {
        static Shell shell;
        return shell;
    }

    struct Result {
        int status = -1;
        std::string out;
        std::string err;
    };

    // Runs the command line with bash in the directory, spritearc first on
    // the PATH.
    Result run(const std::string& line) const {
        const std::string cmd = "cd " + quoted(dir_.string()) + " && PATH=" +
                                quoted(fs::path(SPRITEARC_BINARY).parent_path().string()) +
                                ":\"$PATH\" bash -c " + quoted(line) + " >stdout 2>stderr";
        const int raw = std::system(cmd.c_str());
        Result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read("stdout");
        r.err = read("stderr");
        return r;
    }

    static std::string quoted(const std::string& s) {
        std::string q = "'";
        for (const char ch : s) {
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        }
        return q + "'";
    }

  private:
    Shell() {
        std::string tmpl = (fs::temp_directory_path() / "s2b-arc-cli-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        dir_ = tmpl;
        Archive sound;
        sound.palettes.resize(1);
        sound.entries = {rleOf("HERO.RLE", 2, {opaque({1, 2})})};
        write("sprites.arc", build(sound));
        Archive quote = sound;
        // Row 0 yields 5 pixels into 4 cells.
        quote.entries = {rleOf("A\"B\\C.RLE", 2, {transparent(5)})};
        write("quote.arc", build(quote));
        write("dirt.arc", build(sound));
        fs::create_directory(dir_ / "dir");
        mkfifo((dir_ / "fifo").c_str(), 0600);
    }
    ~Shell() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }

    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The command line -----------------------------------------------------------

struct LineCase {
    const char* line;
    int status;
    const char* stream;    // "out" or "err": the one that speaks; the other is empty
    std::string beginning; // of its first line
    bool hint = false;     // a usage error: the second line is the hint
};

class ShellLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ShellLine, StatusStreamAndFirstLine) {
    const LineCase& c = GetParam();
    const Shell::Result r = Shell::get().run(c.line);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const bool onOut = std::string(c.stream) == "out";
    const std::string& spoken = onOut ? r.out : r.err;
    EXPECT_EQ(firstLine(spoken).substr(0, c.beginning.size()), c.beginning) << spoken;
    EXPECT_EQ(onOut ? r.err : r.out, "");
    const std::string hint = "Try 'spritearc --help' for more information.";
    EXPECT_EQ(spoken.find("\n" + hint + "\n") == firstLine(spoken).size(), c.hint) << spoken;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShellLine,
    ::testing::Values(
        // Help and version on standard output.
        LineCase{"spritearc help", 0, "out", "Show what a sprite archive holds"},
        LineCase{"spritearc --help", 0, "out", "Show what a sprite archive holds"},
        LineCase{"spritearc help list", 0, "out", "List the entries of archives"},
        LineCase{"spritearc list --help", 0, "out", "List the entries of archives"},
        LineCase{"spritearc --version", 0, "out", "spritearc " SPRITE2BMP_VERSION},
        // Usage errors: what is wrong, in lower case, then the hint.
        LineCase{"spritearc", 2, "err", "spritearc: missing command", true},
        LineCase{"spritearc frob", 2, "err", "spritearc: unknown command 'frob'", true},
        LineCase{"spritearc help frob", 2, "err", "spritearc: unknown command 'frob'", true},
        LineCase{"spritearc --versoin", 2, "err", "spritearc: unrecognized option '--versoin'",
                 true},
        LineCase{"spritearc list sprites.arc --out", 2, "err",
                 "spritearc: unrecognized option '--out'", true},
        LineCase{"spritearc list", 2, "err", "spritearc: missing ARCHIVE operand", true},
        LineCase{"spritearc help list check", 2, "err", "spritearc: extra operand 'check'", true},
        LineCase{"spritearc unpack sprites.arc -j", 2, "err",
                 "spritearc: option '--jobs' requires an argument", true},
        LineCase{"spritearc unpack sprites.arc -j 0", 2, "err",
                 "spritearc: --jobs: invalid value '0' (1 to 1024)", true},
        // Files that do not open: the system's reason.
        LineCase{"spritearc list gone.arc", 2, "err",
                 "spritearc: gone.arc: No such file or directory"},
        LineCase{"spritearc list dir", 2, "err", "spritearc: dir: Is a directory"},
        LineCase{"spritearc unpack fifo", 2, "err", "spritearc: fifo: Not a regular file"},
        LineCase{"spritearc check sprites.arc/x", 2, "out", "sprites.arc/x: Not a directory"},
        // A name that holds '"' and '\' cannot end the quotes early.
        LineCase{"spritearc check quote.arc", 3, "out",
                 "quote.arc: entry 0 \"A\\\"B\\\\C.RLE\": row 0 yields 5 pixels"},
        LineCase{"spritearc list quote.arc 2>/dev/null", 3, "out", "quote.arc: 1 entry"},
        LineCase{"spritearc check sprites.arc", 0, "out", "sprites.arc: ok: 1 entry"},
        LineCase{"spritearc check --json sprites.arc gone.arc", 2, "out", "{"},
        // Output that cannot be written fails the run.
        LineCase{"spritearc list sprites.arc >/dev/full", 4, "err",
                 "spritearc: write error: No space left on device"},
        LineCase{"spritearc check sprites.arc >/dev/full", 4, "err", "spritearc: write error"},
        LineCase{"spritearc --help >/dev/full", 4, "err", "spritearc: write error"},
        LineCase{"spritearc --version >/dev/full", 4, "err", "spritearc: write error"}),
    [](const auto& c) { return caseName(c.param.line); });

// Bash completion ------------------------------------------------------------

std::string completionFile(const std::string& program) {
    return std::string(SPRITE2BMP_COMPLETIONS) + "/" + program;
}

TEST(Completion, SourcingRegistersEachProgram) {
    for (const char* program : {"spritearc", "sprite2bmp"}) {
        const Shell::Result r = Shell::get().run(
            "source " + Shell::quoted(completionFile(program)) + "; complete -p " + program);
        EXPECT_EQ(r.status, 0) << program << r.err;
        EXPECT_EQ(r.out, std::string("complete -F _") + program + " " + program + "\n");
        EXPECT_EQ(r.err, "");
    }
}

struct WordsCase {
    const char* line; // up to the cursor, the program's name first
    std::vector<std::string> words;
};

class CompletionWords : public ::testing::TestWithParam<WordsCase> {};

// As bash does on a TAB: the function the file registered is called with
// the text readline replaces (after the last blank, '=' or ':'), and its
// words are the candidates.
TEST_P(CompletionWords, OfAPartialCommandLine) {
    const WordsCase& c = GetParam();
    const std::string line = c.line;
    const std::string program = line.substr(0, line.find(' '));
    const std::string script =
        "source " + Shell::quoted(completionFile(program)) + "\n" +
        "COMP_LINE=" + Shell::quoted(line) + "; COMP_POINT=${#COMP_LINE}\n" +
        "registered=$(complete -p " + program +
        "); function=${registered#*-F }; function=${function%% *}\n" + "\"$function\" " + program +
        " \"${COMP_LINE##*[[:blank:]=:]}\" ''\n" + "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const Shell::Result r = Shell::get().run(script);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> words;
    std::istringstream in(r.out);
    for (std::string w; std::getline(in, w);) {
        if (!w.empty()) {
            words.push_back(w);
        }
    }
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, c.words) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CompletionWords,
    ::testing::Values(
        // spritearc: commands and options from its own help.
        WordsCase{"spritearc un", {"unpack"}}, WordsCase{"spritearc help l", {"list"}},
        WordsCase{"spritearc --v", {"--version"}}, WordsCase{"spritearc list --j", {"--json"}},
        WordsCase{"spritearc unpack --l", {"--level"}},
        WordsCase{"spritearc unpack -q sprites.arc --o", {"--output"}},
        // Values by their names: a directory, an archive, a number, a set.
        WordsCase{"spritearc unpack -o di", {"dir"}},
        WordsCase{"spritearc unpack --int", {"--into"}},
        WordsCase{"spritearc unpack --into di", {"dir"}},
        WordsCase{"spritearc list --kind b", {"bitmap"}},
        WordsCase{"spritearc unpack --output=di", {"dir"}}, WordsCase{"spritearc unpack -j ", {}},
        WordsCase{"spritearc palettes --format p", {"pal", "png"}},
        WordsCase{"spritearc sheet --compression ", {"default", "fast", "max"}},
        WordsCase{"spritearc pack --base sp", {"sprites.arc"}},
        WordsCase{"spritearc pack di", {"dir"}},
        WordsCase{"spritearc check sprites.arc q", {"quote.arc"}},
        WordsCase{"spritearc list --json di", {"dir", "dirt.arc"}},
        // Values that are no files: nothing, or the word beside the colour.
        WordsCase{"spritearc list --index ", {}}, WordsCase{"spritearc pack --reserve ", {}},
        WordsCase{"spritearc pack --background ", {}},
        WordsCase{"spritearc preview --background ", {"none"}},
        // sprite2bmp: its nine options, a directory after -o, a digit after -f.
        WordsCase{"sprite2bmp -", {"-b:", "-c:", "-f:", "-h:", "-i:", "-m:", "-o:", "-r:", "-t:"}},
        WordsCase{"sprite2bmp -o:di", {"dir"}}, WordsCase{"sprite2bmp -f:3 -o=di", {"dir"}},
        WordsCase{"sprite2bmp -f:", {"1", "2", "3", "4", "5", "6", "7"}},
        WordsCase{"sprite2bmp -c:", {}}, WordsCase{"sprite2bmp -o:out sp", {"sprites.arc"}}),
    [](const auto& c) { return caseName(c.param.line); });

} // namespace
} // namespace s2b
