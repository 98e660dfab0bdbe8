// The firmware-volume and firmware-file readers the dispatcher trusts: the
// input is a volume or a file on its own. Whatever the readers accept must
// satisfy what the dispatcher then relies on without checking again: every
// file lies inside the volume, 8-byte aligned, with both checksums holding
// on the stored bytes; every section lies inside its file; every dependency
// expression evaluates without running off its stack.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/engine/ffs_file.h"
#include "image/engine/fv_volume.h"
#include "sim/firmware/depex.h"
#include "uefi/firmware_volume.h"

namespace {

uint8_t Sum(const std::vector<uint8_t>& b, uint64_t at, uint64_t n) {
  uint8_t s = 0;
  for (uint64_t i = 0; i < n; i++) s = uint8_t(s + b[at + i]);
  return s;
}

void CheckFile(const std::vector<uint8_t>& bytes, const image::FfsFile& f, uint64_t limit) {
  if (f.offset + f.size > limit || f.size < f.header_size) __builtin_trap();
  uint8_t header = uint8_t(Sum(bytes, f.offset, f.header_size) - bytes[f.offset + 0x11] - bytes[f.offset + 0x17]);
  if (header != 0) __builtin_trap();
  if ((f.attributes & FFS_ATTRIB_CHECKSUM) &&
      uint8_t(Sum(bytes, f.offset + f.header_size, f.size - f.header_size) + bytes[f.offset + 0x11]) != 0)
    __builtin_trap();
  for (const image::FfsSection& s : f.sections) {
    if ((s.offset - f.header_size) % 4 != 0) __builtin_trap();
    if (s.offset + s.header_size + s.data.size() > f.size) __builtin_trap();
    // An empty section's data() may be NULL, which memcmp must not be given.
    if (!std::equal(s.data.begin(), s.data.end(), bytes.begin() + long(f.offset + s.offset + s.header_size)))
      __builtin_trap();
  }
  for (uint8_t type : {EFI_SECTION_DXE_DEPEX, EFI_SECTION_MM_DEPEX}) {
    sim::Depex e;
    if (f.Section(type) != nullptr && !image::FileDepex(f, type, e)) __builtin_trap();
    unsigned n = 0;
    (void)sim::EvaluateDepex(e, [&](const EFI_GUID&) { return (n++ & 1) != 0; });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  image::FirmwareVolume v;
  if (image::ParseFirmwareVolume(bytes, v, error)) {
    if (v.length != size || v.header_length > size) __builtin_trap();
    for (const image::FfsFile& f : v.files) {
      if (f.offset % 8 != 0 || f.offset < v.header_length) __builtin_trap();
      CheckFile(bytes, f, size);
    }
  } else if (error.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  error.clear();
  image::FfsFile f;
  if (image::ParseFfsFileImage(bytes, f, error)) {
    if (f.size != size) __builtin_trap();
    CheckFile(bytes, f, size);
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
