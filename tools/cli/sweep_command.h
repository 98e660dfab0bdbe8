// smmreset-sim sweep [SCENARIO...] [--jobs N] [--out DIR]: the fault sweep
// of scenarios (the built-in ones without any), a progress line on a
// terminal, each broken invariant with the first run that breaks it, that
// run written as a scenario file to replay.
#pragma once

#include <ostream>

namespace cli {

// argv[0] is "sweep". `progress` is where the progress line goes, or null
// for none (not a terminal). Exit 0 nothing broken, 1 an invariant broken,
// 2 bad input, 4 a replay file could not be written.
int SweepMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::ostream* progress);

}  // namespace cli
