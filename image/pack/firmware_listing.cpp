// The listing states each checksum from the bytes themselves, not from the
// reader having accepted them, so what it prints is what the file holds; of
// an input the reader refuses it lists what the header says, read through
// ByteReader, beside the reader's reason.
#include "image/pack/firmware_listing.h"

#include <cstdio>
#include <cstring>

#include "image/engine/byte_reader.h"
#include "image/engine/ffs_file.h"
#include "image/engine/fv_volume.h"
#include "image/engine/pe_file.h"
#include "image/pack/depex_words.h"
#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace image {
namespace {

constexpr uint8_t ValidState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

std::string Hex(uint64_t v, int digits = 0) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string SizeText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string Holds(bool holds) { return holds ? "holds" : "DOES NOT HOLD"; }

const char* FileTypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "raw file";
    case 0x02: return "free-form file";
    case 0x03: return "security core";
    case 0x04: return "PEI core";
    case 0x05: return "DXE core";
    case 0x06: return "PEI module";
    case 0x07: return "DXE driver";
    case 0x08: return "combined PEI module and DXE driver";
    case 0x09: return "application";
    case 0x0A: return "SMM driver";
    case 0x0B: return "firmware volume image";
    case 0x0C: return "combined SMM and DXE driver";
    case 0x0D: return "SMM core";
    case 0x0E: return "standalone MM driver";
    case 0x0F: return "standalone MM core";
    case 0xF0: return "pad file";
    default: return "file of an unknown type";
  }
}

const char* SectionTypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "compressed";
    case 0x02: return "GUID-defined";
    case 0x03: return "disposable";
    case EFI_SECTION_PE32: return "PE32 image";
    case EFI_SECTION_PIC: return "position-independent code";
    case EFI_SECTION_TE: return "TE image";
    case EFI_SECTION_DXE_DEPEX: return "DXE dependency expression";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "user interface";
    case 0x16: return "16-bit compatibility code";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "firmware volume image";
    case 0x18: return "free-form subtype GUID";
    case EFI_SECTION_RAW: return "raw data";
    case EFI_SECTION_PEI_DEPEX: return "PEI dependency expression";
    case EFI_SECTION_MM_DEPEX: return "SMM dependency expression";
    default: return "section of an unknown type";
  }
}

// Text from the file as printable ASCII: control characters, quotes and
// backslashes escaped, so a name cannot move the terminal or fake a line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// UCS-2 text up to its NUL, quoted; outside ASCII as '?'.
std::string Ucs2Text(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint16_t c = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return "\"" + Escaped(text) + "\"";
}

std::string StateWords(uint8_t stored, bool polarity) {
  const uint8_t s = polarity ? static_cast<uint8_t>(~stored) : stored;
  std::string words;
  auto add = [&](const char* w) { words += (words.empty() ? "" : ", ") + std::string(w); };
  if ((s & ValidState) == ValidState)
    add("valid");
  else if (s & EFI_FILE_HEADER_VALID)
    add("data never completed");
  else
    add("header never completed");
  if (s & EFI_FILE_MARKED_FOR_UPDATE) add("marked for update");
  if (s & EFI_FILE_DELETED) add("deleted");
  if (s & EFI_FILE_HEADER_INVALID) add("header invalid");
  return Hex(stored, 2) + " (" + words + ")";
}

std::string AttributeWords(const FfsFile& f) {
  std::string words = (f.attributes & FFS_ATTRIB_CHECKSUM) ? "data checksum" : "fixed data checksum";
  if (f.attributes & FFS_ATTRIB_LARGE_FILE) words += ", large file";
  return Hex(f.attributes, 2) + ": " + words + ", data aligned to " + SizeText(f.DataAlignment());
}

// Both checksums of the file at f.offset in bytes, recomputed; the data
// checksum only when DataThere (the bytes hold the size the header says).
std::string ChecksumWords(const Bytes& bytes, const FfsFile& f, bool data_there = true) {
  const uint8_t* file = bytes.data() + f.offset;
  const uint8_t header_check = file[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckHeader)];
  const uint8_t file_check = file[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckFile)];
  const uint8_t header_sum = static_cast<uint8_t>(Sum8(file, f.header_size) - file_check - f.state);
  std::string out =
      "header " + Hex(header_check, 2) + " " + Holds(header_sum == 0) + ", data " + Hex(file_check, 2) + " ";
  if (!data_there) {
    out += "not checked (the input does not hold the size the header says)";
  } else if (f.attributes & FFS_ATTRIB_CHECKSUM) {
    const uint8_t data_sum = Sum8(file + f.header_size, f.size - f.header_size);
    out += Holds(static_cast<uint8_t>(data_sum + file_check) == 0);
  } else {
    out += "(the fixed value) " + Holds(file_check == FFS_FIXED_CHECKSUM);
  }
  return out;
}

const char* SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 10: return "application";
    case 11: return "boot-service driver";
    case 12: return "runtime driver";
    default: return "image of another subsystem";
  }
}

// What a section's data says, or "" when the type says nothing more.
std::string SectionContent(const FfsSection& s) {
  switch (s.type) {
    case EFI_SECTION_PE32: {
      PeFile pe;
      std::string error;
      if (!ParsePeFile(s.data, pe, error)) return "not an image the loader reads: " + error;
      return std::string("PE32+ x64 ") + SubsystemName(pe.subsystem) + ", entry " + Hex(pe.entry_rva) + ", " +
             SizeText(pe.size_of_image) + " in memory, " + std::to_string(pe.sections.size()) + " sections, " +
             std::to_string(pe.relocations.size()) + " relocations";
    }
    case EFI_SECTION_DXE_DEPEX:
    case EFI_SECTION_MM_DEPEX:
    case EFI_SECTION_PEI_DEPEX: {
      sim::Depex e;
      std::string error;
      if (!sim::ParseDepex(s.data.data(), s.data.size(), e, error)) return error;
      return "loads " + DepexInWords(e);
    }
    case EFI_SECTION_USER_INTERFACE: return Ucs2Text(s.data.data(), s.data.size());
    case EFI_SECTION_VERSION: {
      if (s.data.size() < 2) return "";
      return "build " + std::to_string(s.data[0] | s.data[1] << 8) + ", " +
             Ucs2Text(s.data.data() + 2, s.data.size() - 2);
    }
    default: return "";
  }
}

// The file types whose data is a run of sections.
bool HoldsSections(uint8_t type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

void ListFile(const Bytes& bytes, const FfsFile& f, bool in_volume, bool polarity, std::string& out) {
  const std::string ui = f.UserInterface();
  out += (in_volume ? "file at " + Hex(f.offset) : std::string("file")) + ": " + (ui.empty() ? "" : Escaped(ui) + " ") +
         sim::GuidRegistryForm(f.name) + "\n";
  out += "  " + std::string(FileTypeName(f.type)) + " (" + Hex(f.type, 2) + "), " + SizeText(f.size) + " (" +
         Hex(f.size) + ") with a " + std::to_string(f.header_size) + "-byte header, state " +
         StateWords(f.state, polarity) + "\n";
  out += "  attributes " + AttributeWords(f) + "\n";
  out += "  checksums: " + ChecksumWords(bytes, f) + "\n";
  if (f.deleted) {
    out += "  sections not read: the file is deleted\n";
    return;
  }
  if (!HoldsSections(f.type)) {
    out += "  no sections: " + SizeText(f.size - f.header_size) + " of data as they are\n";
    return;
  }
  for (const FfsSection& s : f.sections) {
    out += "  section at +" + Hex(s.offset) + ": " + SectionTypeName(s.type) + " (" + Hex(s.type, 2) + "), " +
           SizeText(s.header_size + s.data.size()) + " with a " + std::to_string(s.header_size) + "-byte header\n";
    const std::string content = SectionContent(s);
    if (!content.empty()) out += "    " + content + "\n";
  }
}

uint64_t AlignFile(uint64_t v) { return (v + FFS_FILE_ALIGNMENT - 1) & ~uint64_t(FFS_FILE_ALIGNMENT - 1); }

void ListVolume(const Bytes& bytes, const FirmwareVolume& v, std::string& out) {
  const bool ffs3 = sim::GuidEqual(v.file_system, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < v.header_length; i += 2) sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  const uint16_t stored = static_cast<uint16_t>(bytes[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] |
                                                bytes[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) + 1] << 8);
  out += "volume: " + SizeText(v.length) + " (" + Hex(v.length) + "), " +
         (ffs3 ? "FFS3 file system (large files allowed)" : "FFS2 file system (files up to 16 MiB)") +
         ", erase polarity " + (v.erase_polarity ? "1" : "0") + "\n";
  out += "  header: " + SizeText(v.header_length) + ", attributes " + Hex(v.attributes, 8) + ", checksum " +
         Hex(stored, 4) + " " + Holds(sum == 0) + "\n";
  std::string blocks;
  for (const FvBlock& b : v.blocks) {
    blocks += (blocks.empty() ? "" : ", ") + std::to_string(b.count) + " of " + SizeText(b.length);
  }
  out += "  blocks: " + blocks + "\n";
  out += "  name: " + (v.has_name ? sim::GuidRegistryForm(v.name) : std::string("none (no extended header)")) + "\n";
  uint64_t end = v.header_length;
  for (const FfsFile& f : v.files) end = f.offset + f.size;
  const uint64_t free_at = AlignFile(end) < v.length ? AlignFile(end) : v.length;
  out += "  files: " + std::to_string(v.files.size()) + ", each at an 8-byte boundary; free space " +
         SizeText(v.length - free_at) + " at " + Hex(free_at) + "\n";
  for (const FfsFile& f : v.files) ListFile(bytes, f, true, v.erase_polarity, out);
}

// What the header of a volume the reader refused says, read only where the
// input holds it: its length and whether its checksum holds.
void ListRefusedVolume(const Bytes& bytes, std::string& out) {
  ByteReader r(bytes);
  if (!r.Has(0, sizeof(EFI_FIRMWARE_VOLUME_HEADER))) return;
  const uint64_t length = r.U64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const uint16_t header = r.U16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  out += "volume, refused: its header says " + SizeText(length) + ", the input holds " + SizeText(bytes.size()) +
         "\n";
  if (header < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || header % 2 != 0 || !r.Has(0, header)) {
    out += "  header: " + SizeText(header) + ", which the input does not hold: checksum not checked\n";
    return;
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < header; i += 2) sum = static_cast<uint16_t>(sum + r.U16(i));
  out += "  header: " + SizeText(header) + ", checksum " +
         Hex(r.U16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)), 4) + " " + Holds(sum == 0) + "\n";
}

// What the header of a file the reader refused says, read only where the
// input holds it, with both checksums where their bytes are there.
void ListRefusedFile(const Bytes& bytes, std::string& out) {
  ByteReader r(bytes);
  if (!r.Has(0, sizeof(EFI_FFS_FILE_HEADER))) return;
  FfsFile f;
  memcpy(&f.name, r.At(0), sizeof f.name);
  f.type = r.U8(offsetof(EFI_FFS_FILE_HEADER, Type));
  f.attributes = r.U8(offsetof(EFI_FFS_FILE_HEADER, Attributes));
  f.state = r.U8(offsetof(EFI_FFS_FILE_HEADER, State));
  f.header_size = sizeof(EFI_FFS_FILE_HEADER);
  f.size = r.U24(offsetof(EFI_FFS_FILE_HEADER, Size));
  if ((f.attributes & FFS_ATTRIB_LARGE_FILE) && r.Has(0, sizeof(EFI_FFS_FILE_HEADER2))) {
    f.header_size = sizeof(EFI_FFS_FILE_HEADER2);
    f.size = r.U64(sizeof(EFI_FFS_FILE_HEADER));
  }
  out += "file, refused: " + sim::GuidRegistryForm(f.name) + "\n";
  out += "  " + std::string(FileTypeName(f.type)) + " (" + Hex(f.type, 2) + "), its header says " +
         SizeText(f.size) + ", the input holds " + SizeText(bytes.size()) + "; state " + StateWords(f.state, true) +
         "\n";
  out += "  attributes " + AttributeWords(f) + "\n";
  out += "  checksums: " + ChecksumWords(bytes, f, f.size >= f.header_size && r.Has(0, f.size)) + "\n";
}

}  // namespace

bool LooksLikeVolume(const Bytes& bytes) {
  const size_t at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  if (bytes.size() < at + 4) return false;
  const uint32_t signature = static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
                             static_cast<uint32_t>(bytes[at + 3]) << 24;
  return signature == EFI_FVH_SIGNATURE;
}

bool ListFirmware(const Bytes& bytes, std::string& out, std::string& error) {
  out.clear();
  if (LooksLikeVolume(bytes)) {
    FirmwareVolume v;
    if (!ParseFirmwareVolume(bytes, v, error)) {
      ListRefusedVolume(bytes, out);
      return false;
    }
    ListVolume(bytes, v, out);
    return true;
  }
  FfsFile f;
  if (!ParseFfsFileImage(bytes, f, error)) {
    ListRefusedFile(bytes, out);
    return false;
  }
  ListFile(bytes, f, false, true, out);
  return true;
}

}  // namespace image
