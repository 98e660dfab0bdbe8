// The summary's hazards: the holes a platform that locks SMRAM would meet
// (SMM code calling out after SMM ready-to-lock, DXE code reaching into
// SMRAM), grouped by the handlers they happen in and the README's platform
// requirement each falls under, counted, and marked allowed where the
// scenario's allow steps name them. Each event is in the trace by its number.
#pragma once

#include <ostream>

#include "tools/scenario/scenario.h"

namespace report {

void WriteHazards(const scenario::RunResult& run, std::ostream& out);

}  // namespace report
