// The decoder knows the forms the primitives use and the architectural
// variants of the same instructions, and nothing else.
#include <gtest/gtest.h>

#include <vector>

#include "image/engine/x86_decode.h"

namespace {

using namespace image;

struct Case {
  std::vector<uint8_t> bytes;
  TrapOp op;
  unsigned length, width;
  bool port_in_dx;
  uint16_t port;
  unsigned control, gpr;
};

TEST(X86Decode, PrivilegedInstructions) {
  const Case cases[] = {
      {{0xEC}, TrapOp::In, 1, 8, true, 0, 0, 0},
      {{0x66, 0xED}, TrapOp::In, 2, 16, true, 0, 0, 0},
      {{0xED}, TrapOp::In, 1, 32, true, 0, 0, 0},
      {{0xEE}, TrapOp::Out, 1, 8, true, 0, 0, 0},
      {{0x66, 0xEF}, TrapOp::Out, 2, 16, true, 0, 0, 0},
      {{0xEF}, TrapOp::Out, 1, 32, true, 0, 0, 0},
      {{0xE4, 0x80}, TrapOp::In, 2, 8, false, 0x80, 0, 0},
      {{0x66, 0xE5, 0x71}, TrapOp::In, 3, 16, false, 0x71, 0, 0},
      {{0xE6, 0x80}, TrapOp::Out, 2, 8, false, 0x80, 0, 0},
      {{0xE7, 0xE0}, TrapOp::Out, 2, 32, false, 0xE0, 0, 0},
      {{0x0F, 0x32}, TrapOp::Rdmsr, 2, 0, true, 0, 0, 0},
      {{0x0F, 0x30}, TrapOp::Wrmsr, 2, 0, true, 0, 0, 0},
      {{0x0F, 0x31}, TrapOp::Rdtsc, 2, 0, true, 0, 0, 0},
      {{0x0F, 0x01, 0xF9}, TrapOp::Rdtscp, 3, 0, true, 0, 0, 0},
      {{0x0F, 0x20, 0xE0}, TrapOp::ReadCr, 3, 0, true, 0, 4, 0},    // mov %cr4, %rax
      {{0x0F, 0x22, 0xE1}, TrapOp::WriteCr, 3, 0, true, 0, 4, 1},   // mov %rcx, %cr4
      {{0x0F, 0x21, 0xD0}, TrapOp::ReadDr, 3, 0, true, 0, 2, 0},    // mov %dr2, %rax
      {{0x0F, 0x21, 0xD8}, TrapOp::ReadDr, 3, 0, true, 0, 3, 0},    // mov %dr3, %rax
      {{0x0F, 0x21, 0xF8}, TrapOp::ReadDr, 3, 0, true, 0, 7, 0},    // mov %dr7, %rax
      {{0x0F, 0x23, 0xD1}, TrapOp::WriteDr, 3, 0, true, 0, 2, 1},   // mov %rcx, %dr2
      {{0x0F, 0x23, 0xF9}, TrapOp::WriteDr, 3, 0, true, 0, 7, 1},   // mov %rcx, %dr7
      {{0x41, 0x0F, 0x22, 0xE0}, TrapOp::WriteCr, 4, 0, true, 0, 4, 8},  // mov %r8, %cr4
      {{0x0F, 0xA2}, TrapOp::None, 0, 0, true, 0, 0, 0},   // CPUID never faults
      {{0xF4}, TrapOp::None, 0, 0, true, 0, 0, 0},         // HLT is not modelled
      {{0x0F, 0x01, 0xF8}, TrapOp::None, 0, 0, true, 0, 0, 0},
      {{0xE4}, TrapOp::None, 0, 0, true, 0, 0, 0},         // cut short
      {{0x0F}, TrapOp::None, 0, 0, true, 0, 0, 0},
      {{}, TrapOp::None, 0, 0, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Decoded d = DecodePrivileged(c.bytes.data(), c.bytes.size());
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(d.op, c.op);
    if (c.op == TrapOp::None) continue;
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.port_in_dx, c.port_in_dx);
    if (!c.port_in_dx) {
      EXPECT_EQ(d.port, c.port);
    }
    EXPECT_EQ(d.control, c.control);
    EXPECT_EQ(d.gpr, c.gpr);
  }
}

struct MemCase {
  std::vector<uint8_t> bytes;
  TrapOp op;
  unsigned length, width, gpr, base;
  int32_t disp;
  bool high_byte;
};

TEST(X86Decode, DeviceLoadsAndStores) {
  const MemCase cases[] = {
      {{0x8A, 0x01}, TrapOp::Load, 2, 8, 0, 1, 0, false},          // movb (%rcx), %al
      {{0x66, 0x8B, 0x01}, TrapOp::Load, 3, 16, 0, 1, 0, false},   // movw (%rcx), %ax
      {{0x8B, 0x01}, TrapOp::Load, 2, 32, 0, 1, 0, false},         // movl (%rcx), %eax
      {{0x88, 0x11}, TrapOp::Store, 2, 8, 2, 1, 0, false},         // movb %dl, (%rcx)
      {{0x66, 0x89, 0x11}, TrapOp::Store, 3, 16, 2, 1, 0, false},  // movw %dx, (%rcx)
      {{0x89, 0x11}, TrapOp::Store, 2, 32, 2, 1, 0, false},        // movl %edx, (%rcx)
      {{0x8B, 0x41, 0x14}, TrapOp::Load, 3, 32, 0, 1, 0x14, false},           // 0x14(%rcx)
      {{0x41, 0x89, 0x90, 0x00, 0x10, 0, 0}, TrapOp::Store, 7, 32, 2, 8, 0x1000, false},  // %edx, 0x1000(%r8)
      {{0x88, 0x31}, TrapOp::Store, 2, 8, 6, 1, 0, true},          // movb %dh, (%rcx)
      {{0x8B, 0x04, 0x24}, TrapOp::Load, 3, 32, 0, 4, 0, false},   // (%rsp) through a SIB byte
      {{0x48, 0x8B, 0x01}, TrapOp::None, 0, 0, 0, 0, 0, false},    // 64-bit: not on the bus model
      {{0x8B, 0x05, 0, 0, 0, 0}, TrapOp::None, 0, 0, 0, 0, 0, false},  // RIP-relative
      {{0x8B, 0x04, 0x88}, TrapOp::None, 0, 0, 0, 0, 0, false},    // indexed
      {{0x8B, 0xC1}, TrapOp::None, 0, 0, 0, 0, 0, false},          // register to register
      {{0xC7, 0x01, 1, 0, 0, 0}, TrapOp::None, 0, 0, 0, 0, 0, false},
      {{0x8B}, TrapOp::None, 0, 0, 0, 0, 0, false},
  };
  for (const MemCase& c : cases) {
    Decoded d = DecodeMemoryAccess(c.bytes.data(), c.bytes.size());
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(d.op, c.op);
    if (c.op == TrapOp::None) continue;
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.gpr, c.gpr);
    EXPECT_EQ(d.base, c.base);
    EXPECT_EQ(d.disp, c.disp);
    EXPECT_EQ(d.high_byte, c.high_byte);
  }
}

}  // namespace
