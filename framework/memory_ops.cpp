// Memory copy and zero, GUID compare and copy.
//
// Copy and zero use general registers only (firmware may enter SMM without a
// usable FPU state): short ranges go through 8-byte blocks, longer ones
// through the string instructions, which move a cache line per step or more.
// The string instructions run in pieces of a few KiB: on some processors
// one very long REP MOVSB or STOSB is slower than the same bytes in pieces,
// and the restart of each piece costs little against its length.
//
// The image defines memcpy and memset in terms of CopyMem and ZeroMem, so the
// compiler must never turn these loops back into calls to them: clang is told
// so per function, gcc is kept off its loop-to-library-call pattern pass. gcc
// is also kept from vectorising them, so the hosted build times the same
// general-register code the image runs.
#include "framework/memory_ops.h"

#if defined(__clang__)
#define SMMRESET_PLAIN_LOOPS __attribute__((no_builtin("memcpy", "memmove", "memset")))
#else
#define SMMRESET_PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")))
#endif

namespace {

// A 64-bit quantity at any byte address; also allowed to alias any object.
typedef UINT64 __attribute__((aligned(1), may_alias)) UnalignedUint64;

// From this length on the string instructions beat the 8-byte blocks.
constexpr UINTN StringCopyThreshold = 512;
constexpr UINTN StringZeroThreshold = 512;
// Pieces of the string instructions. A long copy, one that hardly stays in
// the caches, asks for the source lines of the next piece before it moves the
// current one: on some processors the string instruction gains little from
// the hardware prefetcher, and a copy from memory then runs at half speed.
constexpr UINTN CopyPieceBytes = 16 * 1024;
constexpr UINTN PrefetchedCopyThreshold = 256 * 1024;
constexpr UINTN PrefetchedPieceBytes = 4 * 1024;
constexpr UINTN ZeroPieceBytes = 32 * 1024;
constexpr UINTN CacheLineBytes = 64;

// Forward, byte by byte in effect (the instruction's defined result), so a
// destination below an overlapping source is copied correctly too. The
// prefetch hint never goes past the source's end and changes no data.
inline void StringCopyForward(UINT8* To, const UINT8* From, UINTN Length) {
  const bool Prefetch = Length >= PrefetchedCopyThreshold;
  const UINTN PieceBytes = Prefetch ? PrefetchedPieceBytes : CopyPieceBytes;
  while (Length != 0) {
    UINTN Piece = Length < PieceBytes ? Length : PieceBytes;
    Length -= Piece;
    if (Prefetch) {
      UINTN Ahead = Length < PieceBytes ? Length : PieceBytes;
      for (UINTN Line = 0; Line < Ahead; Line += CacheLineBytes) {
        __asm__ volatile("prefetcht0 %0" : : "m"(From[Piece + Line]));
      }
    }
    __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Piece) : : "memory");
  }
}

inline void StringZero(UINT8* To, UINTN Length) {
  while (Length != 0) {
    UINTN Piece = Length < ZeroPieceBytes ? Length : ZeroPieceBytes;
    Length -= Piece;
    __asm__ volatile("rep stosb" : "+D"(To), "+c"(Piece) : "a"(0) : "memory");
  }
}

}  // namespace

SMMRESET_PLAIN_LOOPS VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  // The destination starts inside the source: copy from the end down so no
  // source byte is overwritten before it is read. Each 8-byte block is read
  // whole before it is written, and every block above it is already done.
  if (To > From && To < From + Length) {
    UINTN Offset = Length;
    for (; Offset >= 8; Offset -= 8) {
      UINT64 Block = *reinterpret_cast<const UnalignedUint64*>(From + Offset - 8);
      *reinterpret_cast<UnalignedUint64*>(To + Offset - 8) = Block;
    }
    for (; Offset > 0; Offset--) {
      To[Offset - 1] = From[Offset - 1];
    }
    return Destination;
  }
  if (Length >= StringCopyThreshold) {
    StringCopyForward(To, From, Length);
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
  if (Length >= StringZeroThreshold) {
    StringZero(To, Length);
    return Buffer;
  }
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
