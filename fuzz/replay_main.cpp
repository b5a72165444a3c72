// Replays saved inputs through a fuzz target without libFuzzer: every file
// named on the command line, and every file in each directory named (dot
// files skipped), in name order. A broken invariant traps; the input being
// run is printed first. Exit status 0 when every input ran, 1 otherwise.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

const char* currentInput = nullptr;

// Windows has no SIGBUS and no SIGTRAP.
#ifdef _WIN32
constexpr int kFaultSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV};
#else
constexpr int kFaultSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
#endif

void reportSignal(int sig) {
    // Only async-signal-safe calls here.
    static const char kPrefix[] = "replay: input failed: ";
    if (currentInput != nullptr) {
        (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
        (void)!write(STDERR_FILENO, currentInput, std::strlen(currentInput));
        (void)!write(STDERR_FILENO, "\n", 1);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool readFile(const fs::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The inputs one argument names; false if it names nothing readable.
bool collect(const fs::path& arg, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
        std::vector<fs::path> found;
        for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
            if (e.is_regular_file(ec) && e.path().filename().string()[0] != '.') {
                found.push_back(e.path());
            }
        }
        if (ec) {
            return false;
        }
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
        return true;
    }
    if (fs::is_regular_file(arg, ec)) {
        inputs.push_back(arg);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    for (int sig : kFaultSignals) {
        std::signal(sig, reportSignal);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 1;
    }
    std::vector<fs::path> inputs;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            ok = false;
        }
    }
    std::vector<uint8_t> bytes;
    for (const fs::path& input : inputs) {
        const std::string name = input.string();
        if (!readFile(input, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", name.c_str());
            ok = false;
            continue;
        }
        static const uint8_t kNoBytes = 0; // a valid pointer for an empty input
        currentInput = name.c_str();
        LLVMFuzzerTestOneInput(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
        currentInput = nullptr;
    }
    std::printf("replay: %zu inputs run\n", inputs.size());
    return ok ? 0 : 1;
}
