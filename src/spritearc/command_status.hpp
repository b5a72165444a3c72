// What a command says, and the status a run of it ends with.
#pragma once

#include "status.hpp"

#include <ostream>
#include <string>

namespace s2b {

// Writes a message on err: "spritearc: ", the text with its control bytes
// escaped (printableText: names as given otherwise), a new line. Every
// message of the commands goes out so.
void sayTo(std::ostream& err, const std::string& text);

// The status of a run over several archives: the worst of theirs, where
// an archive whose selection took no entry (NoMatch, 1) counts only when no
// other archive's did, as grep gives 1 only when no file has a match.
class RunStatus {
  public:
    void add(Status status);
    Status status() const;

  private:
    Status worst_ = Status::Complete;
    bool noMatch_ = false;
    bool matched_ = false;
};

// What err says of an archive none of whose entries the selection takes,
// after "spritearc: ".
std::string noMatchText(const std::string& archive);

} // namespace s2b
