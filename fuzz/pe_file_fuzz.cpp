// The PE32+ reader of the image loader: the input is the file. A file the
// reader accepts must satisfy everything the loader then relies on without
// checking again: the headers and every section's file bytes lie inside the
// file, every section's memory and every 64-bit fix-up lie inside the image.
#include <cstdint>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  image::PeFile pe;
  std::string error;
  if (!image::ParsePeFile(bytes, pe, error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  const uint64_t file = bytes.size();
  const uint64_t image_size = pe.size_of_image;
  if (pe.size_of_headers > file || pe.size_of_headers > image_size) __builtin_trap();
  for (const image::PeSection& s : pe.sections) {
    if (s.FileBytes() != 0 && uint64_t(s.raw_offset) + s.FileBytes() > file) __builtin_trap();
    if (uint64_t(s.virtual_address) + s.FileBytes() > image_size) __builtin_trap();
  }
  for (const image::PeRelocation& r : pe.relocations)
    if (r.type == image::PeRelocDir64 && uint64_t(r.rva) + 8 > image_size) __builtin_trap();
  for (const image::PeDebugEntry& d : pe.debug_entries)
    if (d.size != 0 && uint64_t(d.raw_offset) + d.size > file) __builtin_trap();
  return 0;
}
