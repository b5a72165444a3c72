/*
 * Words the commands' messages and folds the statuses of several archives into one, holding
 * NoMatch apart until status() decides whether it counts.
 */
#include "command_status.hpp"

#include "text.hpp"

#include <algorithm>

namespace s2b {

void sayTo(std::ostream& err, const std::string& text) {
    err << "spritearc: " << printableText(text) << "\n";
}

void RunStatus::add(Status status) {
    if (status == Status::NoMatch) {
        noMatch_ = true;
    } else {
        matched_ = matched_ || status != Status::NothingDone;
        worst_ = std::max(worst_, status);
    }
}

Status RunStatus::status() const {
    // Complete and NoMatch together give Complete, since matched_ is set; NothingDone leaves it
    // unset, so NoMatch still competes for the maximum.
    return noMatch_ && !matched_ ? std::max(worst_, Status::NoMatch) : worst_;
}

std::string noMatchText(const std::string& archive) {
    return archive + ": no entry matches the selection (--select, --kind, --index)";
}

} // namespace s2b
