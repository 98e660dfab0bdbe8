// The HOB-list walk, the heap-registry import and the adoption of a
// published registry, in SMM with SMRAM ranges as a platform reports them.
//
// Input: one byte of pool-allocation failures (bit n fails the (n+1)-th node
// allocation), one byte of flags, then, when a registry is published, its
// nodes, then the HOBs of the list.
//   flags bit 0: the registry's installation fails;
//         bit 1: a registry is already published (bits 2 and 3 place its
//                list head: 0 in SMRAM, 1 outside it, 2 across the two SMRAM
//                ranges, 3 in SMRAM too);
//   published nodes: a count (low 3 bits), then per node a placement byte
//                (0 in SMRAM, 1 outside it, 2 running past the end of SMRAM;
//                bit 7: a wrong signature), a 32-bit handle and a size byte;
//   each HOB: a shape byte (0 a heap HOB, 1 another GUID HOB, 2 a HOB of
//                another type, 3 a heap HOB with the signature and import flag
//                set and a size near what its length holds, from -8 to +40
//                bytes off), a 16-bit length, then its bytes.
// The target builds a well-formed list from that: every length at least the
// header of its kind and inside the list, an end HOB last, and every byte
// after the end HOB poisoned for the address sanitizer. The list lies outside
// SMRAM; the SMM pool lies in the second of two adjacent SMRAM ranges, every
// allocation unpoisoned to its exact size.
//
// A model that reads each heap HOB only within its own length says what the
// import must bring in; the registry's list must equal it node for node and
// byte for byte, and HeapLocate must find, for every handle, the first
// buffer of that handle (in an adopted list: the first before a node that
// does not lie wholly in SMRAM). A published registry whose head does not lie
// wholly in one SMRAM range counts as absent. The registry's destructor then
// frees exactly the nodes this module imported.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "diagnostics/assert_stop.h"
#include "framework/library_hooks.h"
#include "fuzz/fuzz_support.h"
#include "memory/heap_buffer.h"
#include "memory/heap_registry.h"
#include "memory/hob_list.h"
#include "uefi/guids.h"

namespace {

#define CHECK(c) \
  if (!(c)) __builtin_trap()

constexpr size_t kMaxList = 16 * 1024;
constexpr size_t kEndHob = sizeof(EFI_HOB_GENERIC_HEADER);
// The driver caches the list's address once found, as on a real machine
// where the list does not move: every input is laid out at this one place.
alignas(8) uint8_t gList[kMaxList];

// Memory as the platform has it: two adjacent SMRAM ranges, the SMM pool in
// the second, then memory outside SMRAM.
constexpr size_t kSmram0 = 0x4000, kSmram1 = 0x40000, kOutside = 0x4000;
alignas(4096) uint8_t gMemory[kSmram0 + kSmram1 + kOutside];
uint8_t* const gSmram0 = gMemory;
uint8_t* const gPool = gMemory + kSmram0;
uint8_t* const gOutside = gMemory + kSmram0 + kSmram1;

// The SMM pool: bump allocation, 16-byte aligned, a poisoned gap after each.
// Its first 16 bytes stay free: a published head may lie across the ranges.
constexpr size_t kPoolStart = 16;
size_t gPoolUsed = kPoolStart;
std::map<uint64_t, size_t> gLive;  // address -> size
uint64_t gNodeAllocations = 0;
uint8_t gFailMask = 0;
bool gFailing = false;  // node allocations are counted (the cache's is not)

EFI_STATUS EFIAPI PoolAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  CHECK(Buffer != nullptr);
  if (gFailing) {
    const uint64_t n = ++gNodeAllocations;
    if (n <= 8 && (gFailMask >> (n - 1) & 1)) return EFI_OUT_OF_RESOURCES;
  }
  const size_t at = (gPoolUsed + 15) & ~size_t{15};
  if (Size > kSmram1 || at + Size + 16 > kSmram1) return EFI_OUT_OF_RESOURCES;
  gPoolUsed = at + Size + 16;
  ASAN_UNPOISON_MEMORY_REGION(gPool + at, Size);
  gLive[reinterpret_cast<uint64_t>(gPool + at)] = Size;
  *Buffer = gPool + at;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PoolFree(VOID* Buffer) {
  auto it = gLive.find(reinterpret_cast<uint64_t>(Buffer));
  CHECK(it != gLive.end());  // a double or stray free
  ASAN_POISON_MEMORY_REGION(Buffer, it->second);
  gLive.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  const UINT64 State = EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED;
  const auto a0 = reinterpret_cast<uint64_t>(gSmram0), a1 = reinterpret_cast<uint64_t>(gPool);
  const EFI_SMRAM_DESCRIPTOR ranges[] = {{a0, a0, kSmram0, State}, {a1, a1, kSmram1, State}};
  const bool fits = Map != nullptr && *Size >= sizeof ranges;
  *Size = sizeof ranges;
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(Map, ranges, sizeof ranges);
  return EFI_SUCCESS;
}
EFI_SMM_ACCESS2_PROTOCOL gAccess = {nullptr, nullptr, nullptr, GetCapabilities, FALSE, FALSE};

std::vector<uint32_t> gAsserts;

struct Buffer {
  HeapBufferHeader header;
  std::vector<uint8_t> bytes;
};

// What the import must bring in: every heap HOB, read only within its own
// length, whose whole header and buffer lie in it, with the signature and the
// import flag; each takes one node allocation, and a failed one asserts by
// kind and leaves that buffer out.
std::vector<Buffer> ModelImport(const std::vector<std::pair<size_t, size_t>>& hobs) {
  std::vector<Buffer> out;
  uint64_t allocation = 0;
  for (const auto& [at, length] : hobs) {
    const uint8_t* hob = gList + at;
    uint16_t type;
    std::memcpy(&type, hob, 2);
    if (type != EFI_HOB_TYPE_GUID_EXTENSION || length < sizeof(EFI_HOB_GUID_TYPE) ||
        std::memcmp(hob + 8, &guids::HeapHob, sizeof(EFI_GUID)) != 0 || length < HeapHobMinimumLength)
      continue;
    Buffer b;
    std::memcpy(&b.header, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof b.header);
    if (b.header.Size > length - HeapHobMinimumLength) continue;
    if (b.header.Signature != HeapBufferSignature || b.header.ImportFlag != HeapImportFlagOn) continue;
    ++allocation;
    if (allocation <= 8 && (gFailMask >> (allocation - 1) & 1)) {
      gAsserts.push_back(b.header.Kind == HeapKindDebugger ? 0x00070177 : 0x00070180);
      continue;
    }
    b.bytes.assign(hob + HeapHobMinimumLength, hob + HeapHobMinimumLength + b.header.Size);
    out.push_back(std::move(b));
  }
  return out;
}

// Builds the list from the input; returns each HOB's offset and length.
std::vector<std::pair<size_t, size_t>> BuildList(fuzz::Input& in) {
  std::vector<std::pair<size_t, size_t>> hobs;
  size_t used = 0;
  while (!in.Done() && used + kEndHob + sizeof(EFI_HOB_GUID_TYPE) <= kMaxList) {
    const uint8_t shape = in.U8() & 3;
    const size_t room = kMaxList - kEndHob - used;
    const size_t least = shape == 2 ? sizeof(EFI_HOB_GENERIC_HEADER) : sizeof(EFI_HOB_GUID_TYPE);
    size_t length = in.U16();
    if (length < least) length = least;
    if (length > room) length = room;
    uint8_t* hob = gList + used;
    std::memset(hob, 0, length);
    std::vector<uint8_t> bytes = in.Bytes(length);
    if (!bytes.empty()) std::memcpy(hob, bytes.data(), bytes.size());
    uint16_t type = shape == 2 ? hob[0] : EFI_HOB_TYPE_GUID_EXTENSION;
    if (shape == 2 && (type == EFI_HOB_TYPE_GUID_EXTENSION || type == 0)) type = 3;
    const auto hob_length = static_cast<uint16_t>(length);
    std::memcpy(hob, &type, 2);
    std::memcpy(hob + 2, &hob_length, 2);
    if (shape != 1 && shape != 2) std::memcpy(hob + 8, &guids::HeapHob, sizeof(EFI_GUID));
    if (shape == 3 && length >= HeapHobMinimumLength) {
      HeapBufferHeader h;
      std::memcpy(&h, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof h);
      h.Signature = HeapBufferSignature;
      h.ImportFlag = HeapImportFlagOn;
      const int off = static_cast<int>(hob[sizeof(EFI_HOB_GUID_TYPE) + 8] % 49) - 8;
      const int64_t size = static_cast<int64_t>(length - HeapHobMinimumLength) + off;
      h.Size = size < 0 ? 0 : static_cast<uint32_t>(size);
      std::memcpy(hob + sizeof(EFI_HOB_GUID_TYPE), &h, sizeof h);
    }
    hobs.push_back({used, length});
    used += length;
  }
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHob, 0};
  std::memcpy(gList + used, &end, kEndHob);
  used += kEndHob;
  ASAN_POISON_MEMORY_REGION(gList + used, kMaxList - used);
  return hobs;
}

bool InSmram(const void* p, uint64_t size) {
  const auto a = reinterpret_cast<uint64_t>(p);
  for (const auto& [start, length] : {std::pair{gSmram0, kSmram0}, std::pair{gPool, kSmram1}}) {
    const auto s = reinterpret_cast<uint64_t>(start);
    if (a >= s && a - s <= length && size <= length - (a - s)) return true;
  }
  return false;
}

// A registry another module published, built from the input: the interface
// with its head where the flags say, and the nodes where each says.
struct Published {
  HeapRegistryInterface* iface = nullptr;
  std::vector<HeapBufferNode*> nodes;
};

Published BuildPublished(fuzz::Input& in, uint8_t flags) {
  Published p;
  size_t smram_used = 0, outside_used = 0;
  bool end_taken = false;  // one node at most runs past the end of SMRAM
  auto take = [](uint8_t* area, size_t area_size, size_t& used, size_t size) {
    const size_t at = (used + 15) & ~size_t{15};
    CHECK(at + size <= area_size);
    used = at + size;
    ASAN_UNPOISON_MEMORY_REGION(area + at, size);
    return area + at;
  };
  switch (flags >> 2 & 3) {
    case 1: p.iface = reinterpret_cast<HeapRegistryInterface*>(take(gOutside, kOutside, outside_used, 24)); break;
    case 2:  // the head's links lie on both sides of the boundary between the ranges
      p.iface = reinterpret_cast<HeapRegistryInterface*>(gPool - 16);
      ASAN_UNPOISON_MEMORY_REGION(p.iface, 24);
      break;
    default: p.iface = reinterpret_cast<HeapRegistryInterface*>(take(gSmram0, kSmram0 - 32, smram_used, 24)); break;
  }
  p.iface->Version = 1;
  const unsigned count = in.U8() & 7;
  for (unsigned i = 0; i < count; i++) {
    const uint8_t placement = in.U8();
    const uint32_t handle = in.U32();
    const uint32_t size = in.U8();
    HeapBufferNode* node;
    unsigned where = placement % 3;
    if (where == 2 && end_taken) where = 1;
    switch (where) {
      case 1: node = reinterpret_cast<HeapBufferNode*>(take(gOutside, kOutside, outside_used, 32 + size)); break;
      case 2: {  // the header in SMRAM, the buffer running 1 to 16 bytes past its end
        uint8_t* at = gOutside - 32 - size + 1 + (handle & 15);
        if (at < gOutside - 32 - size + 1) at = gOutside - 32 - size + 1;
        node = reinterpret_cast<HeapBufferNode*>(at - (reinterpret_cast<uint64_t>(at) & 7));
        if (InSmram(node, 32 + size)) node = reinterpret_cast<HeapBufferNode*>(gOutside - 24);
        ASAN_UNPOISON_MEMORY_REGION(node, 32 + size);
        end_taken = true;
        break;
      }
      default: node = reinterpret_cast<HeapBufferNode*>(take(gSmram0, kSmram0 - 32, smram_used, 32 + size)); break;
    }
    std::memset(node, 0, 32 + size);
    node->Header.Signature = (placement & 0x80) ? 0x50414547u : HeapBufferSignature;
    node->Header.Handle = handle;
    node->Header.Size = size;
    node->Header.ImportFlag = HeapImportFlagOn;
    p.nodes.push_back(node);
  }
  // One circular list: head, the nodes in order, back to the head.
  LIST_ENTRY* prev = &p.iface->List;
  for (HeapBufferNode* n : p.nodes) {
    prev->ForwardLink = &n->Link;
    n->Link.BackLink = prev;
    prev = &n->Link;
  }
  prev->ForwardLink = &p.iface->List;
  p.iface->List.BackLink = prev;
  return p;
}

// The published list as SMM may use it: a node that does not lie wholly in
// one SMRAM range ends the search.
const HeapBufferNode* ModelFindAdopted(const Published& p, uint32_t handle) {
  for (const HeapBufferNode* n : p.nodes) {
    if (!InSmram(n, sizeof *n) || !InSmram(n, sizeof *n + uint64_t{n->Header.Size})) return nullptr;
    if (n->Header.Handle == handle && n->Header.Signature == HeapBufferSignature) return n;
  }
  return nullptr;
}

void CheckLocate(uint32_t handle, const void* want_address, uint32_t want_size) {
  HeapLocateRequest r = {handle, 0xFFFFFFFF, 0xFFFFFFFF};
  const UINT32 result = HeapLocate(&r);
  if (want_address == nullptr) {
    CHECK(result == 2 && r.Address == 0 && r.Size == 0);
    return;
  }
  CHECK(result == 0 && r.Address == reinterpret_cast<uint64_t>(want_address) && r.Size == want_size);
}

}  // namespace

BOOLEAN AssertStop(UINT32 Code) {
  gAsserts.push_back(Code);
  return TRUE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeFirmware& fw = fuzz::Firmware();
  static bool once = [&] {
    fw.AddDxeProtocol(guids::SmmAccess2Protocol, &gAccess);
    fw.SetUefiConfig(guids::HobList, gList);
    fw.smst.SmmAllocatePool = PoolAllocate;
    fw.smst.SmmFreePool = PoolFree;
    fw.Bind(true);
    return true;
  }();
  (void)once;
  ASAN_UNPOISON_MEMORY_REGION(gList, sizeof gList);
  ASAN_POISON_MEMORY_REGION(gMemory, sizeof gMemory);
  gPoolUsed = kPoolStart;
  gLive.clear();
  gAsserts.clear();
  gNodeAllocations = 0;
  gFailing = false;

  fuzz::Input in(data, size);
  gFailMask = in.U8();
  const uint8_t flags = in.U8();
  const bool publish = flags & 2;
  Published published;
  if (publish) {
    published = BuildPublished(in, flags);
    fw.AddDxeProtocol(guids::HeapRegistryProtocol, published.iface);
  }
  const std::vector<std::pair<size_t, size_t>> hobs = BuildList(in);

  (void)SmramRangesConstructor(nullptr, &fw.system);
  CHECK(gLive.size() == 1);  // the SMRAM cache
  const uint64_t cache = gLive.begin()->first;
  gFailing = true;
  fw.install_status = (flags & 1) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  (void)HobListConstructor(nullptr, &fw.system);
  (void)HeapRegistryConstructor(nullptr, &fw.system);

  const bool adopted = publish && InSmram(&published.iface->List, sizeof(LIST_ENTRY));
  std::vector<uint32_t> handles = {0xA014};
  for (size_t off = 0; off + 4 <= size && off < 256; off += 4) {
    uint32_t h;
    std::memcpy(&h, data + off, 4);
    handles.push_back(h);
  }
  if (adopted) {
    // Nothing imported, nothing installed, no assertion; every search as the model's.
    CHECK(gLive.size() == 1 && fw.installed == nullptr && gAsserts.empty());
    for (const HeapBufferNode* n : published.nodes) handles.push_back(n->Header.Handle);
    for (uint32_t h : handles) {
      const HeapBufferNode* n = ModelFindAdopted(published, h);
      CheckLocate(h, n ? n + 1 : nullptr, n ? n->Header.Size : 0);
    }
  } else {
    std::vector<uint32_t> want_asserts;
    gAsserts.swap(want_asserts);  // the driver's, set aside while the model adds its own
    const std::vector<Buffer> model = ModelImport(hobs);
    if (flags & 1) gAsserts.push_back(0x00070268);
    CHECK(want_asserts == gAsserts);
    // The installed list is the model's, node for node, each an allocation of
    // exactly its size.
    auto* iface = static_cast<HeapRegistryInterface*>(fw.installed);
    CHECK(iface != nullptr && iface->Version == 1);
    std::vector<const HeapBufferNode*> nodes;
    for (const LIST_ENTRY* l = iface->List.ForwardLink; l != &iface->List; l = l->ForwardLink) {
      CHECK(nodes.size() < model.size());
      const auto* n = reinterpret_cast<const HeapBufferNode*>(l);
      const Buffer& b = model[nodes.size()];
      auto live = gLive.find(reinterpret_cast<uint64_t>(n));
      CHECK(live != gLive.end() && live->second == sizeof *n + b.bytes.size());
      CHECK(l->ForwardLink->BackLink == l);
      CHECK(std::memcmp(&n->Header, &b.header, sizeof b.header) == 0);
      CHECK(b.bytes.empty() || std::memcmp(n + 1, b.bytes.data(), b.bytes.size()) == 0);
      nodes.push_back(n);
    }
    CHECK(nodes.size() == model.size() && gLive.size() == 1 + nodes.size());
    for (const Buffer& b : model) handles.push_back(b.header.Handle);
    for (uint32_t h : handles) {
      const HeapBufferNode* n = nullptr;
      for (size_t i = 0; i < model.size() && !n; i++)
        if (model[i].header.Handle == h) n = nodes[i];
      CheckLocate(h, n ? n + 1 : nullptr, n ? n->Header.Size : 0);
    }
  }

  // A failed start-up: the destructor frees exactly what this module imported.
  (void)HeapRegistryDestructor(nullptr, &fw.system);
  CHECK(gLive.size() == 1 && gLive.begin()->first == cache && fw.installed_handle == nullptr);
  (void)PoolFree(reinterpret_cast<void*>(cache));

  if (publish) fw.dxe_protocols.pop_back();
  fw.Reset();
  return 0;
}
