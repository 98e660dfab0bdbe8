// HOB-list builder and its publication in the configuration table.
#include <cstring>

#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace sim {
namespace {

// The handoff HOB as the earlier boot phase leaves it.
struct HandoffHob {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
// An 8-byte header, two 4-byte fields and five 8-byte addresses: 8 + 8 + 40 = 56. The last address
// therefore starts at 48.
static_assert(sizeof(HandoffHob) == 56);
static_assert(offsetof(HandoffHob, EfiEndOfHobList) == 48);

constexpr uint32_t kHandoffVersion = 9;

// The resize may move the vector's storage, so p must not point into out.
void Append(std::vector<uint8_t>& out, const void* p, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, p, n);
}

}  // namespace

// The handoff HOB goes in first, which lets PublishHobList treat the start of the bytes as a
// HandoffHob. The memory addresses stay 0.
HobListBuilder::HobListBuilder() {
  HandoffHob h{};
  h.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  h.Header.HobLength = sizeof h;
  h.Version = kHandoffVersion;
  Append(body_, &h, sizeof h);
}

size_t HobListBuilder::HandoffSize() const { return sizeof(HandoffHob); }

HobListBuilder& HobListBuilder::Guid(const EFI_GUID& name, const void* data, size_t size) {
  // Rounds the whole HOB up to 8 bytes so that the next one starts aligned: 5 data bytes give 24 +
  // 5 + 7 = 36, rounded down to 32, which leaves 8 bytes for the data, the last 3 of them zero.
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~size_t{7};
  std::vector<uint8_t> padded(length - sizeof(EFI_HOB_GUID_TYPE), 0);
  if (data && size) std::memcpy(padded.data(), data, size);
  return GuidWithLength(name, padded.data(), padded.size(), static_cast<uint16_t>(length));
}

// hob_length is written unchecked and nothing is padded here, so a size that is no multiple of 8
// leaves the next HOB unaligned.
HobListBuilder& HobListBuilder::GuidWithLength(const EFI_GUID& name, const void* data, size_t size,
                                               uint16_t hob_length) {
  EFI_HOB_GUID_TYPE g{};
  g.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  g.Header.HobLength = hob_length;
  g.Name = name;
  Append(body_, &g, sizeof g);
  size_t start = body_.size();
  // The bytes are zeroed first, so a null data still yields size zero bytes.
  body_.resize(start + size, 0);
  if (data && size) std::memcpy(body_.data() + start, data, size);
  return *this;
}

HobListBuilder& HobListBuilder::Heap(uint32_t handle, const std::vector<uint8_t>& contents,
                                     uint8_t kind, uint8_t import_flag, uint32_t signature,
                                     uint16_t reserved, const uint32_t* size) {
  std::vector<uint8_t> data(16 + contents.size());
  // Only the size field inside the heap header can be overridden; the HOB's own length still
  // follows the real contents.
  uint32_t header_size = size ? *size : static_cast<uint32_t>(contents.size());
  std::memcpy(&data[0], &signature, 4);
  std::memcpy(&data[4], &handle, 4);
  std::memcpy(&data[8], &header_size, 4);
  data[0x0C] = kind;
  data[0x0D] = import_flag;
  std::memcpy(&data[0x0E], &reserved, 2);
  if (!contents.empty()) std::memcpy(&data[16], contents.data(), contents.size());
  return Guid(guids::HeapHob, data.data(), data.size());
}

HobListBuilder& HobListBuilder::Raw(const void* bytes, size_t size) {
  Append(body_, bytes, size);
  return *this;
}

// Only sets a flag that Bytes reads, so its place in the call chain does not matter.
HobListBuilder& HobListBuilder::NoEnd() {
  end_ = false;
  return *this;
}

std::vector<uint8_t> HobListBuilder::Bytes() const {
  // Works on a copy, so the end HOB never enters body_ and the builder can be extended and read
  // again.
  std::vector<uint8_t> out = body_;
  if (end_) {
    EFI_HOB_GENERIC_HEADER e{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    Append(out, &e, sizeof e);
  }
  return out;
}

void* FirmwarePlatformApi::PublishHobList(const HobListBuilder& builder) {
  FirmwareState& fw = *impl_;
  std::vector<uint8_t> bytes = builder.Bytes();
  auto* p = static_cast<uint8_t*>(fw.own.TakeZero(bytes.size() + 64, 8));
  std::memcpy(p, bytes.data(), bytes.size());
  auto* h = reinterpret_cast<HandoffHob*>(p);
  // The field gets the address of the end HOB itself, the last 8 bytes: a list with no added HOBs
  // is 56 + 8 = 64 bytes, so it holds p + 56. Without an end HOB it stays as the builder left it.
  if (builder.HasEnd()) h->EfiEndOfHobList = reinterpret_cast<uint64_t>(p) + bytes.size() - 8;
  (void)fw.SetConfig(fw.uefi_config, guids::HobList, p);
  return p;
}

}  // namespace sim
