// The candidate methods, built from the driver's own (memory_ops_methods.h)
// and compiled like the driver's copy, general registers only.
#include "bench/memory_ops_candidates.h"

#include "framework/memory_ops_methods.h"

namespace candidates {

using namespace memory_methods;

SMMRESET_PLAIN_LOOPS void* CopyBlocks(void* Destination, const void* Source, size_t Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  // Length 0 to 32 goes to CopyShort, 33 to 64 to CopyTwoBlocks, and 65 upwards to
  // CopyBlocksBackward.
  if (Length <= 32) {
    CopyShort(To, From, Length);
  } else if (Length <= 64) {
    CopyTwoBlocks(To, From, Length);
  } else {
    CopyBlocksBackward(To, From, Length);
  }
  return Destination;
}

SMMRESET_PLAIN_LOOPS void* ZeroBlocks(void* Destination, size_t Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  if (Length > 64) [[unlikely]] {
    // The qualifier is needed: a plain ZeroBlocks would find this wrapper first and recurse
    // without end.
    memory_methods::ZeroBlocks(To, Length);
  } else {
    ZeroShort(To, Length);
  }
  return Destination;
}

// No branch on Length, so short copies show the string method's cost too.
void* CopyString(void* Destination, const void* Source, size_t Length) {
  StringCopy(static_cast<UINT8*>(Destination), static_cast<const UINT8*>(Source), Length);
  return Destination;
}

void* ZeroString(void* Destination, size_t Length) {
  StringZero(static_cast<UINT8*>(Destination), Length);
  return Destination;
}

// Copies upwards, so a destination slightly above an overlapping source would overwrite bytes not
// yet read.
SMMRESET_PLAIN_LOOPS void* CopyLoop8(void* Destination, const void* Source, size_t Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  size_t Offset = 0;
  // Offset never exceeds Length, so the unsigned difference cannot wrap. Length 20 moves words at
  // 0 and 8, then leaves bytes 16 to 19.
  for (; Length - Offset >= 8; Offset += 8) {
    Store64(To + Offset, Load64(From + Offset));
  }
  for (; Offset < Length; Offset++) {
    To[Offset] = From[Offset];
  }
  return Destination;
}

SMMRESET_PLAIN_LOOPS void* ZeroLoop8(void* Destination, size_t Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  size_t Offset = 0;
  for (; Length - Offset >= 8; Offset += 8) {
    Store64(To + Offset, 0);
  }
  // At most seven bytes remain here; a Length below 8 is zeroed entirely by this loop.
  for (; Offset < Length; Offset++) {
    To[Offset] = 0;
  }
  return Destination;
}

}  // namespace candidates
