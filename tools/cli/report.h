// The readable trace: each event decoded on one line, and the summary.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/trace/trace.h"
#include "uefi/base.h"

namespace cli {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; unknown codes in hex.
std::string StatusName(EFI_STATUS status);

// Decodes events in order; it follows the PM index so a data access names
// its register. Port roles (PM1 blocks, GPE0) come from the machine's PM
// registers.
class TraceDecoder {
 public:
  explicit TraceDecoder(const sim::Machine& machine) : machine_(machine) {}
  std::string Line(const sim::Event& e);

 private:
  std::string PortRole(uint16_t port, bool write, uint32_t value);
  const sim::Machine& machine_;
  int pm_index_ = -1;
};

void WriteReadableTrace(const std::vector<sim::Event>& events, const sim::Machine& machine, std::ostream& out);

}  // namespace cli
