// The 16550 UARTs' registers as the driver sees them: the transmitter
// records every byte, its line status shows ready as the scenario chooses,
// nothing is ever received. Shared by the port-mapped UART (a device on the
// port bus) and the memory-mapped one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/port_device.h"

namespace sim {

// Line-status behaviour of a UART's transmitter: when reads of the line
// status register show bit 5 (transmit holding register empty).
enum class TxReady {
  Always,      // on every read
  AfterReads,  // from the Nth read counted since the last transmitted byte (N = ready_after)
  Never,       // on no read
};

struct UartState {
  TxReady ready = TxReady::Always;
  uint32_t ready_after = 1;
  uint8_t modem_status = 0xB0;       // clear to send, data set ready, carrier detect
  std::vector<uint8_t> transmitted;  // every byte written to the transmit holding register
  uint8_t regs[8] = {};              // the other registers, kept as written
  uint32_t status_reads = 0;         // line-status reads since the last transmitted byte
  std::string Text() const { return std::string(transmitted.begin(), transmitted.end()); }
};

uint8_t UartRead(UartState& u, unsigned reg);
void UartWrite(UartState& u, unsigned reg, uint8_t value);

// The port-mapped UART: eight byte-wide registers.
class PortUart : public PortDevice {
 public:
  explicit PortUart(UartState& state) : state_(state) {}
  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  UartState& state_;
};

}  // namespace sim
