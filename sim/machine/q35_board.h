// The q35 board: what QEMU's q35 machine answers where it lacks the
// devices the simulated south bridge has. Measured on QEMU with the
// project's ROM (docs/qemu-engine.md):
// - no device at the PM index and data ports 0xCD6/0xCD7: reads give 0x00,
//   writes reach nothing; so every ACPI block base the driver reads there
//   is 0, and its PM1 and GPE0 accesses land on the DMA controller's
//   channel registers at ports 0..7;
// - reset control 0xCF9: any write with the CPU-reset bit resets (no edge),
//   cold and warm alike; the register keeps the system and full bits;
// - ports no device decodes read all ones, writes go nowhere; run with
//   -nodefaults, as the QEMU engine runs it, q35 has no 16550 at the port
//   UART's base either.
#pragma once

#include <cstdint>

#include "sim/machine/pm_registers.h"
#include "sim/machine/port_device.h"

namespace sim {

// 0xCD6/0xCD7 on q35: reads 0x00; a write changes nothing the driver can
// read back. The written bytes are still kept in the PM register file
// (invisible to reads) so the reset that follows is named by the byte the
// driver wrote at the reset configuration, as the QEMU engine names it.
class Q35PmPorts : public PortDevice {
 public:
  explicit Q35PmPorts(PmRegisterFile& pm) : pm_(pm) {}
  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  PmRegisterFile& pm_;
};

// The first DMA controller's channel registers (ports 0..7: channel n's
// address at 2n, count at 2n+1), byte-wide behind one flip-flop that each
// byte toggles (low byte first). A write of an address's high byte loads
// the channel's current address, which an address read returns; a count
// read returns the written count. A 16- or 32-bit access is split into
// byte accesses of consecutive ports, as QEMU splits it.
class Q35DmaChannels : public PortDevice {
 public:
  static constexpr unsigned PortCount = 8;
  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  uint8_t ReadByte(unsigned port);
  void WriteByte(unsigned port, uint8_t value);
  bool Toggle() {
    const bool high = flip_flop_;
    flip_flop_ = !flip_flop_;
    return high;
  }
  uint16_t base_[PortCount] = {};  // address and count of each channel, as written
  uint16_t current_address_[PortCount / 2] = {};
  bool flip_flop_ = false;
};

// 0xCF9 on q35 (the reset control register of its LPC bridge).
class Q35ResetControl : public PortDevice {
 public:
  explicit Q35ResetControl(const PmRegisterFile& pm) : pm_(pm) {}
  uint8_t value = 0;
  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  const PmRegisterFile& pm_;
};

}  // namespace sim
