// The text each debug back-end of the simulated machine received so far.
#include "tools/platform/debug_text.h"

namespace sim {

std::string DebugText(const Machine& machine, const std::string& backend) {
  std::string s;
  if (backend == "post-stream") {
    for (const std::string& m : machine.PostMessages()) s += m;
    if (machine.PostMessageOpen()) s += machine.PostPartial();
  } else if (backend == "serial") {
    Machine& m = const_cast<Machine&>(machine);
    s = m.IoUart().Text() + m.MmioUart().Text();
  } else if (backend == "debugger") {
    for (const DebuggerTrapRecord& t : machine.DebuggerTraps()) s += t.Text();
  }
  return s;
}

}  // namespace sim
