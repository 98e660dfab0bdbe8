// The machine's clock: how far each event of the trace moves the simulated
// time-stamp counter. The time of an event is the counter when it is added;
// the counter then moves on by the event's cost, so the next event begins
// where this one ended. The driver's own instructions between events take no
// time here; an engine that counts them (QEMU's instruction count) sets the
// counter itself and gives the machine a model that charges nothing.
#pragma once

#include <cstdint>

#include "sim/trace/trace.h"

namespace sim {

// What each kind of event takes, in counter ticks (at the default 3600 MHz,
// 3600 ticks are 1 us). docs/smmreset-sim.md ("Simulated time") lists them.
struct ClockCosts {
  uint64_t port_access = 3600;    // io-read, io-write, debugger-trap: 1 us on the legacy bus
  uint64_t mmio_access = 720;     // mmio-read, mmio-write: 200 ns, uncached
  uint64_t msr_access = 360;      // msr-read, msr-write: 100 ns
  uint64_t cpuid = 360;           // 100 ns, the instruction serialises
  uint64_t register_access = 36;  // cr4-*, dr-*: 10 ns
  uint64_t tsc_read = 36;         // 10 ns
  // A PAUSE stands for a whole stretch of spinning, so a wait of seconds
  // stays a trace of tens of events: 27.8 ms.
  uint64_t pause = 100000000;
  uint64_t service = 3600;        // a firmware service call (a pair's begin): 1 us
  uint64_t handler_entry = 1800;  // the firmware entering a driver handler: 0.5 us
  uint64_t smi_entry = 36000;     // entering SMM, the state saved: 10 us
  uint64_t smi_exit = 3600;       // leaving it: 1 us
};

class ClockModel {
 public:
  virtual ~ClockModel() = default;
  // The ticks the event takes; the counter moves on by them once it is stamped.
  virtual uint64_t Ticks(const Event& e) const = 0;
};

// The default model: each event costs what its kind costs.
class CostClock final : public ClockModel {
 public:
  explicit CostClock(const ClockCosts& costs) : costs_(costs) {}
  uint64_t Ticks(const Event& e) const override;

 private:
  const ClockCosts& costs_;
};

// For an engine whose own count is the clock: events cost nothing, and the
// engine sets the counter (Machine::Tsc()) as its count moves.
class CountedClock final : public ClockModel {
 public:
  uint64_t Ticks(const Event&) const override { return 0; }
};

}  // namespace sim
