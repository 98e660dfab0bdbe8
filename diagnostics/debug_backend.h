// Debug-output back-ends: plain records of four operations, gathered in one
// constant table that the dispatcher walks in order.
#pragma once

#include "uefi/base.h"

struct DebugOutputBackend {
  BOOLEAN (*IsSupported)(void);                      // can take output now
  void (*Constructor)(void);                         // one-time set-up, only when supported
  BOOLEAN (*GetFilter)(UINT64* Filter);              // may replace the level mask
  void (*Print)(const CHAR8* Text, UINT64 Length);   // emits Length bytes of Text
};

// POST-port stream, debugger, serial; ended by NULL.
extern const DebugOutputBackend* const mDebugOutputBackends[];

extern const DebugOutputBackend mPortStreamBackend;
extern const DebugOutputBackend mDebuggerBackend;
extern const DebugOutputBackend mSerialBackend;

// Shared by the back-ends that need no set-up and bring no filter of their
// own: the constructor does nothing, GetFilter returns FALSE untouched.
void DebugBackendNoSetup(void);
BOOLEAN DebugBackendKeepFilter(UINT64* Filter);

// TRUE when any back-end of Table is supported. Every IsSupported runs, in
// table order, even after one has answered TRUE.
BOOLEAN DebugAnyBackendSupported(const DebugOutputBackend* const* Table);
