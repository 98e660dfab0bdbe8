// The header a hardware debugger may leave in the heap registry: it switches
// debugger output off or to buffered mode and carries the debugger's own
// level filter. Only the fields below are ours to read or write; every other
// byte belongs to the debugger.
#pragma once

#include "uefi/base.h"

constexpr UINT32 DebuggerHeaderHandle = 0xA014;  // heap buffer handle
constexpr UINT32 DebuggerHeaderSignature = 0xDB1099CC;

struct DebuggerOutputHeader {
  UINT32 Signature;
  UINT16 Reserved04;
  UINT16 BufferSize;     // bytes in the buffer at DebuggerBufferOffset
  UINT16 Count;          // bytes now in the buffer
  UINT8 OutputEnabled;   // output only when exactly 1
  UINT8 Reserved0B[7];
  UINT8 Buffered;        // buffered mode when exactly 1
  UINT8 Reserved13[5];
  UINT64 LevelFilter;
};
static_assert(offsetof(DebuggerOutputHeader, Signature) == 0);
static_assert(offsetof(DebuggerOutputHeader, BufferSize) == 6);
static_assert(offsetof(DebuggerOutputHeader, Count) == 8);
static_assert(offsetof(DebuggerOutputHeader, OutputEnabled) == 0x0A);
static_assert(offsetof(DebuggerOutputHeader, Buffered) == 0x12);
static_assert(offsetof(DebuggerOutputHeader, LevelFilter) == 0x18);
// The fixed fields: a heap buffer shorter than this holds no header.
static_assert(sizeof(DebuggerOutputHeader) == 0x20);

constexpr UINT8 DebuggerFlagOn = 1;
constexpr UINT64 DebuggerBufferOffset = 0x201;  // the text buffer, BufferSize bytes
