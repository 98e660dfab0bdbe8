// The summary's account of simulated time: how long the run took on the
// machine's clock, and each handler the firmware ran, from its begin to its
// end event, nested handlers under the one they ran in.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/platform/platform.h"
#include "tools/report/symbols.h"

namespace report {

// Ticks of the counter as time at `mhz`: "1.500 us", "27.778 ms", "2.500 s".
std::string DurationText(uint64_t ticks, uint64_t mhz);

void WriteSimulatedTime(const sim::Platform& platform, AddressNames& names, std::ostream& out);

}  // namespace report
