// The memory-mapped devices: which one an address falls on (the UART ahead
// of the PCI Express window), the mmio-read and mmio-write events, and the
// PCI configuration registers the window reaches.
#include "sim/machine/machine.h"
#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

namespace {

uint64_t PciKey(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return (uint64_t(bus & 0xFF) << hw::PciBusShift) | (uint64_t(dev & 0x1F) << hw::PciDeviceShift) |
         (uint64_t(fn & 7) << hw::PciFunctionShift) | (reg & hw::PciRegisterMask & ~3u);
}

}  // namespace

bool Machine::MmioDecode(uint64_t addr, unsigned width, bool& pci, uint64_t& offset) const {
  uint64_t bytes = width / 8;
  auto in = [&](uint64_t base, uint64_t size) {
    return addr >= base && addr - base < size && size - (addr - base) >= bytes;
  };
  // The UART first: a window of 256 buses at 0xF8000000 reaches past 4 GiB
  // and covers the UART's address, which the UART claims.
  if (in(config.mmio_uart_base, config.mmio_uart_size)) {
    pci = false;
    offset = addr - config.mmio_uart_base;
    return true;
  }
  if (in(config.pci_window_base, config.pci_window_size)) {
    pci = true;
    offset = addr - config.pci_window_base;
    return true;
  }
  return false;
}

bool Machine::IsMmio(uint64_t addr, unsigned width) const {
  bool pci;
  uint64_t off;
  return ValidWidth(width) && MmioDecode(addr, width, pci, off);
}

bool Machine::MmioAccess(Event& e, uint64_t addr, unsigned width, bool& pci, uint64_t& offset) {
  const char* fault = nullptr;
  if (!ValidWidth(width) || !MmioDecode(addr, width, pci, offset)) {
    FaultEvent(std::move(e), "no device at address " + HexNumber(addr));
    return false;
  }
  if (pci && (offset & 3) + width / 8 > 4) fault = "configuration access crosses a register";
  if (!pci && ((offset & (hw::MmioUartStride - 1)) || (width != 8 && width != 32)))
    fault = "UART registers take aligned 8- or 32-bit accesses";
  if (fault) FaultEvent(std::move(e), fault);
  return !fault;
}

uint32_t Machine::MmioRead(uint64_t addr, unsigned width) {
  Event e("mmio-read");
  e.Hex("addr", addr).Int("width", width);
  bool pci = false;
  uint64_t off = 0;
  if (!MmioAccess(e, addr, width, pci, off)) return WidthMask(width);
  uint32_t v = 0;
  if (pci) {
    unsigned shift = unsigned(off & 3) * 8;
    auto it = pci_.find(off & ~3ull);
    uint32_t dword = it == pci_.end() ? hw::PciAbsent : it->second;  // no device: all ones, as on the bus
    v = (dword >> shift) & WidthMask(width);
  } else {
    v = UartRead(mmio_uart_, unsigned(off / hw::MmioUartStride));
  }
  trace_.Add(std::move(e.Int("value", v)));
  return v;
}

void Machine::MmioWrite(uint64_t addr, unsigned width, uint32_t value) {
  Event e("mmio-write");
  value &= WidthMask(width);
  e.Hex("addr", addr).Int("width", width).Int("value", value);
  bool pci = false;
  uint64_t off = 0;
  if (!MmioAccess(e, addr, width, pci, off)) return;
  if (pci) {
    auto it = pci_.find(off & ~3ull);
    if (it != pci_.end()) {  // writes to absent registers go nowhere
      unsigned shift = unsigned(off & 3) * 8;
      uint32_t m = WidthMask(width) << shift;
      it->second = (it->second & ~m) | (value << shift);
    }
  } else {
    UartWrite(mmio_uart_, unsigned(off / hw::MmioUartStride), uint8_t(value));
  }
  trace_.Add(std::move(e));
}

void Machine::SetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg, uint32_t value) {
  pci_[PciKey(bus, dev, fn, reg)] = value;
}

std::optional<uint32_t> Machine::GetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg) const {
  auto it = pci_.find(PciKey(bus, dev, fn, reg));
  if (it == pci_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sim
