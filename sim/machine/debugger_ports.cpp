// Writes of the debugger's ports other than the trap itself.
#include "sim/machine/debugger_ports.h"

#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

void DebuggerPorts::Write(unsigned offset, unsigned /*width*/, uint32_t value, PortEffect& effect) {
  if (offset == TrapOffset) {
    effect.fault = "port " + HexNumber(hw::DebuggerTrapPort) + " is the debugger trap; it takes the trap registers";
  } else {
    notices.push_back(uint16_t(value));
  }
}

}  // namespace sim
