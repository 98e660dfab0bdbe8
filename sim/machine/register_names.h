// The names a reader is shown for the machine's ports, PM registers, UART
// registers and MSRs (the report's decoded trace prints them), kept beside
// the numbers in registers.h so the two cannot drift apart.
#pragma once

#include <cstdint>

namespace sim {

class Machine;

// The fixed ports: "PM index", "PM data", "reset control", "software-SMI
// command", "software-SMI data", "POST extended", "POST", "debugger port";
// null for any other port.
const char* PortName(uint16_t port);
// The same, and the ACPI registers at the bases the machine's PM registers
// give now: "PM1 status", "PM1 enable", "PM1 control", "GPE0 status",
// "GPE0 enable". A fixed port keeps its name wherever a block is moved.
const char* PortName(const Machine& m, uint16_t port);
// The stream's framing values: "POST-port stream, start" and ", end"; null for others.
const char* PostStreamMarkerName(uint32_t value);
// "reset configuration", "PM1 event block, low byte", ...; null for a register without a meaning.
const char* PmRegisterName(uint8_t index);
// A 16550 register by index, as a read or a write reaches it ("receive buffer" / "transmit holding").
const char* UartRegisterName(unsigned reg, bool write);
// "MMIO configuration base", "P-state status", "P-state 0", "P-state definition"
// (P1..P7), "debug extension"; null for any other MSR.
const char* MsrName(uint32_t msr);

}  // namespace sim
