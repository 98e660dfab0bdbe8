// Firmware files and their sections, every field read through ByteReader.
#include "image/engine/ffs_file.h"

#include <cstring>

#include "image/engine/byte_reader.h"
#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace image {
namespace {

constexpr size_t HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr size_t LargeHeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
constexpr size_t FileCheckOffset = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckFile);
constexpr size_t StateOffset = offsetof(EFI_FFS_FILE_HEADER, State);
constexpr uint8_t ValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint8_t KnownStateBits = ValidState | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED |
                                   EFI_FILE_HEADER_INVALID;
constexpr uint32_t DataAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
// With FFS_ATTRIB_DATA_ALIGNMENT_2 the same three bits mean these.
constexpr uint32_t DataAlignments2[8] = {128u << 10, 256u << 10, 512u << 10, 1u << 20,
                                         2u << 20,   4u << 20,   8u << 20,   16u << 20};

// The sum wraps modulo 256, as the checksums need. The caller must have checked that the range
// lies inside the buffer.
uint8_t Sum8(const ByteReader& r, uint64_t offset, uint64_t length) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + r.U8(offset + i));
  return sum;
}

// The header's bytes sum to zero, the data checksum and the state left out
// (both change after the header is written).
bool HeaderSumSound(const ByteReader& r, uint64_t offset, uint32_t header_size) {
  return static_cast<uint8_t>(Sum8(r, offset, header_size) - r.U8(offset + FileCheckOffset) -
                              r.U8(offset + StateOffset)) == 0;
}

// Relies on the numeric order of the file types: everything between the two bounds, both included,
// is parsed as sections.
bool HoldsSections(uint8_t type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

// A NUL-ended UCS-2 string filling the bytes exactly.
bool Ucs2Ended(const uint8_t* data, size_t size) {
  return size >= 2 && size % 2 == 0 && data[size - 2] == 0 && data[size - 1] == 0;
}

// The caller must pass an empty text in what, because the result for most types is simply whether
// it is still empty.
bool CheckSectionData(const FfsSection& s, std::string& what) {
  const uint8_t* d = s.data.data();
  const size_t n = s.data.size();
  switch (s.type) {
    case EFI_SECTION_USER_INTERFACE:
      if (!Ucs2Ended(d, n)) what = "a user-interface section that is not a NUL-ended UCS-2 string";
      break;
    case EFI_SECTION_VERSION:
      // Two bytes come before the string. Testing n < 2 first keeps n - 2 from wrapping around.
      if (n < 2 || !Ucs2Ended(d + 2, n - 2)) what = "a version section without a NUL-ended UCS-2 string";
      break;
    case EFI_SECTION_DXE_DEPEX:
    case EFI_SECTION_MM_DEPEX:
    case EFI_SECTION_PEI_DEPEX: {
      sim::Depex e;
      if (!sim::ParseDepex(d, n, e, what)) return false;
      break;
    }
    default:
      break;
  }
  return what.empty();
}

// Types of which a file may hold one section only: the dispatcher must
// know which image and which expression are meant.
bool Single(uint8_t type) {
  return type == EFI_SECTION_PE32 || type == EFI_SECTION_TE || type == EFI_SECTION_DXE_DEPEX ||
         type == EFI_SECTION_MM_DEPEX || type == EFI_SECTION_PEI_DEPEX;
}

bool ParseSections(const ByteReader& r, FfsFile& f, std::string& error) {
  const uint64_t start = f.offset + f.header_size;
  const uint64_t end = f.offset + f.size;
  uint64_t pos = 0;  // from the start of the file data
  for (;;) {
    // Aligns relative to the file data, not the volume: after a 0x15-byte section at 0, the next
    // header is at 0x18.
    pos = (pos + EFI_SECTION_ALIGNMENT - 1) & ~uint64_t(EFI_SECTION_ALIGNMENT - 1);
    // Rounding up may step past the end when the last section has an unaligned size, hence >= and
    // not ==. Empty file data gives no sections and is accepted.
    if (start + pos >= end) return true;
    const uint64_t at = start + pos;
    const std::string where = " at file offset " + HexText(at - f.offset);
    if (end - at < sizeof(EFI_COMMON_SECTION_HEADER)) {
      error = "a section header cut short" + where;
      return false;
    }
    FfsSection s;
    s.type = r.U8(at + 3);
    s.offset = at - f.offset;
    uint64_t size = r.U24(at);
    s.header_size = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == EFI_SECTION_SIZE_EXTENDED) {
      if (end - at < sizeof(EFI_COMMON_SECTION_HEADER2)) {
        error = "an extended section header cut short" + where;
        return false;
      }
      size = r.U32(at + 4);
      s.header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // The lower bound also makes the loop advance: a size of 0 would otherwise leave pos where it
    // is. The upper bound must hold before the data is copied.
    if (size < s.header_size || size > end - at) {
      error = "section size " + HexText(size) + where + " does not fit the file";
      return false;
    }
    s.data.assign(r.At(at + s.header_size), r.At(at + size));
    std::string what;
    if (!CheckSectionData(s, what)) {
      error = what + where;
      return false;
    }
    // Asked before the push, so the section is compared only with those before it.
    if (Single(s.type) && f.Section(s.type) != nullptr) {
      error = "a second section of type " + HexText(s.type) + where;
      return false;
    }
    f.sections.push_back(std::move(s));
    pos += size;
  }
}

bool ParseFile(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t limit, bool polarity,
               bool large_allowed, bool placed, FfsFile& f, std::string& error) {
  f = FfsFile{};
  ByteReader r(bytes);
  f.offset = offset;
  if (limit > r.Size() || offset > limit || limit - offset < HeaderSize) {
    error = "a file header cut short at " + HexText(offset);
    return false;
  }
  const std::string where = " in the file at " + HexText(offset);
  memcpy(&f.name, r.At(offset), sizeof f.name);
  f.type = r.U8(offset + 0x12);
  f.attributes = r.U8(offset + 0x13);
  f.state = r.U8(offset + StateOffset);
  // The header checksum first: bytes that are no file header at all get
  // that answer, not one about a field that happens to be set.
  f.header_size = (f.attributes & FFS_ATTRIB_LARGE_FILE) ? LargeHeaderSize : HeaderSize;
  if (limit - offset < f.header_size) {
    error = "a large-file header cut short" + where;
    return false;
  }
  if (!HeaderSumSound(r, offset, f.header_size)) {
    error = "bad header checksum" + where + " (" + sim::GuidRegistryForm(f.name) + ")";
    return false;
  }
  f.size = r.U24(offset + 0x14);
  if (f.attributes & FFS_ATTRIB_LARGE_FILE) {
    if (!large_allowed) {
      error = "a large file in a volume that does not allow them" + where;
      return false;
    }
    if (f.size != 0) {
      error = "a large file with a 24-bit size" + where;
      return false;
    }
    f.size = r.U64(offset + HeaderSize);
  }
  if (f.size < f.header_size || f.size > limit - offset) {
    error = "file size " + HexText(f.size) + " does not fit" + where;
    return false;
  }
  const uint8_t file_check = r.U8(offset + FileCheckOffset);
  if (f.attributes & FFS_ATTRIB_CHECKSUM) {
    if (static_cast<uint8_t>(Sum8(r, offset + f.header_size, f.size - f.header_size) + file_check) != 0) {
      error = "bad data checksum" + where + " (" + sim::GuidRegistryForm(f.name) + ")";
      return false;
    }
  } else if (file_check != FFS_FIXED_CHECKSUM) {
    error = "data checksum " + HexText(file_check) + " is not the fixed value 0xaa" + where;
    return false;
  }
  const uint8_t state = polarity ? static_cast<uint8_t>(~f.state) : f.state;
  if ((state & ~KnownStateBits) != 0 || (state & EFI_FILE_HEADER_INVALID) != 0) {
    error = "file state " + HexText(f.state) + " is not that of a valid file" + where;
    return false;
  }
  f.deleted = (state & EFI_FILE_DELETED) != 0;
  if (!f.deleted && (state & ValidState) != ValidState) {
    error = "file state " + HexText(f.state) + ": the file was never completed" + where;
    return false;
  }
  if (placed && (offset + f.header_size) % f.DataAlignment() != 0) {
    error = "file data not aligned to the " + std::to_string(f.DataAlignment()) +
            " bytes its attributes ask for" + where;
    return false;
  }
  if (!f.deleted && HoldsSections(f.type) && !ParseSections(r, f, error)) {
    error += where;
    return false;
  }
  return true;
}

}  // namespace

// The pointer goes into the sections vector and is valid only while that vector is unchanged.
const FfsSection* FfsFile::Section(uint8_t section_type) const {
  for (const FfsSection& s : sections) {
    if (s.type == section_type) return &s;
  }
  return nullptr;
}

std::string FfsFile::UserInterface() const {
  const FfsSection* s = Section(EFI_SECTION_USER_INTERFACE);
  std::string out;
  if (s == nullptr) return out;
  // Stops at the first NUL, so text after an embedded one is dropped. Characters outside ASCII
  // become '?'.
  for (size_t i = 0; i + 1 < s->data.size(); i += 2) {
    uint16_t c = static_cast<uint16_t>(s->data[i] | s->data[i + 1] << 8);
    if (c == 0) break;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

uint32_t FfsFile::DataAlignment() const {
  const unsigned index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? DataAlignments2[index] : DataAlignments[index];
}

bool ParseFfsFile(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t limit, bool polarity,
                  bool large_allowed, FfsFile& out, std::string& error) {
  return ParseFile(bytes, offset, limit, polarity, large_allowed, true, out, error);
}

bool ParseFfsFileImage(const std::vector<uint8_t>& bytes, FfsFile& out, std::string& error) {
  if (!ParseFile(bytes, 0, bytes.size(), true, true, false, out, error)) return false;
  // ParseFile has refused a size larger than the buffer, so only trailing bytes can cause a
  // mismatch and the subtraction below cannot wrap.
  if (out.size != bytes.size()) {
    error = "the file holds " + std::to_string(bytes.size() - out.size) +
            " bytes after the firmware file";
    return false;
  }
  return true;
}

bool LooksLikeFirmwareFile(const std::vector<uint8_t>& bytes) {
  ByteReader r(bytes);
  if (!r.Has(0, HeaderSize) || (bytes[0] == 'M' && bytes[1] == 'Z')) return false;
  const uint8_t type = r.U8(0x12);
  const uint8_t attributes = r.U8(0x13);
  if (!((type >= EFI_FV_FILETYPE_RAW && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE) ||
        type == EFI_FV_FILETYPE_FFS_PAD))
    return false;
  const bool large = (attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const uint32_t header_size = large ? LargeHeaderSize : HeaderSize;
  if (r.Has(0, header_size) && HeaderSumSound(r, 0, header_size)) return true;
  // A damaged header whose size still names the file's length: the reader's
  // reason, not the PE loader's, says what is wrong with it.
  const uint64_t size = large ? (r.Has(0, LargeHeaderSize) ? r.U64(HeaderSize) : 0) : r.U24(0x14);
  return size == bytes.size();
}

bool FileDepex(const FfsFile& file, uint8_t section_type, sim::Depex& out) {
  const FfsSection* s = file.Section(section_type);
  std::string ignored;
  return s != nullptr && sim::ParseDepex(s->data.data(), s->data.size(), out, ignored);
}

}  // namespace image
