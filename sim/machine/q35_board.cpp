// The q35 board's stand-ins for the devices q35 lacks or has otherwise:
// the PM index and data ports, the DMA channel registers the ACPI block
// accesses land on, and the reset control register.
#include "sim/machine/q35_board.h"

#include <cstring>
#include <string>

#include "sim/machine/board.h"
#include "sim/machine/registers.h"
#include "sim/machine/reset_control.h"
#include "sim/trace/hex.h"

namespace sim {

// On an unknown name *out keeps its old value, so a caller's default survives. The match is exact,
// case included.
bool ParseBoard(const std::string& text, Board* out) {
  if (text == "simulated") *out = Board::Simulated;
  else if (text == "q35") *out = Board::Q35;
  else return false;
  return true;
}

bool ParseMsrAnswers(const std::string& text, MsrAnswers* out) {
  if (text == "machine") *out = MsrAnswers::Machine;
  else if (text == "q35") *out = MsrAnswers::Q35;
  else return false;
  return true;
}

const char* BoardName(Board b) { return b == Board::Q35 ? "q35" : "simulated"; }
const char* MsrAnswersName(MsrAnswers m) { return m == MsrAnswers::Q35 ? "q35" : "machine"; }

uint32_t Q35PmPorts::Read(unsigned /*offset*/, unsigned /*width*/, PortEffect& /*effect*/) { return 0; }

void Q35PmPorts::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& /*effect*/) {
  // Wider writes are dropped without a fault, since on this board nothing answers at these ports.
  if (width != 8) return;
  if (offset == PmRegisterFile::IndexOffset) pm_.index = uint8_t(value);
  else pm_.regs[pm_.index] = uint8_t(value);
}

// One flip-flop serves every channel, and reads and writes both toggle it. After an odd number of
// byte accesses, the next one takes the high byte, whatever its port.
uint8_t Q35DmaChannels::ReadByte(unsigned port) {
  const bool high = Toggle();
  const uint16_t v = (port & 1) ? base_[port] : current_address_[port / 2];
  return uint8_t(high ? v >> 8 : v);
}

void Q35DmaChannels::WriteByte(unsigned port, uint8_t value) {
  if (Toggle()) {
    base_[port] = uint16_t((base_[port] & 0x00FF) | value << 8);
    // Clearing bit 0 finds the channel's address from either port, so the high byte of a count
    // reloads the address too: port 3 loads current_address_[1] from base_[2].
    current_address_[port / 2] = base_[port & ~1u];
  } else {
    base_[port] = uint16_t((base_[port] & 0xFF00) | value);
  }
}

uint32_t Q35DmaChannels::Read(unsigned offset, unsigned width, PortEffect& /*effect*/) {
  uint32_t v = 0;
  // Bytes past port 7 read 0xFF and leave the flip-flop alone.
  for (unsigned i = 0; i < width / 8; i++)
    v |= uint32_t(offset + i < PortCount ? ReadByte(offset + i) : 0xFF) << (8 * i);
  return v;
}

void Q35DmaChannels::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& /*effect*/) {
  // With the flip-flop clear, a 16-bit 0x1234 at offset 0 puts 0x34 in the low byte of base_[0]
  // and 0x12 in the high byte of base_[1], because the port moves on with each byte.
  for (unsigned i = 0; i < width / 8; i++)
    if (offset + i < PortCount) WriteByte(offset + i, uint8_t(value >> (8 * i)));
}

uint32_t Q35ResetControl::Read(unsigned /*offset*/, unsigned width, PortEffect& /*effect*/) {
  return width == 8 ? value : WidthMask(width);
}

void Q35ResetControl::Write(unsigned /*offset*/, unsigned width, uint32_t written, PortEffect& effect) {
  if (width != 8) return;
  // The CPU-reset bit is never stored, so no earlier write can mask a later one: 0x0A is kept as
  // 0x0A, while 0x06 ends in a reset and leaves value unchanged.
  if (!(written & hw::ResetCpuBit)) {
    value = uint8_t(written & (hw::ResetSystemBit | hw::ResetFullBit));
    return;
  }
  const uint8_t prev = value;
  EndInReset(pm_, written, prev, effect);
}

}  // namespace sim
