// Names of the machine's ports and registers for the reader.
#include "sim/machine/register_names.h"

#include "sim/machine/machine.h"
#include "sim/machine/registers.h"

namespace sim {

const char* PortName(uint16_t port) {
  switch (port) {
    case hw::PmIndexPort: return "PM index";
    case hw::PmDataPort: return "PM data";
    case hw::ResetControlPort: return "reset control";
    case hw::SmiCommandPort: return "software-SMI command";
    case hw::SmiDataPort: return "software-SMI data";
    case hw::PostExtendedPort: return "POST extended";
    case hw::PostPort: return "POST";
    case hw::DebuggerPort: return "debugger port";
  }
  return nullptr;
}

// The bases are read from the PM registers at each call, so a port's name can change during a run.
// Just the first port of each register is named.
const char* PortName(const Machine& m, uint16_t port) {
  if (const char* fixed = PortName(port)) return fixed;
  // Sums are wider than a port, so a base of 0xFFFE puts the enable register at 0x10000, which
  // matches no port instead of wrapping to 0. While all bases are 0, port 0 is PM1 status, as the
  // first match wins.
  const unsigned pm1 = m.Pm1EventBase(), gpe = m.Gpe0Base();
  if (port == pm1) return "PM1 status";
  if (port == pm1 + hw::Pm1EnableOffset) return "PM1 enable";
  if (port == m.Pm1ControlPort()) return "PM1 control";
  if (port == gpe) return "GPE0 status";
  if (port == gpe + hw::Gpe0EnableOffset) return "GPE0 enable";
  return nullptr;
}

// Judges the value alone; the stream takes these as markers just in 32-bit writes, so the caller
// has to check the width.
const char* PostStreamMarkerName(uint32_t value) {
  if (value == hw::PostStreamStart) return "POST-port stream, start";
  if (value == hw::PostStreamEnd) return "POST-port stream, end";
  return nullptr;
}

const char* PmRegisterName(uint8_t index) {
  switch (index) {
    case hw::PmResetConfig: return "reset configuration";
    case hw::PmPm1EventBlock: return "PM1 event block, low byte";
    // Each base is a 16-bit word over two registers, low byte first, as PmRegisterFile::Word joins
    // them.
    case hw::PmPm1EventBlock + 1: return "PM1 event block, high byte";
    case hw::PmPm1ControlBlock: return "PM1 control block, low byte";
    case hw::PmPm1ControlBlock + 1: return "PM1 control block, high byte";
    case hw::PmGpe0Block: return "GPE0 block, low byte";
    case hw::PmGpe0Block + 1: return "GPE0 block, high byte";
  }
  return nullptr;
}

// Takes the register's index, not its byte offset: on the memory-mapped UART, offset 20 is
// register 5. The result is never null, unlike the other lookups here.
const char* UartRegisterName(unsigned reg, bool write) {
  switch (reg) {
    case 0: return write ? "transmit holding" : "receive buffer";
    case 1: return "interrupt enable";
    case 2: return write ? "FIFO control" : "interrupt identification";
    case 3: return "line control";
    case 4: return "modem control";
    case 5: return "line status";
    case 6: return "modem status";
    case 7: return "scratch";
  }
  return "register";
}

const char* MsrName(uint32_t msr) {
  switch (msr) {
    case hw::MsrMmioConfig: return "MMIO configuration base";
    case hw::MsrPStateStatus: return "P-state status";
    case hw::MsrPStateDef0: return "P-state 0";
    case hw::MsrDebugExtension: return "debug extension";
  }
  // P-state 0 was named above, so this covers the seven after it, 0xC0010065 to 0xC001006B.
  if (msr > hw::MsrPStateDef0 && msr < hw::MsrPStateDef0 + hw::PStateCount) return "P-state definition";
  return nullptr;
}

}  // namespace sim
