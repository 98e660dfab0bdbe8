// The machine's clock: a virtual time-stamp counter that moves on by a set
// step at every read (the trace's clock too), and the spin-wait hint.
#include "sim/machine/machine.h"

namespace sim {

uint64_t Machine::ReadTsc() {
  // The event is at the value read; the clock then moves on.
  uint64_t v = tsc_;
  tsc_reads_++;
  trace_.Add(std::move(Event("tsc-read").Hex("value", v)));
  tsc_ += config.tsc_step;
  return v;
}

void Machine::Pause() {
  pauses_++;
  trace_.Add(Event("pause"));
}

}  // namespace sim
