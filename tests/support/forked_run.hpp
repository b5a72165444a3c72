// A run in a forked child process, interrupted at an exact point of the real
// file layer or after a delay: the interrupt tests of both programs.
#pragma once

#include "seams.hpp"

#include <functional>
#include <string>

namespace s2b::testing {

struct Interrupt {
    int sig = 0; // none: the run goes to its end
    // The child raises sig at the nth file event of this kind...
    seams::FileEvent at = seams::FileEvent::Made;
    int nth = 0;
    // ...or, when delayMs >= 0, the parent sends it after so many ms.
    int delayMs = -1;
};

// Runs body in a forked child, which exits with what body returns, and
// gives the child's wait status.
int runForked(const std::function<int()>& body, const Interrupt& interrupt);

// Whether the wait status is what the interrupt asks for: the run ended by
// its signal, or, sent after a delay, the signal came after a run that went
// to its end with status 0.
bool endedAsAsked(int status, const Interrupt& interrupt);

// "Interrupt at file made #3", "Terminated after 20 ms": for a trace.
std::string describe(const Interrupt& interrupt);

} // namespace s2b::testing
