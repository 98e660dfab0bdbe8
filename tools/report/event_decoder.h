// The readable trace: events decoded in order, one line each. A data access
// to the PM registers names its register (the decoder follows the PM index);
// port roles (PM1 blocks, GPE0, the UART) come from the machine's registers
// and configuration; addresses are written through `names` when it is given
// (symbols, hosted copies relative to their base).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "sim/machine/machine.h"
#include "sim/trace/trace.h"
#include "tools/platform/platform.h"
#include "tools/report/report_style.h"
#include "tools/report/symbols.h"

namespace report {

class TraceDecoder {
 public:
  explicit TraceDecoder(const sim::Machine& machine, AddressNames* names = nullptr)
      : machine_(machine), names_(names) {}
  std::string Line(const sim::Event& e);
  // The event's number and its time (the time-stamp counter), as columns.
  static std::string Prefix(const sim::Event& e);

 private:
  std::string FieldText(const sim::Field& f, uint64_t seq);
  std::string OtherFields(const sim::Event& e, std::initializer_list<const char*> shown);
  const sim::Machine& machine_;
  AddressNames* names_;
  int pm_index_ = -1;
};

// The whole trace, one line per event: "#12   0x5F5E100   call ...", a
// longer line continued below it; a run of the same event, or of the same
// group of events, shown once with a line saying how often it came again.
void WriteReadableTrace(const sim::Platform& platform, std::ostream& out, const Style& style = {});
// The tone an outcome is shown in: good for a run that ended as asked, bad for a fault.
Tone OutcomeTone(const std::string& outcome);

}  // namespace report
