// The debugger back-end against a header the debugger's side left in the
// heap registry: the header is the input, in a heap buffer of exactly the
// size the registry reports, so any store past that buffer is seen. Texts
// are printed through the back-end's Print as the dispatcher calls it, and
// the debugger may rewrite its header's fields while it handles each trap.
//
// Input: the heap buffer's size (16 bits, at most 4 KiB), DR3 = 0 when the
// next byte is 0, a byte of the debugger's behaviour at a trap (bit 0: it
// rewrites the buffer size, bit 1: the count, with the next input bytes),
// the header bytes (as many as the heap buffer holds), then texts: a length
// byte and that many bytes each.
//
// The back-end writes the first two bytes of every buffered text to port
// 0xFFED whatever its length; the dispatcher always hands over its
// NUL-terminated message buffer, so the target passes each text in a buffer
// of its length plus a terminating zero, at least two bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/assert_stop.h"
#include "diagnostics/debug_backend.h"
#include "diagnostics/debugger_header.h"
#include "fuzz/fuzz_support.h"
#include "memory/heap_registry.h"

namespace {

uint8_t* gHeap = nullptr;
uint32_t gHeapSize = 0;
uint8_t gTrapMode = 0;
uint16_t gTrapSize = 0, gTrapCount = 0;

void OnTrap(uint32_t, uint32_t) {
  if (gHeapSize < sizeof(DebuggerOutputHeader)) return;
  auto* h = reinterpret_cast<DebuggerOutputHeader*>(gHeap);
  if (gTrapMode & 1) h->BufferSize = gTrapSize;
  if (gTrapMode & 2) h->Count = gTrapCount;
}

}  // namespace

// The back-end raises no assertion of its own; one from the width access
// would be a fault here.
BOOLEAN AssertStop(UINT32) { __builtin_trap(); }

// The registry as the back-end sees it: the debugger's heap buffer under
// its handle, nothing under any other.
UINT32 HeapLocate(HeapLocateRequest* Request) {
  if (gHeap == nullptr || Request->Handle != DebuggerHeaderHandle) {
    Request->Address = 0;
    Request->Size = 0;
    return 2;
  }
  Request->Address = reinterpret_cast<UINT64>(gHeap);
  Request->Size = gHeapSize;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeMachine& m = fuzz::Machine();
  fuzz::Input in(data, size);
  gHeapSize = in.U16() % 4097;
  m.dr2 = 0x99CC;
  m.dr3 = in.U8() == 0 ? 0 : 1;
  gTrapMode = in.U8();
  gTrapSize = in.U16();
  gTrapCount = in.U16();
  std::vector<uint8_t> header = in.Bytes(gHeapSize);
  gHeap = static_cast<uint8_t*>(std::malloc(gHeapSize ? gHeapSize : 1));
  std::memset(gHeap, 0, gHeapSize);
  if (!header.empty()) std::memcpy(gHeap, header.data(), header.size());
  if (gHeapSize >= 4) {
    // Most inputs should reach the header's fields: the signature is given.
    const uint32_t signature = DebuggerHeaderSignature;
    std::memcpy(gHeap, &signature, 4);
  }
  m.on_trap = OnTrap;
  m.traps.clear();
  m.io_writes.clear();

  UINT64 filter = 0;
  (void)mDebuggerBackend.GetFilter(&filter);
  while (!in.Done()) {
    const uint8_t length = in.U8();
    std::vector<uint8_t> text = in.Bytes(length);
    text.resize(length);
    text.push_back(0);
    if (text.size() < 2) text.push_back(0);
    std::vector<uint8_t> exact(text);  // a buffer of exactly that size
    auto* buffer = static_cast<CHAR8*>(std::malloc(exact.size()));
    std::memcpy(buffer, exact.data(), exact.size());
    mDebuggerBackend.Print(buffer, length);
    std::free(buffer);
  }
  // Every flush handed over the buffer inside the header's heap buffer.
  for (const auto& t : m.traps) {
    const uint32_t buffer_low = static_cast<uint32_t>(reinterpret_cast<uint64_t>(gHeap) + DebuggerBufferOffset);
    if (t.eax == buffer_low && (t.ebx == 0 || DebuggerBufferOffset + t.ebx > gHeapSize)) __builtin_trap();
  }
  std::free(gHeap);
  gHeap = nullptr;
  return 0;
}
