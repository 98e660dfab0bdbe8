// The machine's clock: the time-stamp counter, moved on by every event the
// trace records as its model charges it, and the spin-wait hint.
#include "sim/machine/clock.h"

#include "sim/machine/machine.h"

namespace sim {

uint64_t CostClock::Ticks(const Event& e) const {
  const std::string& op = e.op;
  const std::string edge = e.Text("edge");
  if (op == "io-read" || op == "io-write" || op == "debugger-trap") return costs_.port_access;
  if (op == "mmio-read" || op == "mmio-write") return costs_.mmio_access;
  if (op == "msr-read" || op == "msr-write") return costs_.msr_access;
  if (op == "cpuid") return costs_.cpuid;
  if (op == "cr4-read" || op == "cr4-write" || op == "dr-read" || op == "dr-write") return costs_.register_access;
  if (op == "tsc-read") return costs_.tsc_read;
  if (op == "pause") return costs_.pause;
  // A pair's end only closes what its begin started.
  if (op == "call") return edge == "end" ? 0 : costs_.service;
  if (op == "handler") return edge == "begin" ? costs_.handler_entry : 0;
  if (op == "smi") return edge == "entry" ? costs_.smi_entry : costs_.smi_exit;
  return 0;  // what the platform notes or does between the driver's steps
}

uint64_t Machine::Stamp(const Event& e) {
  const uint64_t at = tsc_;
  tsc_ += clock_model_ ? clock_model_->Ticks(e) : cost_clock_.Ticks(e);
  return at;
}

uint64_t Machine::ReadTsc() {
  // The event is at the value read.
  const uint64_t v = tsc_;
  tsc_reads_++;
  trace_.Add(std::move(Event("tsc-read").Hex("value", v)));
  return v;
}

void Machine::Pause() {
  pauses_++;
  trace_.Add(Event("pause"));
}

}  // namespace sim
