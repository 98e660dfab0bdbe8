// smmreset-sim's command line: options, the run, the report.
#pragma once

#include <ostream>

namespace cli {

// Exit statuses.
inline constexpr int ExitCompleted = 0;    // the run completed, whatever its outcome
inline constexpr int ExitNotRun = 1;       // the driver could not be loaded at all
inline constexpr int ExitBadInput = 2;     // unknown option or word, malformed number
inline constexpr int ExitFaultOrTime = 3;  // the run ended with a fault or the time limit

// The whole command: argv[0] is the program name.
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cli
