// Memory copy and zero, GUID compare and copy, in plain loops.
//
// The image defines memcpy and memset in terms of CopyMem and ZeroMem, so the
// compiler must never turn these loops back into calls to them: clang is told
// so per function, gcc is kept off its loop-to-library-call pattern pass.
#include "framework/memory_ops.h"

#if defined(__clang__)
#define SMMRESET_PLAIN_LOOPS __attribute__((no_builtin("memcpy", "memmove", "memset")))
#else
#define SMMRESET_PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

namespace {

// A 64-bit quantity at any byte address; also allowed to alias any object.
typedef UINT64 __attribute__((aligned(1), may_alias)) UnalignedUint64;

}  // namespace

SMMRESET_PLAIN_LOOPS VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  // The destination starts inside the source: copy from the end down so no
  // source byte is overwritten before it is read.
  if (To > From && To < From + Length) {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }
  UINTN Offset = 0;
  for (; Length - Offset >= 8; Offset += 8) {
    *reinterpret_cast<UnalignedUint64*>(To + Offset) =
        *reinterpret_cast<const UnalignedUint64*>(From + Offset);
  }
  for (; Offset < Length; Offset++) {
    To[Offset] = From[Offset];
  }
  return Destination;
}

SMMRESET_PLAIN_LOOPS VOID* ZeroMem(VOID* Buffer, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Buffer);
  UINTN Offset = 0;
  for (; Length - Offset >= 8; Offset += 8) {
    *reinterpret_cast<UnalignedUint64*>(To + Offset) = 0;
  }
  for (; Offset < Length; Offset++) {
    To[Offset] = 0;
  }
  return Buffer;
}

BOOLEAN CompareGuid(const EFI_GUID* Guid1, const EFI_GUID* Guid2) {
  const UnalignedUint64* Left = reinterpret_cast<const UnalignedUint64*>(Guid1);
  const UnalignedUint64* Right = reinterpret_cast<const UnalignedUint64*>(Guid2);
  return (Left[0] == Right[0] && Left[1] == Right[1]) ? TRUE : FALSE;
}

EFI_GUID* CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source) {
  UnalignedUint64* To = reinterpret_cast<UnalignedUint64*>(Destination);
  const UnalignedUint64* From = reinterpret_cast<const UnalignedUint64*>(Source);
  To[0] = From[0];
  To[1] = From[1];
  return Destination;
}
