// A HOB list built for a scenario, as the phase before DXE would hand it
// over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/base.h"

namespace sim {

// Builds a HOB list: the handoff HOB first, then the HOBs in call order,
// then the end HOB. Publish with Firmware::PublishHobList.
class HobListBuilder {
 public:
  HobListBuilder();
  // GUID HOB with raw data; the length is 24 + size rounded up to 8.
  HobListBuilder& Guid(const EFI_GUID& name, const void* data, size_t size);
  // GUID HOB whose 16-bit length field is written as `hob_length` while
  // `size` data bytes follow (malformed input: wrong or short length).
  HobListBuilder& GuidWithLength(const EFI_GUID& name, const void* data, size_t size,
                                 uint16_t hob_length);
  // Heap HOB: HeapBufferHeader (signature, handle, size, kind, import flag,
  // reserved u16) then the contents. `size` overrides the header's size field
  // when set (a lying header).
  HobListBuilder& Heap(uint32_t handle, const std::vector<uint8_t>& contents, uint8_t kind = 0,
                       uint8_t import_flag = 1, uint32_t signature = 0x50414548u,
                       uint16_t reserved = 0, const uint32_t* size = nullptr);
  // Arbitrary bytes (a HOB of any type, written as given).
  HobListBuilder& Raw(const void* bytes, size_t size);
  // Leave out the end HOB (a list that runs off its end).
  HobListBuilder& NoEnd();
  // The list as bytes; the handoff HOB's end-of-list field is filled by Publish.
  std::vector<uint8_t> Bytes() const;
  size_t HandoffSize() const;
  bool HasEnd() const { return end_; }

 private:
  std::vector<uint8_t> body_;
  bool end_ = true;
};

}  // namespace sim
