// The names of the simulated machine's ports, registers and MSRs in the
// readable trace.
#include "tools/report/access_names.h"

#include <cstdio>

#include "sim/trace/hex.h"
#include "tools/report/report_text.h"

namespace report {
namespace {

using sim::HexNumber;
constexpr sim::HexLetters Upper = sim::HexLetters::Upper;

const char* PmRegisterName(unsigned reg) {
  switch (reg) {
    case 0x10: return "reset configuration";
    case 0x60: return "PM1 event block, low byte";
    case 0x61: return "PM1 event block, high byte";
    case 0x62: return "PM1 control block, low byte";
    case 0x63: return "PM1 control block, high byte";
    case 0x68: return "GPE0 block, low byte";
    case 0x69: return "GPE0 block, high byte";
  }
  return nullptr;
}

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

}  // namespace

const char* MsrName(uint64_t msr) {
  switch (msr) {
    case 0xC0010058: return "MMIO configuration base";
    case 0xC0010063: return "P-state status";
    case 0xC0010064: return "P-state 0";
    case 0xC001100A: return "debug extension";
  }
  if (msr > 0xC0010064 && msr <= 0xC001006B) return "P-state definition";
  return nullptr;
}

std::string PortRole(const sim::Machine& machine, int* pm_index, uint16_t port, bool write, uint32_t value,
                     unsigned width) {
  std::string role;
  if (port == 0xCD6) {
    role = "PM index";
    if (write) {
      *pm_index = static_cast<int>(value & 0xFF);
      if (const char* n = PmRegisterName(value & 0xFF)) role += std::string(" (") + n + ")";
    }
    return role;
  }
  if (port == 0xCD7) {
    role = "PM data";
    if (*pm_index >= 0) {
      const char* n = PmRegisterName(static_cast<unsigned>(*pm_index));
      role += n ? std::string(" (") + n + ")" : " (register " + HexNumber(static_cast<unsigned>(*pm_index), 2, Upper) + ")";
    }
    return role;
  }
  if (port == 0xCF9) return "reset control";
  if (port == 0xB2) return "software-SMI command";
  if (port == 0xB3) return "software-SMI data";
  if (port == 0xE0) return write && value == 0xDEAD ? "POST extended (error stop)" : "POST extended";
  if (port == machine.config.post_stream_port && width == 32 && value == 0x5F535452) return "POST-port stream, start";
  if (port == machine.config.post_stream_port && width == 32 && value == 0x5F454E44) return "POST-port stream, end";
  if (port == machine.config.post_stream_port && width == 8) return "POST-port stream, byte " + CharText(value);
  if (port == 0x80) return "POST";
  if (port == 0xFFED) return "debugger port";
  const uint16_t pm1 = machine.Pm1EventBase(), ctl = machine.Pm1ControlPort(), gpe = machine.Gpe0Base();
  if (port == pm1) return "PM1 status";
  if (port == pm1 + 2) return "PM1 enable";
  if (port == ctl) return "PM1 control";
  if (port == gpe) return "GPE0 status";
  if (port == gpe + 4) return "GPE0 enable";
  const uint16_t uart = machine.config.io_uart_base;
  if (port >= uart && port < uart + 8) {
    std::string role = std::string("serial port, ") + UartRegisterName(port - uart, write);
    if (write && port == uart) role += " " + CharText(value);
    return role;
  }
  return "";
}

std::string MmioRole(const sim::Machine& machine, uint64_t addr, bool write) {
  std::string role;
  const uint64_t uart = machine.config.mmio_uart_base;
  if (addr >= uart && addr < uart + machine.config.mmio_uart_size) {
    role = std::string("serial port (memory-mapped), ") + UartRegisterName(static_cast<unsigned>((addr - uart) / 4), write);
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
