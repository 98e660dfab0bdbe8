// What the readable trace calls the simulated machine's ports, registers and
// MSRs: the role of an I/O port (following the PM index), of a memory-mapped
// address, the name of an MSR; the names themselves are the machine's own
// (sim/machine/register_names.h).
#pragma once

#include <cstdint>
#include <string>

#include "sim/machine/machine.h"

namespace report {

// The role of an I/O access; *pm_index follows the PM index port so that a
// data access names its register. "" for a port without a role.
std::string PortRole(const sim::Machine& machine, int* pm_index, uint16_t port, bool write, uint32_t value,
                     unsigned width);
// The role of a memory-mapped access: the UART, a PCI configuration register.
std::string MmioRole(const sim::Machine& machine, uint64_t addr, bool write);
// The MSR's name, or NULL.
const char* MsrName(uint64_t msr);

}  // namespace report
