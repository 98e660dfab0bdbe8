// Debug text to a hardware debugger through an I/O breakpoint on port
// 0x99CC: each trap hands the debugger an address and a length. A header in
// the heap registry may switch output off or collect the text in a buffer of
// the debugger's own, handed over a buffer-full at a time.
#include "diagnostics/debug_backend.h"
#include "diagnostics/debugger_header.h"
#include "diagnostics/width_access.h"
#include "framework/build_settings.h"
#include "framework/cpu.h"
#include "memory/heap_registry.h"

namespace {

// The driver's own numbers: the simulated machine keeps its definitions apart
// (sim/machine/registers.h) on purpose, so the model checks the driver
// instead of sharing its mistakes.
constexpr UINTN DebuggerPort = 0x99CC;               // DR2 watches this port
// DR7: breakpoint 2 globally enabled (bit 5), bit 10, type I/O (bits 25..24
// = 2), length one byte (bits 27..26 = 0).
constexpr UINTN Dr7DebuggerSetup = 0x02000420;
constexpr UINTN Cr4DebuggingExtensions = 1u << 3;   // makes I/O breakpoints possible
constexpr UINT32 DebugExtensionsMsr = 0xC001100Au;
constexpr UINT64 DebugExtensionsEnable = 1;          // bit 0
constexpr UINT16 BufferedNoticePort = 0xFFED;        // first two bytes of every buffered text

BOOLEAN DebuggerIsSupported(void) {
  if (!BuildSettings.DebuggerOutputEnable) {
    return FALSE;
  }
  if (BuildSettings.DebuggerOutputForce == 1) {
    return TRUE;
  }
  return ReadDr2() == DebuggerPort;
}

// Whether the breakpoint set-up is already in force.
bool DebuggerEnabled() {
  if ((ReadMsr64(DebugExtensionsMsr) & DebugExtensionsEnable) == 0) {
    return false;
  }
  if ((ReadDr7() & Dr7DebuggerSetup) != Dr7DebuggerSetup) {
    return false;
  }
  return (ReadCr4() & Cr4DebuggingExtensions) != 0;
}

void DebuggerConstructor(void) {
  if (!DebuggerIsSupported() || DebuggerEnabled()) {
    return;
  }
  (void)OrMsr64(DebugExtensionsMsr, DebugExtensionsEnable);
  (void)WriteDr2(DebuggerPort);
  (void)WriteDr7(Dr7DebuggerSetup);
  (void)WriteCr4(ReadCr4() | Cr4DebuggingExtensions);
}

struct HeaderView {
  DebuggerOutputHeader* Header;  // NULL: no header
  UINT64 HeapSize;               // bytes of the heap buffer that holds it
};

// The debugger's header, looked up afresh each time. DR3 = 0 means no
// debugger has published one, so the registry is not consulted. The heap
// buffer is the debugger's input: one too short for the fixed fields holds
// no header.
HeaderView FindHeader() {
  HeaderView View = {nullptr, 0};
  if (ReadDr3() == 0) {
    return View;
  }
  HeapLocateRequest Request = {DebuggerHeaderHandle, 0, 0};
  if (HeapLocate(&Request) != 0) {
    return View;
  }
  if (Request.Size < sizeof(DebuggerOutputHeader)) {
    return View;
  }
  auto* Header = reinterpret_cast<DebuggerOutputHeader*>(static_cast<UINTN>(Request.Address));
  if (Header->Signature != DebuggerHeaderSignature) {
    return View;
  }
  View.Header = Header;
  View.HeapSize = Request.Size;
  return View;
}

BOOLEAN DebuggerGetFilter(UINT64* Filter) {
  HeaderView View = FindHeader();
  if (View.Header != nullptr) {
    *Filter = View.Header->LevelFilter;
  }
  return TRUE;
}

UINT32 Low32(const void* Address) { return static_cast<UINT32>(reinterpret_cast<UINTN>(Address)); }

// The buffer must hold at least one byte and lie inside the heap buffer;
// otherwise every store would land outside the memory the header owns.
bool BufferUsable(UINT16 Size, UINT64 HeapSize) {
  return Size != 0 && DebuggerBufferOffset + Size <= HeapSize;
}

void BufferedPrint(const HeaderView& View, const CHAR8* Text, UINT64 Length) {
  DebuggerOutputHeader* Header = View.Header;
  if (Header == nullptr || Text == nullptr) {
    return;
  }
  IoWriteByWidth(AccessWidth16, BufferedNoticePort, Text);
  // Read once: the size checked is the size used, whatever the debugger
  // writes into the header while it handles a trap.
  UINT16 Size = Header->BufferSize;
  if (!BufferUsable(Size, View.HeapSize)) {
    return;
  }
  UINT8* Buffer = reinterpret_cast<UINT8*>(Header) + DebuggerBufferOffset;
  for (UINT64 Index = 0; Index < Length; Index++) {
    // A full buffer is handed over only when the next byte arrives.
    if (Header->Count >= Size) {
      DebuggerTrap(Low32(Buffer), Size);
      Header->Count = 0;
    }
    Buffer[Header->Count] = static_cast<UINT8>(Text[Index]);
    Header->Count = static_cast<UINT16>(Header->Count + 1);
  }
}

void DebuggerPrint(const CHAR8* Text, UINT64 Length) {
  if (!DebuggerIsSupported()) {
    return;
  }
  HeaderView View = FindHeader();
  if (View.Header != nullptr) {
    if (View.Header->OutputEnabled != DebuggerFlagOn) {
      return;
    }
    if (View.Header->Buffered == DebuggerFlagOn) {
      BufferedPrint(View, Text, Length);
      return;
    }
  }
  DebuggerTrap(Low32(Text), static_cast<UINT32>(Length));
}

}  // namespace

const DebugOutputBackend mDebuggerBackend = {
    DebuggerIsSupported,
    DebuggerConstructor,
    DebuggerGetFilter,
    DebuggerPrint,
};
