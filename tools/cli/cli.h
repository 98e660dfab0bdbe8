// smmreset-sim's command line: options, the run, the report.
#pragma once

#include <ostream>

#include "tools/scenario/scenario.h"

namespace cli {

// Exit statuses.
inline constexpr int ExitCompleted = scenario::ExitCompleted;                  // completed, expectations held
inline constexpr int ExitExpectationFailed = scenario::ExitExpectationFailed;  // an expect step failed
inline constexpr int ExitBadInput = scenario::ExitBadInput;                    // options, scenario, image file
inline constexpr int ExitFaultOrTime = scenario::ExitFaultOrTimeLimit;         // outcome fault, time-limit or not-dispatched
inline constexpr int ExitWriteFailed = scenario::ExitWriteFailed;              // an output could not be written

// The whole command: argv[0] is the program name.
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cli
