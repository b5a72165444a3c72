// Fuzz target: the input is an archive, read by spritearc's list (as JSON
// and as text) and check, and converted by sprite2bmp with the default
// options. All must agree: the same status, and the entries list stops where
// the run stops. (unpack and sheet have targets of their own.)
#include "fuzz_invariants.hpp"
#include "inspect.hpp"
#include "memory_fs.hpp"
#include "run.hpp"
#include "select.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Archives whose images hold more pixels than this are not converted here: each run would cost
// milliseconds (writing and encoding every pixel) where the walk and the checks cost microseconds,
// and the target would make tens of runs a second instead of thousands.
constexpr uint64_t kConvertPixels = uint64_t{1} << 16;

// One command on the input as in.arc, called as the command line calls it
// (the command line itself has nothing to do with the input, and parsing
// it each time would cost more than the command).
using Command =
    std::function<s2b::Status(std::ostream& out, std::ostream& err, s2b::FileSystem& fs)>;

Ran spritearc(const Command& command, const uint8_t* data, size_t size) {
    s2b::testing::MemoryFileSystem fs;
    fs.files["in.arc"].assign(data, data + size);
    std::ostringstream out;
    std::ostringstream err;
    Ran r;
    r.status = s2b::exitStatus(command(out, err, fs));
    r.out = out.str();
    r.err = err.str();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using s2b::fuzz::check;
    const auto listing = [](bool json) {
        return [json](std::ostream& out, std::ostream& err, s2b::FileSystem& fs) {
            return s2b::listArchives({"in.arc"}, json, s2b::EntrySelection{}, out, err, fs);
        };
    };
    const Ran list = spritearc(listing(true), data, size);
    check(list.status == 0 || list.status == 3, "list: status " + std::to_string(list.status));
    check(list.err.empty(), "list --json wrote to stderr");
    const nlohmann::json doc = nlohmann::json::parse(list.out, nullptr, false);
    check(!doc.is_discarded(), "list --json is not JSON");
    check(doc["size"] == size, "list --json: wrong size");
    const nlohmann::json& error = doc["error"];
    check(error.is_null() == (list.status == 0), "list --json: error and status disagree");
    if (error.is_null()) {
        check(doc["entries"].size() == doc["entries_declared"], "list --json: entries missing");
    } else {
        check(error["reason"].is_string(), "list --json: error without a reason");
        check(error["entry"].is_null() || error["entry"] == doc["entries"].size(),
              "list --json: the error's entry is not the one after the last listed");
    }

    const Ran text = spritearc(listing(false), data, size);
    check(text.status == list.status, "list and list --json disagree");
    const Ran checked = spritearc(
        [](std::ostream& out, std::ostream&, s2b::FileSystem& fs) {
            return s2b::checkArchives({"in.arc"}, false, out, fs);
        },
        data, size);
    check(checked.status == list.status, "check and list disagree");
    check(checked.out.rfind("in.arc: ", 0) == 0 && checked.out.back() == '\n' &&
              checked.out.find('\n') == checked.out.size() - 1,
          "check: not one line");

    uint64_t pixels = 0;
    for (const nlohmann::json& e : doc["entries"]) {
        pixels += e["width"].get<uint64_t>() * e["height"].get<uint64_t>();
    }
    if (pixels > kConvertPixels) {
        return 0;
    }
    s2b::testing::MemoryFileSystem fs;
    fs.files["in.arc"].assign(data, data + size);
    // A sound archive may still name an output that cannot be written (a
    // name with a '/' in it). One thread: starting threads would cost more
    // than the run.
    const int status = s2b::exitStatus(s2b::run({"sprite2bmp", "in.arc"}, fs, 1));
    check(status == checked.status || (status == 4 && checked.status == 0),
          "sprite2bmp ends with " + std::to_string(status) + ", check with " +
              std::to_string(checked.status));
    return 0;
}
