// The ACPI PM1 event, PM1 control and GPE0 blocks: registers on the port
// bus at the bases the PM register file gives, whose status bits clear when
// written with one, and the power-off that sleep type 5 starts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "sim/machine/pm_registers.h"
#include "sim/machine/port_device.h"

namespace sim {

struct AcpiRegisters {
  uint16_t pm1_status = 0, pm1_enable = 0, pm1_control = 0;
  uint32_t gpe0_status = 0, gpe0_enable = 0;
};

// One block: its registers laid out one after the other, low byte first.
class AcpiBlock : public PortDevice {
 public:
  struct Register {
    void* value;         // a uint16_t or uint32_t of AcpiRegisters
    unsigned size;       // its bytes
    bool clears_on_one;  // a status register: a one written clears the bit
  };
  // What: the block as a fault names it ("the GPE0 block").
  AcpiBlock(const char* what, std::initializer_list<Register> registers);

  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 protected:
  // After a write that fitted the block.
  virtual void Written(unsigned /*offset*/, unsigned /*width*/, PortEffect& /*effect*/) {}

 private:
  static constexpr unsigned MaxRegisters = 2, MaxBytes = 8;
  bool Fits(unsigned offset, unsigned width, PortEffect& effect) const;
  // The one packing of the registers into the block's bytes and back.
  void Pack(uint8_t* bytes) const;
  void Unpack(const uint8_t* bytes);
  bool ClearsOnOne(unsigned byte) const;

  std::string what_;
  Register registers_[MaxRegisters] = {};
  unsigned count_ = 0, size_ = 0;
};

// PM1 control: a write that completes sleep enable with sleep type 5 powers off.
class Pm1ControlBlock : public AcpiBlock {
 public:
  Pm1ControlBlock(AcpiRegisters& r, const PmRegisterFile& pm);

 protected:
  void Written(unsigned offset, unsigned width, PortEffect& effect) override;

 private:
  const AcpiRegisters& r_;
  const PmRegisterFile& pm_;
};

}  // namespace sim
