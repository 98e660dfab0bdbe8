// The ways CopyMem and ZeroMem move bytes, each usable alone: memory_ops.cpp
// chooses among them by length, and the benchmark times each one by itself
// beside the C library, so the choice can be checked on the machine at hand.
//
// Every method uses general registers only (see memory_ops.cpp for why).
// The image defines memcpy and memset in terms of CopyMem and ZeroMem, so
// the compiler must never turn these loops back into calls to them: clang is
// told so per function, gcc is kept off its loop-to-library-call pattern
// pass. gcc is also kept from vectorising them, so the hosted driver runs
// general-register code as the image does (the benchmark builds them with
// -mgeneral-regs-only besides). A function that calls a method carries
// SMMRESET_PLAIN_LOOPS too, so gcc may inline the method.
#pragma once

#include "uefi/base.h"

#if defined(__clang__)
#define SMMRESET_PLAIN_LOOPS __attribute__((no_builtin("memcpy", "memmove", "memset")))
#else
#define SMMRESET_PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")))
#endif

namespace memory_methods {

// 2, 4 and 8 bytes at any byte address; also allowed to alias any object.
typedef UINT16 __attribute__((aligned(1), may_alias)) Unaligned16;
typedef UINT32 __attribute__((aligned(1), may_alias)) Unaligned32;
typedef UINT64 __attribute__((aligned(1), may_alias)) Unaligned64;

// Plain functions, not a template: a template argument would drop the
// typedef's alignment and leave an 8-byte-aligned access.
inline UINT64 Load64(const UINT8* At) { return *reinterpret_cast<const Unaligned64*>(At); }
inline UINT32 Load32(const UINT8* At) { return *reinterpret_cast<const Unaligned32*>(At); }
inline UINT16 Load16(const UINT8* At) { return *reinterpret_cast<const Unaligned16*>(At); }
inline void Store64(UINT8* At, UINT64 Bits) { *reinterpret_cast<Unaligned64*>(At) = Bits; }
inline void Store32(UINT8* At, UINT32 Bits) { *reinterpret_cast<Unaligned32*>(At) = Bits; }
inline void Store16(UINT8* At, UINT16 Bits) { *reinterpret_cast<Unaligned16*>(At) = Bits; }

// 32 bytes in four general registers: read whole before any of it is written.
struct Block {
  UINT64 Word[4];
};
inline Block LoadBlock(const UINT8* At) {
  return {{Load64(At), Load64(At + 8), Load64(At + 16), Load64(At + 24)}};
}
inline void StoreBlock(UINT8* At, const Block& Bits) {
  Store64(At, Bits.Word[0]);
  Store64(At + 8, Bits.Word[1]);
  Store64(At + 16, Bits.Word[2]);
  Store64(At + 24, Bits.Word[3]);
}

// Up to 32 bytes: a head and a tail move of the widest size that fits twice,
// overlapping when the length is not a whole number of moves. Every source
// byte is read before the first is written, so the result is right whichever
// way the ranges overlap, and no byte outside them is touched.
SMMRESET_PLAIN_LOOPS inline void CopyShort(UINT8* To, const UINT8* From, UINTN Length) {
  if (Length > 16) {
    UINT64 H0 = Load64(From), H1 = Load64(From + 8);
    UINT64 T0 = Load64(From + Length - 16), T1 = Load64(From + Length - 8);
    Store64(To, H0);
    Store64(To + 8, H1);
    Store64(To + Length - 16, T0);
    Store64(To + Length - 8, T1);
  } else if (Length >= 8) {
    UINT64 Head = Load64(From), Tail = Load64(From + Length - 8);
    Store64(To, Head);
    Store64(To + Length - 8, Tail);
  } else if (Length >= 4) {
    UINT32 Head = Load32(From), Tail = Load32(From + Length - 4);
    Store32(To, Head);
    Store32(To + Length - 4, Tail);
  } else if (Length >= 2) {
    UINT16 Head = Load16(From), Tail = Load16(From + Length - 2);
    Store16(To, Head);
    Store16(To + Length - 2, Tail);
  } else if (Length == 1) {
    To[0] = From[0];
  }
}

// 33 to 64 bytes between ranges that do not overlap: a head and a tail
// block, overlapping when the length is not 64.
SMMRESET_PLAIN_LOOPS inline void CopyTwoBlocks(UINT8* To, const UINT8* From, UINTN Length) {
  StoreBlock(To, LoadBlock(From));
  StoreBlock(To + Length - 32, LoadBlock(From + Length - 32));
}

// More than 32 bytes, highest block first. The first 32 source bytes are
// read before anything is written and stored last, so the blocks need no
// byte tail. Right for separate ranges and for a destination inside its
// source: each block is read whole before it is written, and a write only
// reaches source bytes that were already read.
SMMRESET_PLAIN_LOOPS inline void CopyBlocksBackward(UINT8* To, const UINT8* From, UINTN Length) {
  const Block Head = LoadBlock(From);
  for (UINTN Offset = Length; Offset > 32; Offset -= 32) {
    StoreBlock(To + Offset - 32, LoadBlock(From + Offset - 32));
  }
  StoreBlock(To, Head);
}

// Up to 64 bytes of zeros, with overlapping head and tail moves as in
// CopyShort.
SMMRESET_PLAIN_LOOPS inline void ZeroShort(UINT8* To, UINTN Length) {
  if (Length > 32) [[likely]] {
    StoreBlock(To, Block{});
    StoreBlock(To + Length - 32, Block{});
  } else if (Length > 16) {
    Store64(To, 0);
    Store64(To + 8, 0);
    Store64(To + Length - 16, 0);
    Store64(To + Length - 8, 0);
  } else if (Length >= 8) {
    Store64(To, 0);
    Store64(To + Length - 8, 0);
  } else if (Length >= 4) {
    Store32(To, 0);
    Store32(To + Length - 4, 0);
  } else if (Length >= 2) {
    Store16(To, 0);
    Store16(To + Length - 2, 0);
  } else if (Length == 1) {
    To[0] = 0;
  }
}

// More than 32 bytes of zeros: 32-byte blocks, the last one ending at the end.
SMMRESET_PLAIN_LOOPS inline void ZeroBlocks(UINT8* To, UINTN Length) {
  for (UINTN Offset = 0; Length - Offset > 32; Offset += 32) {
    StoreBlock(To + Offset, Block{});
  }
  StoreBlock(To + Length - 32, Block{});
}

// From these lengths on CopyMem and ZeroMem use REP MOVSB and REP STOSB
// instead of the 32-byte blocks: where the two cross on the development
// machine (perf/bench.sh, docs/performance.md). The copy's crossing stayed
// at 512 bytes; the zero's moved between 512 and 1024 with the machine's
// load, and 768 stays near the better of the two either way.
constexpr UINTN StringCopyThreshold = 512;
constexpr UINTN StringZeroThreshold = 768;

// REP MOVSB, forward: its defined result is that of a byte-by-byte forward
// copy, so a destination below an overlapping source is copied correctly
// too. One instruction for the whole length: on the development machine the
// same bytes in pieces of a few KiB, with a prefetch of the next piece, ran
// a 1 MiB copy at 0.8 to 0.9 of its speed.
inline void StringCopy(UINT8* To, const UINT8* From, UINTN Length) {
  __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
}

inline void StringZero(UINT8* To, UINTN Length) {
  __asm__ volatile("rep stosb" : "+D"(To), "+c"(Length) : "a"(0) : "memory");
}

}  // namespace memory_methods
