// Memory copy and zero, GUID compare and copy, against a reference model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/memory_ops.h"

namespace {

// Runs CopyMem and ZeroMem beside memmove and memset on twin arenas of 64 bytes, then compares the
// arenas whole, so a wrong byte inside the range and a stray write next to it both fail. The GUID
// tests place their operands at odd offsets and check that the compare notices a change in a
// single byte and that the copy stays within its sixteen bytes.
constexpr size_t ArenaSize = 64;

// The step of 7 is odd, so the 64 values are all different modulo 256 and a byte copied from the
// wrong place shows up.
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> Bytes(ArenaSize);
  for (size_t Index = 0; Index < ArenaSize; Index++) {
    Bytes[Index] = static_cast<uint8_t>(0xA0 + Index * 7);
  }
  return Bytes;
}

// Every length from 0 to 20 at every offset pair within a small arena covers
// overlap in both directions, exact overlap, the 8-byte blocks and their
// 0 to 7 byte tails, and misaligned addresses.
TEST(CopyMem, MatchesMemmoveForEveryOverlapAndLength) {
  for (size_t Length = 0; Length <= 20; Length++) {
    // Ranges end at byte 40 or before, which leaves at least 24 bytes of arena behind them to
    // reveal an overrun.
    for (size_t From = 0; From + Length <= 40; From++) {
      for (size_t To = 0; To + Length <= 40; To++) {
        std::vector<uint8_t> Actual = Pattern();
        std::vector<uint8_t> Expected = Pattern();
        std::memmove(Expected.data() + To, Expected.data() + From, Length);
        VOID* Result = CopyMem(Actual.data() + To, Actual.data() + From, Length);
        ASSERT_EQ(Result, Actual.data() + To);
        ASSERT_EQ(Actual, Expected) << "length " << Length << " from " << From << " to " << To;
      }
    }
  }
}

TEST(CopyMem, SeparateBuffersLeaveTheSurroundingBytesAlone) {
  std::vector<uint8_t> Source = Pattern();
  std::vector<uint8_t> Destination(ArenaSize, 0x5A);
  CopyMem(Destination.data() + 3, Source.data() + 1, 29);
  for (size_t Index = 0; Index < ArenaSize; Index++) {
    // Source bytes 1 to 29 land at 3 to 31: index 3 takes Source[1] and index 31 takes Source[29].
    uint8_t Want = (Index >= 3 && Index < 32) ? Source[Index - 2] : 0x5A;
    ASSERT_EQ(Destination[Index], Want) << "byte " << Index;
  }
}

TEST(ZeroMem, ClearsExactlyTheRangeForEveryLengthAndOffset) {
  for (size_t Length = 0; Length <= 20; Length++) {
    for (size_t Offset = 0; Offset < 9; Offset++) {
      std::vector<uint8_t> Actual = Pattern();
      std::vector<uint8_t> Expected = Pattern();
      std::memset(Expected.data() + Offset, 0, Length);
      ASSERT_EQ(ZeroMem(Actual.data() + Offset, Length), Actual.data() + Offset);
      ASSERT_EQ(Actual, Expected) << "length " << Length << " offset " << Offset;
    }
  }
}

TEST(Guid, CompareLooksAtBothHalvesAtAnyAlignment) {
  const EFI_GUID Base = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F}};
  // Each row is 33 bytes long, so Left sits at offset 1 and Right at offset 33 + 3 = 36: neither
  // is 8-byte aligned, and the two are misaligned differently.
  alignas(16) uint8_t Storage[2][17 + sizeof(EFI_GUID)];
  EFI_GUID* Left = reinterpret_cast<EFI_GUID*>(&Storage[0][1]);
  EFI_GUID* Right = reinterpret_cast<EFI_GUID*>(&Storage[1][3]);
  std::memcpy(Left, &Base, sizeof(Base));
  std::memcpy(Right, &Base, sizeof(Base));
  EXPECT_EQ(CompareGuid(Left, Right), TRUE);

  // A change in any byte makes them differ, the first half or the second.
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    // Restored on each pass, so exactly one byte differs at a time.
    std::memcpy(Right, &Base, sizeof(Base));
    reinterpret_cast<uint8_t*>(Right)[Byte] ^= 0x01;
    EXPECT_EQ(CompareGuid(Left, Right), FALSE) << "byte " << Byte;
  }
}

TEST(Guid, CopyWritesSixteenBytesAndReturnsTheDestination) {
  const EFI_GUID Source = {0xBB74386F, 0xDFFF, 0x4C36, {0x8A, 0x2E, 0xDE, 0x2D, 0x3A, 0x62, 0x2B, 0x85}};
  // One guard byte on each side of the GUID shows a write outside it.
  uint8_t Storage[1 + sizeof(EFI_GUID) + 1];
  std::memset(Storage, 0x77, sizeof(Storage));
  EFI_GUID* Destination = reinterpret_cast<EFI_GUID*>(&Storage[1]);
  EXPECT_EQ(CopyGuid(Destination, &Source), Destination);
  EXPECT_EQ(std::memcmp(&Storage[1], &Source, sizeof(Source)), 0);
  EXPECT_EQ(Storage[0], 0x77);
  EXPECT_EQ(Storage[sizeof(Storage) - 1], 0x77);
}

}  // namespace
