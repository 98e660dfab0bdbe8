// The text each debug back-end of the simulated machine received so far.
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace sim {

// "post-stream" (the complete messages, then an unfinished one), "serial"
// (both UARTs), "debugger" (every trap's bytes); "" for another name.
std::string DebugText(const Machine& machine, const std::string& backend);

}  // namespace sim
