// The run as a timeline in the Chrome trace-event JSON format, which
// standard trace viewers open: phases as begin/end spans on one track,
// handlers and the firmware services that run them as nested spans on
// another, every other service call and every machine access as an instant.
// The time axis is the simulated clock: each event's time-stamp counter in
// microseconds at the processor's frequency, so a stall shows as its real
// length (and everything between two clock reads at one instant).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/trace/trace.h"
#include "tools/platform/platform.h"

namespace report {

struct TimelineClock {
  uint64_t tsc_mhz = 3600;               // counter ticks per microsecond
  sim::Trace::AddressWriter addresses;  // hosted copies' addresses relative to them
};
// The clock of a platform: the frequency its P-state 0 definition gives.
TimelineClock TimelineClockOf(const sim::Platform& platform);

void WriteTimeline(const std::vector<sim::Event>& events, std::ostream& out, const TimelineClock& clock = {});

}  // namespace report
