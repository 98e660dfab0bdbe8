// The 16550 registers' reads and writes.
#include "sim/machine/uart.h"

#include "sim/machine/registers.h"

namespace sim {

// Models the registers on a UartState the caller owns, so its settings and the bytes sent can be
// reached from outside the device. UartWrite records sent bytes and restarts the count of status
// reads; UartRead advances that count and derives transmitter readiness from it. PortUart adds the
// width check in front of both.
uint8_t UartRead(UartState& u, unsigned reg) {
  switch (reg) {
    case hw::UartThr: return 0;  // nothing is ever received
    case hw::UartLsr: {
      // Counted before the comparison, so ready_after = 1 shows ready on the first read and 3 on
      // the third.
      u.status_reads++;
      const bool ready = u.ready == TxReady::Always ||
                         (u.ready == TxReady::AfterReads && u.status_reads >= u.ready_after);
      return ready ? hw::LsrTransmitterEmpty : 0;
    }
    case hw::UartMsr: return u.modem_status;
    // The mask keeps the index inside the eight-byte array whatever reg is.
    default: return u.regs[reg & 7];
  }
}

void UartWrite(UartState& u, unsigned reg, uint8_t value) {
  switch (reg) {
    case hw::UartThr:
      u.transmitted.push_back(value);
      u.status_reads = 0;
      break;
    case hw::UartLsr:
    case hw::UartMsr: break;  // status registers ignore writes
    default: u.regs[reg & 7] = value;
  }
}

namespace {
constexpr const char* ByteOnly = "UART registers take 8-bit accesses";
}  // namespace

uint32_t PortUart::Read(unsigned offset, unsigned width, PortEffect& effect) {
  if (width != 8) {
    effect.fault = ByteOnly;
    return 0;
  }
  return UartRead(state_, offset);
}

void PortUart::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) {
  if (width != 8) {
    effect.fault = ByteOnly;
    return;
  }
  UartWrite(state_, offset, uint8_t(value));
}

}  // namespace sim
