// The ACPI blocks' registers as the port bus sees them.
#include "sim/machine/acpi_blocks.h"

#include <cstring>

#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

// Registers take consecutive offsets in list order. The first one that would exceed two registers
// or eight bytes ends the list, and it and the rest are left out.
AcpiBlock::AcpiBlock(const char* what, std::initializer_list<Register> registers) : what_(what) {
  for (const Register& r : registers) {
    if (count_ == MaxRegisters || size_ + r.size > MaxBytes) break;
    registers_[count_++] = r;
    size_ += r.size;
  }
}

// The whole access must fit, not just its first byte: in a 4-byte block, 16 bits at offset 3 need
// 5 bytes and fault.
bool AcpiBlock::Fits(unsigned offset, unsigned width, PortEffect& effect) const {
  if (offset + width / 8 <= size_) return true;
  effect.fault = "access runs past " + what_;
  return false;
}

// Little-endian host: a register's bytes are its value as the block holds it.
void AcpiBlock::Pack(uint8_t* bytes) const {
  // The increment runs after the copy, so `at` moves on by the size of the register just copied.
  for (unsigned i = 0, at = 0; i < count_; at += registers_[i++].size)
    std::memcpy(bytes + at, registers_[i].value, registers_[i].size);
}

void AcpiBlock::Unpack(const uint8_t* bytes) {
  for (unsigned i = 0, at = 0; i < count_; at += registers_[i++].size)
    std::memcpy(registers_[i].value, bytes + at, registers_[i].size);
}

bool AcpiBlock::ClearsOnOne(unsigned byte) const {
  for (unsigned i = 0, at = 0; i < count_; at += registers_[i++].size)
    if (byte >= at && byte < at + registers_[i].size) return registers_[i].clears_on_one;
  return false;
}

uint32_t AcpiBlock::Read(unsigned offset, unsigned width, PortEffect& effect) {
  if (!Fits(offset, width, effect)) return 0;
  uint8_t bytes[MaxBytes];
  Pack(bytes);
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; i++) v |= uint32_t(bytes[offset + i]) << (8 * i);
  return v;
}

void AcpiBlock::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) {
  if (!Fits(offset, width, effect)) return;
  uint8_t bytes[MaxBytes];
  // Starting from the current bytes lets Unpack store back unchanged those the access doesn't
  // touch.
  Pack(bytes);
  for (unsigned i = 0; i < width / 8; i++) {
    const unsigned at = offset + i;
    const uint8_t b = uint8_t(value >> (8 * i));
    // Decided per byte, so one 32-bit write over PM1 status and enable clears bits in the first
    // and stores the second. Status 0x21 written with 0x01 becomes 0x20.
    bytes[at] = ClearsOnOne(at) ? uint8_t(bytes[at] & ~b) : b;
  }
  Unpack(bytes);
  // Called after Unpack, so an override sees the registers as the write left them.
  Written(offset, width, effect);
}

Pm1ControlBlock::Pm1ControlBlock(AcpiRegisters& r, const PmRegisterFile& pm)
    : AcpiBlock("the PM1 control register", {{&r.pm1_control, 2, false}}), r_(r), pm_(pm) {}

void Pm1ControlBlock::Written(unsigned offset, unsigned width, PortEffect& effect) {
  // The merged register, not the written value: a high-byte write is judged with the low byte
  // already held.
  const uint16_t control = r_.pm1_control;
  // The sleep bits are in the high byte: a write of the low byte alone starts nothing.
  if (offset + width / 8 > 1 && (control & hw::Pm1SleepEnable) &&
      (control & hw::Pm1SleepTypeMask) == hw::Pm1SleepTypeS5) {
    effect.ends = Outcome::PowerOff;
    effect.why = "PM1 control " + HexNumber(pm_.Word(hw::PmPm1ControlBlock)) + " written " + HexNumber(control) +
                 ": sleep type 5 entered";
  }
}

}  // namespace sim
