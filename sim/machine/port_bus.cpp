// The port bus: which device decodes a port (a table of windows, in order),
// the io-read and io-write events, and what follows a write (the end of the
// run it starts, the SMI it raises).
#include <string>

#include "sim/machine/machine.h"
#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

uint16_t Machine::Pm1EventBase() const { return pm_.Word(hw::PmPm1EventBlock); }
uint16_t Machine::Pm1ControlPort() const { return pm_.Word(hw::PmPm1ControlBlock); }
uint16_t Machine::Gpe0Base() const { return pm_.Word(hw::PmGpe0Block); }

void Machine::SetBoard(Board board) {
  config.board = board;
  WirePorts();
}

void Machine::WirePorts() {
  const bool q35 = config.board == Board::Q35;
  // The fixed ports first, then the stream port, then the blocks whose base
  // moves. q35 has no PM register file and no ACPI blocks where the driver
  // looks (their bases read 0): its accesses land on the DMA channels. Run
  // with -nodefaults it has no 16550 either: that port floats high.
  ports_ = {
      {hw::PmIndexPort, nullptr, 2, q35 ? static_cast<PortDevice*>(&q35_pm_) : &pm_, PmRegisterFile::IndexOffset},
      {hw::ResetControlPort, nullptr, 1, q35 ? static_cast<PortDevice*>(&q35_reset_) : &reset_, 0},
      {hw::PostPort, nullptr, 1, &post_, PostDisplayPorts::DisplayOffset},
      {hw::PostExtendedPort, nullptr, 1, &post_, PostDisplayPorts::ExtendedOffset},
      {hw::DebuggerTrapPort, nullptr, 1, &debugger_ports_, DebuggerPorts::TrapOffset},
      {hw::DebuggerPort, nullptr, 1, &debugger_ports_, DebuggerPorts::NoticeOffset},
      {hw::SmiCommandPort, nullptr, 2, &smi_, 0},
      {0, [](const Machine& m) { return m.config.post_stream_port; }, 1, &stream_, 0},
  };
  if (q35) {
    ports_.push_back({0, nullptr, Q35DmaChannels::PortCount, &q35_dma_, 0});
    return;
  }
  ports_.insert(ports_.end(), {
      {0, [](const Machine& m) { return m.config.io_uart_base; }, hw::UartRegisterCount, &io_uart_port_, 0},
      {0, [](const Machine& m) { return m.Pm1EventBase(); }, hw::Pm1EventBlockSize, &pm1_event_block_, 0},
      {0, [](const Machine& m) { return m.Pm1ControlPort(); }, hw::Pm1ControlBlockSize, &pm1_control_block_, 0},
      {0, [](const Machine& m) { return m.Gpe0Base(); }, hw::Gpe0BlockSize, &gpe0_block_, 0},
  });
}

PortDevice* Machine::DecodePort(uint16_t port, unsigned& offset) const {
  for (const PortWindow& w : ports_) {
    const uint16_t base = w.moving ? w.moving(*this) : w.fixed;
    if (port >= base && unsigned(port - base) < w.size) {
      offset = w.first_offset + (port - base);
      return w.device;
    }
  }
  offset = 0;
  return nullptr;
}

uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  Event e("io-read");
  e.Int("port", port).Int("width", width);
  if (!ValidWidth(width)) {
    FaultEvent(std::move(e), "no " + std::to_string(width) + "-bit port access");
    return 0xFFFFFFFFu;
  }
  unsigned offset = 0;
  PortDevice* device = DecodePort(port, offset);
  PortEffect effect;
  uint32_t v = 0;
  if ((device == nullptr || !device->Readable()) && config.board == Board::Q35) {
    v = WidthMask(width);  // q35: nothing decodes it, the bus floats high
  } else if (device == nullptr || !device->Readable()) {
    effect.fault = "no device reads port " + HexNumber(port);
  } else {
    v = device->Read(offset, width, effect);
  }
  if (!effect.fault.empty()) {
    FaultEvent(std::move(e), effect.fault);
    return WidthMask(width);
  }
  v &= WidthMask(width);
  trace_.Add(std::move(e.Int("value", v)));
  return v;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  Event e("io-write");
  e.Int("port", port).Int("width", width);
  if (!ValidWidth(width)) {
    e.Int("value", value);
    FaultEvent(std::move(e), "no " + std::to_string(width) + "-bit port access");
    return;
  }
  value &= WidthMask(width);
  e.Int("value", value);
  unsigned offset = 0;
  PortDevice* device = DecodePort(port, offset);
  // The stream hears every write of its port, whichever device decodes it.
  if (port == config.post_stream_port) stream_.Observe(width, value);
  PortEffect effect;
  if (device == nullptr && config.board == Board::Q35) {
    // q35: the write goes nowhere
  } else if (device == nullptr) {
    effect.fault = "no device at port " + HexNumber(port);
  } else {
    device->Write(offset, width, value, effect);
  }
  if (!effect.fault.empty()) {
    FaultEvent(std::move(e), effect.fault);
    return;
  }
  trace_.Add(std::move(e));
  if (effect.ends) Stop(*effect.ends, effect.why);
  // The SMI follows the write that raised it, once the write is complete.
  if (effect.raises_smi && smi_handler_) smi_handler_(smi_.command(), smi_.data());
}

void Machine::SetSmiHandler(std::function<void(uint8_t command, uint8_t data)> handler) {
  smi_handler_ = std::move(handler);
}

}  // namespace sim
