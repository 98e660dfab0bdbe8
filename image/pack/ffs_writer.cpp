/*
 * Builds firmware images from the inside out, in memory: payload bytes become sections, sections
 * become a file, files become a volume. Each layer returns a new buffer that the next one copies
 * in whole, so sizes and checksums must be final before a layer is handed on. Headers start as
 * zero bytes and are filled field by field; checksums come after the fields they cover. No call
 * fails by return value, so callers must supply sensible sizes.
 */
#include "image/pack/ffs_writer.h"

#include <cstring>

namespace image {
namespace {

// Stores the low byte first whatever the host's byte order. The buffer must already reach past the
// last byte written, since these helpers never grow it.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Bits above 23 are dropped, so callers pick an extended size field first when a size may not fit.
void Put24(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  b[at + 2] = uint8_t(v >> 16);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  Put16(b, at + 2, uint16_t(v >> 16));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, uint32_t(v));
  Put32(b, at + 4, uint32_t(v >> 32));
}

// The three bits make 0x07, which a volume of erase polarity 1 stores as 0xF8.
constexpr uint8_t ValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

}  // namespace

// Wraps modulo 256 and gives 0 for empty input. Storing the negated sum makes the total 0: a sum
// of 0xF0 is stored as 0x10.
uint8_t Sum8(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; i++) sum = uint8_t(sum + data[i]);
  return sum;
}

Bytes MakeSection(uint8_t type, const Bytes& data) {
  // A total of exactly 0xFFFFFF must also go extended, because that value is the marker. With
  // 0xFFFFFB data bytes the short total would be 0xFFFFFF, so the header grows to 8 and the 32-bit
  // size becomes 0x1000003.
  const bool extended = data.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= EFI_SECTION_SIZE_EXTENDED;
  const size_t header = extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  Bytes out(header);
  Put24(out, 0, extended ? EFI_SECTION_SIZE_EXTENDED : uint32_t(header + data.size()));
  out[3] = type;
  if (extended) Put32(out, 4, uint32_t(header + data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Ucs2(const std::string& text) {
  Bytes out;
  for (char c : text) {
    out.push_back(uint8_t(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes MakeUserInterfaceSection(const std::string& text) {
  return MakeSection(EFI_SECTION_USER_INTERFACE, Ucs2(text));
}

// Build 1 with text "1.0" gives 2 + 8 data bytes, so a section of 14 bytes.
Bytes MakeVersionSection(uint16_t build_number, const std::string& text) {
  Bytes data(2);
  Put16(data, 0, build_number);
  Bytes s = Ucs2(text);
  data.insert(data.end(), s.begin(), s.end());
  return MakeSection(EFI_SECTION_VERSION, data);
}

Bytes MakeFile(const EFI_GUID& name, uint8_t type, const std::vector<Bytes>& sections,
               const FileOptions& options) {
  // Padding goes before a section, never after the last: a 14-byte section gets two zeros only if
  // another follows. These zeros count in the file's size and data checksum.
  Bytes data;
  for (const Bytes& s : sections) {
    while (data.size() % EFI_SECTION_ALIGNMENT != 0) data.push_back(0);
    data.insert(data.end(), s.begin(), s.end());
  }
  uint8_t attributes = options.attributes;
  size_t header = sizeof(EFI_FFS_FILE_HEADER);
  if (data.size() + header > FFS_MAX_FILE_SIZE) {
    attributes |= FFS_ATTRIB_LARGE_FILE;
    header = sizeof(EFI_FFS_FILE_HEADER2);
  }
  Bytes out(header, 0);
  memcpy(out.data(), &name, sizeof name);
  out[offsetof(EFI_FFS_FILE_HEADER, Type)] = type;
  out[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = attributes;
  if (attributes & FFS_ATTRIB_LARGE_FILE) {
    Put64(out, sizeof(EFI_FFS_FILE_HEADER), header + data.size());
  } else {
    Put24(out, offsetof(EFI_FFS_FILE_HEADER, Size), uint32_t(header + data.size()));
  }
  // The header checksum is taken with the file checksum and the state 0.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckHeader)] = uint8_t(-Sum8(out.data(), out.size()));
  // Set only after the header sum, which would otherwise include this byte and State.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckFile)] =
      (attributes & FFS_ATTRIB_CHECKSUM) ? uint8_t(-Sum8(data.data(), data.size())) : FFS_FIXED_CHECKSUM;
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = options.erase_polarity ? uint8_t(~ValidState) : ValidState;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Files are copied unchanged, so their State bytes must have been made with the same erase
// polarity as this volume.
Bytes MakeVolume(const std::vector<Bytes>& files, const VolumeOptions& options) {
  const uint8_t erased = options.erase_polarity ? 0xFF : 0x00;
  const size_t header = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes out(header, 0);
  for (const Bytes& f : files) {
    while (out.size() % FFS_FILE_ALIGNMENT != 0) out.push_back(erased);
    out.insert(out.end(), f.begin(), f.end());
  }
  // Rounds up to whole blocks, and block_size must not be zero. With 4096-byte blocks, 5072 bytes
  // take 2 blocks; the 72-byte header alone takes 1.
  const size_t blocks = (out.size() + options.block_size - 1) / options.block_size;
  out.resize(blocks * options.block_size, erased);
  memcpy(out.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
         &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID));
  Put64(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), out.size());
  Put32(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  Put32(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
        options.erase_polarity ? EFI_FVB2_ERASE_POLARITY : 0);
  Put16(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), uint16_t(header));
  out[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  Put32(out, sizeof(EFI_FIRMWARE_VOLUME_HEADER), uint32_t(blocks));
  Put32(out, sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 4, options.block_size);
  // The block map's {0, 0} terminator is already there.
  uint16_t sum = 0;
  // The Checksum field is still 0 here, and the sum covers the header and block map but no file
  // bytes.
  for (size_t i = 0; i < header; i += 2) sum = uint16_t(sum + (out[i] | out[i + 1] << 8));
  Put16(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), uint16_t(-sum));
  return out;
}

}  // namespace image
