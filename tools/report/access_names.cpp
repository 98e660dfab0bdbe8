// The names of the simulated machine's ports, registers and MSRs in the
// readable trace.
#include "tools/report/access_names.h"

#include <cstdio>

#include "sim/machine/register_names.h"
#include "sim/machine/registers.h"
#include "sim/trace/hex.h"
#include "tools/report/report_text.h"

namespace report {

using sim::HexNumber;
constexpr sim::HexLetters Upper = sim::HexLetters::Upper;

const char* MsrName(uint64_t msr) { return msr > UINT32_MAX ? nullptr : sim::MsrName(static_cast<uint32_t>(msr)); }

// The fixed ports come before the stream port and the ACPI blocks after it,
// so a block moved onto the stream port is still read as the stream.
std::string PortRole(const sim::Machine& machine, int* pm_index, uint16_t port, bool write, uint32_t value,
                     unsigned width) {
  namespace hw = sim::hw;
  std::string role;
  if (port == hw::PmIndexPort) {
    role = sim::PortName(port);
    if (write) {
      *pm_index = static_cast<int>(value & 0xFF);
      if (const char* n = sim::PmRegisterName(static_cast<uint8_t>(value))) role += std::string(" (") + n + ")";
    }
    return role;
  }
  if (port == hw::PmDataPort) {
    role = sim::PortName(port);
    if (*pm_index >= 0) {
      const char* n = sim::PmRegisterName(static_cast<uint8_t>(*pm_index));
      role += n ? std::string(" (") + n + ")" : " (register " + HexNumber(static_cast<unsigned>(*pm_index), 2, Upper) + ")";
    }
    return role;
  }
  if (port == hw::ResetControlPort || port == hw::SmiCommandPort || port == hw::SmiDataPort) return sim::PortName(port);
  if (port == hw::PostExtendedPort)
    return std::string(sim::PortName(port)) + (write && value == hw::ErrorStopMarker ? " (error stop)" : "");
  if (port == machine.config.post_stream_port) {
    if (width == 32)
      if (const char* marker = sim::PostStreamMarkerName(value)) return marker;
    if (width == 8) return "POST-port stream, byte " + CharText(value);
  }
  if (const char* n = sim::PortName(machine, port)) return n;
  const uint16_t uart = machine.config.io_uart_base;
  if (port >= uart && port < uart + 8) {
    role = std::string("serial port, ") + sim::UartRegisterName(port - uart, write);
    if (write && port == uart) role += " " + CharText(value);
    return role;
  }
  return "";
}

std::string MmioRole(const sim::Machine& machine, uint64_t addr, bool write) {
  std::string role;
  const uint64_t uart = machine.config.mmio_uart_base;
  if (addr >= uart && addr < uart + machine.config.mmio_uart_size) {
    role = std::string("serial port (memory-mapped), ") + sim::UartRegisterName(static_cast<unsigned>((addr - uart) / 4), write);
  } else if (addr >= machine.config.pci_window_base &&
             addr < machine.config.pci_window_base + machine.config.pci_window_size) {
    const uint64_t off = addr - machine.config.pci_window_base;
    char buf[64];
    std::snprintf(buf, sizeof buf, "PCI configuration %02X:%02X.%X register 0x%03X",
                  static_cast<unsigned>(off >> 20), static_cast<unsigned>((off >> 15) & 0x1F),
                  static_cast<unsigned>((off >> 12) & 7), static_cast<unsigned>(off & 0xFFF));
    role = buf;
  }
  return role;
}

}  // namespace report
