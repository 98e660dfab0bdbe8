// Walkers of the lists the driver shares in memory, read through its layouts.
#include "tools/platform/memory_walkers.h"

#include <cstddef>

#include "memory/heap_buffer.h"
#include "s3/lock_box_layout.h"
#include "sim/trace/hex.h"
#include "tools/platform/platform_memory.h"

namespace sim {

std::vector<LockBoxView> WalkLockBoxes(const Platform& platform, std::string* problem) {
  std::vector<LockBoxView> boxes;
  auto fail = [&](const std::string& why) {
    if (problem) *problem = why;
    return boxes;
  };
  const uint64_t context_address = LockBoxRegistryAddress(platform.firmware);
  if (!context_address) return boxes;
  auto unloaded = [&](uint64_t addr) {
    const size_t copy = platform.UnloadedCopyAt(addr);
    return copy ? " lies in unloaded copy " + std::to_string(copy) : std::string();
  };
  if (!unloaded(context_address).empty()) return fail("the registry context" + unloaded(context_address));
  LOCK_BOX_REGISTRY_CONTEXT context;
  if (!ReadSimRecord(platform, context_address, &context)) return fail("the registry context is not readable");
  const uint64_t head_address = context.ListHeadAddress;
  if (!unloaded(head_address).empty()) return fail("the list head" + unloaded(head_address));
  LIST_ENTRY head;
  if (!ReadSimRecord(platform, head_address, &head)) return fail("the list head is not readable");
  constexpr uint64_t LinkOffset = offsetof(LOCK_BOX_RECORD, Link);
  LOCK_BOX_RECORD record;
  for (uint64_t link = reinterpret_cast<uint64_t>(head.ForwardLink); link != head_address;
       link = reinterpret_cast<uint64_t>(record.Link.ForwardLink)) {
    if (boxes.size() >= 4096) return fail("the list does not end");
    if (!unloaded(link).empty()) return fail("a link of the list" + unloaded(link));
    if (link < LinkOffset || !ReadSimRecord(platform, link - LinkOffset, &record))
      return fail("a link of the list is not readable: " + HexNumber(link, 0, HexLetters::Upper));
    LockBoxView v;
    v.record = link - LinkOffset;
    v.signature = record.Signature;
    v.guid = record.Guid;
    v.buffer = record.Buffer;
    v.length = record.Length;
    v.attributes = record.Attributes;
    v.smram_copy = record.SmramCopy;
    std::vector<uint8_t> data;
    if (v.length <= (1u << 20) && ReadSimMemory(platform, v.smram_copy, v.length, &data)) v.data = std::move(data);
    boxes.push_back(std::move(v));
  }
  return boxes;
}

HeapRegistryWalk WalkHeapRegistry(const Platform& platform, uint64_t interface) {
  HeapRegistryWalk walk;
  if ((walk.unloaded_copy = platform.UnloadedCopyAt(interface)) != 0) {
    walk.interface_stop = HeapRegistryWalk::Stop::InUnloadedCopy;
    return walk;
  }
  HeapRegistryInterface registry;
  if (!ReadSimRecord(platform, interface, &registry)) {
    walk.interface_stop = HeapRegistryWalk::Stop::Unreadable;
    return walk;
  }
  walk.version = registry.Version;
  const uint64_t head = interface + offsetof(HeapRegistryInterface, List);
  uint64_t link = reinterpret_cast<uint64_t>(registry.List.ForwardLink);
  auto stop = [&](HeapRegistryWalk::Stop why) {
    walk.list_stop = why;
    walk.broken_at = link;
    return walk;
  };
  while (link != head && walk.buffers.size() < 64) {
    if ((walk.unloaded_copy = platform.UnloadedCopyAt(link)) != 0) return stop(HeapRegistryWalk::Stop::InUnloadedCopy);
    HeapBufferNode node;
    if (!ReadSimRecord(platform, link, &node)) return stop(HeapRegistryWalk::Stop::Unreadable);
    walk.buffers.push_back({node.Header.Handle, node.Header.Size, node.Header.Kind, node.Header.ImportFlag,
                            link + sizeof(HeapBufferNode)});
    link = reinterpret_cast<uint64_t>(node.Link.ForwardLink);
  }
  return walk;
}

}  // namespace sim
