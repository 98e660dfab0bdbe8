// Firmware volumes, every field read through ByteReader.
#include "image/engine/fv_volume.h"

#include <cstring>
#include <unordered_set>

#include "image/engine/byte_reader.h"
#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace image {
namespace {

// Parses a whole firmware volume held in memory: header first, then the optional extended header,
// then the files one after another until free space or the end. ParseHeader establishes that the
// stated length equals the buffer size, and the later steps rely on this for their bounds. One
// position runs through the walk, starting where FilesStart puts it and moving by alignment gaps
// and file sizes. The first broken rule ends the parse with an error text.
constexpr size_t FixedHeaderSize = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
constexpr size_t BlockEntrySize = sizeof(EFI_FV_BLOCK_MAP_ENTRY);
constexpr size_t ExtHeaderSize = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Rounds up to the file alignment of 8: 0x5C becomes 0x60, and 0x60 stays.
uint64_t Align8(uint64_t v) { return (v + FFS_FILE_ALIGNMENT - 1) & ~uint64_t(FFS_FILE_ALIGNMENT - 1); }

// True when [Offset, End) holds only the erase value.
bool Erased(const ByteReader& r, uint64_t offset, uint64_t end, uint8_t erased, uint64_t& first) {
  // On failure first is left at the offending byte, which the callers report. An empty range
  // counts as erased.
  for (first = offset; first < end; first++) {
    if (r.U8(first) != erased) return false;
  }
  return true;
}

bool ParseHeader(const ByteReader& r, FirmwareVolume& v, std::string& error) {
  if (!r.Has(0, FixedHeaderSize + BlockEntrySize)) {
    error = "not a firmware volume: shorter than a volume header";
    return false;
  }
  for (size_t i = 0; i < 16; i++) {
    if (r.U8(i) != 0) {
      error = "not a firmware volume: the zero vector is not zero";
      return false;
    }
  }
  if (r.U32(0x28) != EFI_FVH_SIGNATURE) {
    error = "not a firmware volume: no _FVH signature";
    return false;
  }
  memcpy(&v.file_system, r.At(0x10), sizeof v.file_system);
  v.length = r.U64(0x20);
  v.attributes = r.U32(0x2C);
  v.header_length = r.U16(0x30);
  v.erase_polarity = (v.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  if (!SameGuid(v.file_system, EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
      !SameGuid(v.file_system, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) {
    error = "unknown file system " + sim::GuidRegistryForm(v.file_system);
    return false;
  }
  if (v.length != r.Size()) {
    error = "volume length " + HexText(v.length) + " is not the file's " + HexText(r.Size());
    return false;
  }
  if (r.U8(0x37) != EFI_FVH_REVISION) {
    error = "volume header revision " + std::to_string(r.U8(0x37)) + " (expected 2)";
    return false;
  }
  if (v.header_length < FixedHeaderSize + BlockEntrySize || v.header_length % 2 != 0 ||
      v.header_length > v.length) {
    error = "bad volume header length " + HexText(v.header_length);
    return false;
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < v.header_length; i += 2) sum = static_cast<uint16_t>(sum + r.U16(i));
  if (sum != 0) {
    error = "bad volume header checksum";
    return false;
  }
  // The block map ends with {0, 0} exactly at the end of the header and
  // covers the volume.
  uint64_t covered = 0;
  for (size_t o = FixedHeaderSize;; o += BlockEntrySize) {
    if (o + BlockEntrySize > v.header_length) {
      error = "the block map runs past the volume header";
      return false;
    }
    FvBlock b{r.U32(o), r.U32(o + 4)};
    if (b.count == 0 && b.length == 0) {
      if (o + BlockEntrySize != v.header_length) {
        error = "bytes between the block map and the end of the volume header";
        return false;
      }
      break;
    }
    if (b.count == 0 || b.length == 0) {
      error = "a block-map entry with no blocks or no length";
      return false;
    }
    // Compared before it is added, so entries cannot wrap around 64 bits
    // to the volume's length.
    const uint64_t bytes = uint64_t(b.count) * b.length;
    if (bytes > v.length - covered) {
      error = "the block map covers more than the volume's " + HexText(v.length) + " bytes";
      return false;
    }
    covered += bytes;
    v.blocks.push_back(b);
  }
  if (covered != v.length) {
    error = "the block map covers " + HexText(covered) + " bytes, the volume " + HexText(v.length);
    return false;
  }
  return true;
}

// Where the first file may start: after the header, or after the extended
// header. Between the volume header and the extended header lies either
// nothing (erased bytes) or the header of a pad file whose data holds the
// extended header: the walk then starts at that pad file. Anything else
// there would be a file no one reads.
bool FilesStart(const std::vector<uint8_t>& bytes, FirmwareVolume& v, uint64_t& start, std::string& error) {
  ByteReader r(bytes);
  start = v.header_length;
  uint16_t ext = r.U16(0x34);
  if (ext == 0) return true;
  if (ext < v.header_length || !r.Has(ext, ExtHeaderSize)) {
    error = "the extended header at " + HexText(ext) + " lies outside the volume";
    return false;
  }
  uint32_t size = r.U32(ext + 16);
  if (size < ExtHeaderSize || !r.Has(ext, size)) {
    error = "bad extended header size " + HexText(size);
    return false;
  }
  v.has_name = true;
  memcpy(&v.name, r.At(ext), sizeof v.name);
  const uint8_t erased = v.erase_polarity ? 0xFF : 0x00;
  uint64_t stray = 0;
  if (Erased(r, v.header_length, ext, erased, stray)) {
    start = uint64_t(ext) + size;
    return true;
  }
  FfsFile pad;
  std::string pad_error;
  const bool large = SameGuid(v.file_system, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  if (Align8(v.header_length) == v.header_length &&
      ParseFfsFile(bytes, v.header_length, v.length, v.erase_polarity, large, pad, pad_error) &&
      pad.type == EFI_FV_FILETYPE_FFS_PAD && v.header_length + pad.header_size <= ext &&
      uint64_t(ext) + size <= v.header_length + pad.size) {
    return true;
  }
  error = "data between the volume header and the extended header at " + HexText(stray);
  return false;
}

}  // namespace

// Pad files are not left out here, so looking up a name they carry can return one.
const FfsFile* FirmwareVolume::File(const EFI_GUID& file_name) const {
  for (const FfsFile& f : files) {
    if (!f.deleted && SameGuid(f.name, file_name)) return &f;
  }
  return nullptr;
}

bool ParseFirmwareVolume(const std::vector<uint8_t>& bytes, FirmwareVolume& v, std::string& error) {
  v = FirmwareVolume{};
  ByteReader r(bytes);
  uint64_t pos = 0;
  if (!ParseHeader(r, v, error) || !FilesStart(bytes, v, pos, error)) return false;
  const uint8_t erased = v.erase_polarity ? 0xFF : 0x00;
  const bool large = SameGuid(v.file_system, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  uint64_t stray = 0;
  std::unordered_set<std::string> names;  // of the live files: a volume may hold hundreds of thousands
  while (pos < v.length) {
    uint64_t next = Align8(pos);
    if (next > v.length) next = v.length;
    if (!Erased(r, pos, next, erased, stray)) {
      error = "data between files at " + HexText(stray);
      return false;
    }
    pos = next;
    // Free space: a header of erased bytes, and nothing but erased bytes after.
    uint64_t header_end = pos + sizeof(EFI_FFS_FILE_HEADER) < v.length ? pos + sizeof(EFI_FFS_FILE_HEADER) : v.length;
    if (Erased(r, pos, header_end, erased, stray)) {
      if (!Erased(r, pos, v.length, erased, stray)) {
        error = "data in the free space at " + HexText(stray);
        return false;
      }
      break;
    }
    FfsFile f;
    if (!ParseFfsFile(bytes, pos, v.length, v.erase_polarity, large, f, error)) return false;
    const bool named_before =
        !f.deleted && !names.insert(std::string(reinterpret_cast<const char*>(&f.name), sizeof f.name)).second;
    if (named_before && f.type != EFI_FV_FILETYPE_FFS_PAD) {
      error = "two files named " + sim::GuidRegistryForm(f.name) + " (the second at " + HexText(pos) + ")";
      return false;
    }
    pos += f.size;
    v.files.push_back(std::move(f));
  }
  return true;
}

}  // namespace image
