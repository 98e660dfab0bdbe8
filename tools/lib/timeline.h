// The run as a timeline in the Chrome trace-event JSON format, which
// standard trace viewers open: phases as begin/end spans on one track,
// handlers and the firmware services that run them as nested spans on
// another, every other service call and every machine access as an instant.
// The time axis is the event's position in the trace (one microsecond per
// event): the simulator has no wall clock worth showing.
#pragma once

#include <ostream>
#include <vector>

#include "sim/trace/trace.h"

namespace report {

void WriteTimeline(const std::vector<sim::Event>& events, std::ostream& out);

}  // namespace report
