// The summary after the trace: the run's end state section by section
// (scenario, image status, POST display, debug text per back-end, lock
// boxes, the shared records, the hazards a platform that locks SMRAM would
// meet, SMM messages, and the outcome last). Everything is read from the trace and from
// simulated memory the firmware handed out; nothing here writes to the
// platform.
#pragma once

#include <ostream>

#include "tools/report/report_style.h"
#include "tools/scenario/scenario.h"

namespace report {

void WriteSummary(const scenario::RunResult& run, std::ostream& out, const Style& style = {});

}  // namespace report
