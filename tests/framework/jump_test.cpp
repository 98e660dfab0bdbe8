// The saved-context return: LongJump comes back from SetJump with its value
// and with every register the firmware calling convention asks to be kept.
#include <gtest/gtest.h>

#include <string>

#include "framework/jump.h"

extern "C" void EFIAPI JumpProbe(JumpBuffer* Buffer, UINT64* Out);

namespace {

TEST(Jump, RestoresEveryCalleeSavedRegisterAndReturnsTheValue) {
  JumpBuffer Buffer = {};
  UINT64 Out[33] = {};
  JumpProbe(&Buffer, Out);

  EXPECT_EQ(Out[0], 0x1234u) << "SetJump's second return value";
  const char* Names[] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
  for (int Index = 0; Index < 8; Index++) {
    EXPECT_EQ(Out[1 + Index], 0x1111111111111101ull + Index) << Names[Index];
  }
  EXPECT_EQ(Out[9], 0x7F80u) << "MXCSR";
  EXPECT_EQ(Out[10], 0x0F7Fu) << "x87 control word";
  for (int Xmm = 6; Xmm <= 15; Xmm++) {
    UINT64 Want = std::stoull("22222222222222" + std::to_string(Xmm), nullptr, 16);
    EXPECT_EQ(Out[11 + 2 * (Xmm - 6)], Want) << "XMM" << Xmm << " low";
    EXPECT_EQ(Out[12 + 2 * (Xmm - 6)], Want) << "XMM" << Xmm << " high";
  }
  EXPECT_EQ(Out[31], Out[32]) << "RSP after the return equals RSP before the call";
}

// Leaves through the buffer from a nested call, as the driver's exit does.
[[gnu::noinline]] void LeaveInner(JumpBuffer* Buffer, UINTN Value) { LongJump(Buffer, Value); }
[[gnu::noinline]] void LeaveOuter(JumpBuffer* Buffer, UINTN Value) {
  LeaveInner(Buffer, Value);
}

JumpBuffer mBuffer;
int mPasses;

[[gnu::noinline]] UINTN RoundTrip(UINTN Value) {
  mPasses = 0;
  UINTN Result = SetJump(&mBuffer);
  mPasses++;
  if (Result == 0) {
    LeaveOuter(&mBuffer, Value);
  }
  return Result;
}

TEST(Jump, ReturnsZeroFirstThenTheValueGivenFromADeeperCall) {
  for (UINTN Value : {static_cast<UINTN>(-1), static_cast<UINTN>(1),
                      static_cast<UINTN>(0x8000000000000000ull)}) {
    EXPECT_EQ(RoundTrip(Value), Value);
    EXPECT_EQ(mPasses, 2) << "SetJump returned once on saving and once through LongJump";
  }
}

}  // namespace
