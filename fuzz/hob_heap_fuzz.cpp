// The HOB-list walk and the heap-registry import: the input is a HOB list
// as the earlier boot phase hands it over, and the registry must import
// from it only what lies inside each HOB and find it again by handle.
//
// Input: one byte of pool-allocation failures (bit n fails the (n+1)-th
// node allocation), one byte of flags (bit 0: the protocol installation
// fails), then the HOB list.
//
// A HOB list has no length of its own: a walk ends only at the end HOB, and
// each step goes as far as the current HOB's 16-bit length says. The target
// therefore places the list in an area followed by 64 KiB + 8 bytes of 0xFF,
// so that every step, from anywhere in the list, lands on bytes that read as
// the end HOB. Every other access outside a HOB is a fault of the walk or of
// the import.
#include <cstdint>
#include <cstring>

#include "diagnostics/assert_stop.h"
#include "framework/library_hooks.h"
#include "fuzz/fuzz_support.h"
#include "memory/heap_buffer.h"
#include "memory/heap_registry.h"
#include "memory/hob_list.h"
#include "uefi/guids.h"

namespace {

constexpr size_t kMaxList = 32 * 1024;
constexpr size_t kPadding = 0x10000 + 8;
// The driver caches the list's address once found, as on a real machine
// where the list does not move: every input is laid out at this one place.
alignas(8) uint8_t gArea[kMaxList + kPadding];

EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  // One range over the whole address space below 2^63, so the nodes from
  // malloc count as SMRAM.
  if (Map != nullptr && *Size >= sizeof(EFI_SMRAM_DESCRIPTOR)) Map[0] = {0, 0, 1ull << 63, 0};
  *Size = sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}
EFI_SMM_ACCESS2_PROTOCOL gAccess = {nullptr, nullptr, nullptr, GetCapabilities, FALSE, FALSE};

}  // namespace

BOOLEAN AssertStop(UINT32) { return TRUE; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeFirmware& fw = fuzz::Firmware();
  static bool once = [&] {
    fw.AddDxeProtocol(guids::SmmAccess2Protocol, &gAccess);
    fw.SetUefiConfig(guids::HobList, gArea);
    fw.Bind(true);
    return true;
  }();
  (void)once;
  fuzz::Input in(data, size);
  const uint8_t fail_mask = in.U8();
  const uint8_t flags = in.U8();
  std::vector<uint8_t> list = in.Bytes(kMaxList);
  if (!list.empty()) std::memcpy(gArea, list.data(), list.size());
  std::memset(gArea + list.size(), 0xFF, kPadding);

  (void)SmramRangesConstructor(nullptr, &fw.system);
  fw.fail_pool_mask = uint64_t(fail_mask) << 1;  // the first allocation is the SMRAM cache's
  fw.install_status = (flags & 1) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  (void)HobListConstructor(nullptr, &fw.system);
  (void)HeapRegistryConstructor(nullptr, &fw.system);

  // Every handle the input could name, and the debugger's: what is found
  // lies wholly inside a node the registry allocated.
  auto check = [&](uint32_t handle) {
    HeapLocateRequest r = {handle, 0, 0};
    if (HeapLocate(&r) != 0) {
      if (r.Address != 0 || r.Size != 0) __builtin_trap();
      return;
    }
    const auto* node = reinterpret_cast<const HeapBufferNode*>(r.Address - sizeof(HeapBufferNode));
    if (fw.live.find(reinterpret_cast<uint64_t>(node)) == fw.live.end()) __builtin_trap();
    if (node->Header.Handle != handle || node->Header.Size != r.Size) __builtin_trap();
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < r.Size; ++i) sum = sum + reinterpret_cast<const uint8_t*>(r.Address)[i];
  };
  check(0xA014);
  for (size_t off = 0; off + 4 <= list.size() && off < 256; off += 4) {
    uint32_t h;
    std::memcpy(&h, list.data() + off, 4);
    check(h);
  }
  fw.Reset();
  return 0;
}
