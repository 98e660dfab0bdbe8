// PE32+ reader: every field is read through a bounds-checked cursor.
#include "image/engine/pe_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "image/engine/byte_reader.h"

namespace image {
namespace {

// No image of this system comes near this; a larger SizeOfImage is a
// corrupt header, not something to map.
constexpr uint32_t MaxImageSize = 64u << 20;
// File offset of the 32-bit field that holds where the PE signature starts. Reading it takes bytes
// 0x3C to 0x3F, so ParsePeFile wants at least 64 bytes before it looks at anything.
constexpr size_t DosLfanewOffset = 0x3C;
constexpr size_t CoffHeaderSize = 20;
constexpr size_t OptionalHeaderFixedSize = 112;  // PE32+ fields before the data directories
constexpr size_t SectionHeaderSize = 40;
constexpr size_t DebugEntrySize = 28;
constexpr unsigned MaxDirectories = 16;

// File offset of [Rva, Rva + Length) when it lies in a section's file data.
bool RvaToOffset(const PeFile& pe, uint32_t rva, uint32_t length, uint32_t& offset) {
  // The range must fit whole in one section's file bytes; one that reaches into the zero-filled
  // tail is refused, since nothing in the file backs it. The sums are 64-bit so that a large RVA
  // plus length cannot wrap. With a section at 0x1000, raw offset 0x400 and 0x200 file bytes, RVA
  // 0x1010 of length 0x20 gives offset 0x410.
  for (const PeSection& s : pe.sections) {
    uint64_t start = s.virtual_address;
    uint64_t end = start + s.FileBytes();
    if (rva >= start && static_cast<uint64_t>(rva) + length <= end) {
      offset = s.raw_offset + (rva - s.virtual_address);
      return true;
    }
  }
  return false;
}

// Relies on the caller for two things: the whole table has been checked to lie in the file, and
// the image size, header size and a non-zero section alignment are already in pe.
bool ParseSections(const ByteReader& r, size_t table, unsigned count, PeFile& pe, std::string& error) {
  for (unsigned i = 0; i < count; i++) {
    size_t o = table + i * SectionHeaderSize;
    PeSection s;
    const char* name = reinterpret_cast<const char*>(r.At(o));
    // The name field is 8 bytes and has no terminator when all of them are used, hence the bounded
    // length.
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = r.U32(o + 8);
    s.virtual_address = r.U32(o + 12);
    s.raw_size = r.U32(o + 16);
    s.raw_offset = r.U32(o + 20);
    s.characteristics = r.U32(o + 36);
    // A section without raw data may carry any raw offset, as nothing is read through it.
    if (s.raw_size != 0 && !r.Has(s.raw_offset, s.raw_size)) {
      error = "section " + s.name + " lies outside the file (raw data at " + HexText(s.raw_offset) +
              ", " + HexText(s.raw_size) + " bytes)";
      return false;
    }
    uint64_t end = static_cast<uint64_t>(s.virtual_address) + s.MemorySize();
    if (s.virtual_address < pe.size_of_headers || end > pe.size_of_image) {
      error = "section " + s.name + " lies outside the image (" + HexText(s.virtual_address) + ".." +
              HexText(end) + ", image size " + HexText(pe.size_of_image) + ")";
      return false;
    }
    if (s.virtual_address % pe.section_alignment != 0) {
      error = "section " + s.name + " is not aligned to the section alignment";
      return false;
    }
    if (!pe.sections.empty()) {
      const PeSection& prev = pe.sections.back();
      // Comparing with the last accepted section is enough, because this test also forces the
      // table into ascending order. After a section at 0x1000 of 0x1800 bytes, which ends at
      // 0x2800, one at 0x2000 is refused and one at 0x3000 passes.
      if (s.virtual_address < static_cast<uint64_t>(prev.virtual_address) + prev.MemorySize()) {
        error = "section " + s.name + " overlaps section " + prev.name;
        return false;
      }
    }
    pe.sections.push_back(s);
  }
  return true;
}

// Walks the directory block by block: an 8-byte header (page RVA, block size), then 16-bit entries
// up to the block size. Needs pe.sections filled, since the directory is found through
// RvaToOffset.
bool ParseRelocations(const ByteReader& r, PeFile& pe, std::string& error) {
  PeDataDirectory dir = pe.Directory(PeDirectoryBaseReloc);
  if (dir.size == 0) return true;  // absence is the loader's decision
  uint32_t offset = 0;
  if (!RvaToOffset(pe, dir.rva, dir.size, offset)) {
    error = "the base-relocation directory lies outside the file's section data";
    return false;
  }
  uint32_t pos = 0;
  while (pos < dir.size) {
    if (dir.size - pos < 8) {
      error = "truncated base-relocation block header";
      return false;
    }
    uint32_t page = r.U32(offset + pos);
    uint32_t block = r.U32(offset + pos + 4);
    // A size below 8 would underflow the entry count or, at 0, keep the outer loop in place for
    // ever. The upper bound keeps pos from passing dir.size, so the subtraction above cannot wrap.
    // A block of 12 bytes holds (12 - 8) / 2 = 2 entries.
    if (block < 8 || block > dir.size - pos || (block - 8) % 2 != 0) {
      error = "base-relocation block at " + HexText(dir.rva + pos) + " has a bad size " + HexText(block);
      return false;
    }
    for (uint32_t e = 8; e < block; e += 2) {
      uint16_t entry = r.U16(offset + pos + e);
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA123 on page
      // 0x2000 is type 10 (DIR64) at RVA 0x2123.
      PeRelocation rel;
      rel.type = entry >> 12;
      rel.rva = page + (entry & 0xFFF);
      // A DIR64 fix-up covers 8 bytes, so its last byte must be inside the image too. Other types
      // are recorded without a range check.
      if (rel.type == PeRelocDir64 && static_cast<uint64_t>(rel.rva) + 8 > pe.size_of_image) {
        error = "base relocation at " + HexText(rel.rva) + " lies outside the image";
        return false;
      }
      pe.relocations.push_back(rel);
    }
    pos += block;
  }
  return true;
}

bool ParseDebug(const ByteReader& r, PeFile& pe, std::string& error) {
  PeDataDirectory dir = pe.Directory(PeDirectoryDebug);
  if (dir.size == 0) return true;
  uint32_t offset = 0;
  if (dir.size % DebugEntrySize != 0 || !RvaToOffset(pe, dir.rva, dir.size, offset)) {
    error = "the debug directory lies outside the file's section data";
    return false;
  }
  for (uint32_t pos = 0; pos < dir.size; pos += DebugEntrySize) {
    PeDebugEntry d;
    d.type = r.U32(offset + pos + 12);
    d.size = r.U32(offset + pos + 16);
    d.raw_offset = r.U32(offset + pos + 24);
    // The debug data is addressed by file offset, not RVA, so it is checked against the file and
    // need not lie in a section.
    if (d.size != 0 && !r.Has(d.raw_offset, d.size)) {
      error = "debug data lies outside the file";
      return false;
    }
    pe.debug_entries.push_back(d);
  }
  return true;
}

}  // namespace

// Counts the zero-filled tail as part of the section, unlike RvaToOffset. RVAs in the headers or
// in gaps give nullptr. The pointer goes into the sections vector and is valid only while that is
// unchanged.
const PeSection* PeFile::SectionAt(uint32_t rva) const {
  for (const PeSection& s : sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < s.MemorySize()) return &s;
  }
  return nullptr;
}

bool ParsePeFile(const std::vector<uint8_t>& bytes, PeFile& pe, std::string& error) {
  // Drops what an earlier parse left, as the vectors below are only appended to. After a failure
  // pe holds the fields read so far.
  pe = PeFile{};
  ByteReader r(bytes);
  if (!r.Has(0, DosLfanewOffset + 4) || bytes[0] != 'M' || bytes[1] != 'Z') {
    error = "not a PE image: no MZ header";
    return false;
  }
  uint32_t pe_offset = r.U32(DosLfanewOffset);
  if (!r.Has(pe_offset, 4 + CoffHeaderSize)) {
    error = "truncated file: the PE header lies past the end";
    return false;
  }
  if (memcmp(r.At(pe_offset), "PE\0\0", 4) != 0) {
    error = "not a PE image: wrong PE signature";
    return false;
  }
  size_t coff = pe_offset + 4;
  pe.machine = r.U16(coff);
  unsigned section_count = r.U16(coff + 2);
  pe.time_date_stamp = r.U32(coff + 4);
  uint16_t optional_size = r.U16(coff + 16);
  pe.file_characteristics = r.U16(coff + 18);
  if (pe.machine != PeMachineX64) {
    error = "wrong machine type " + HexText(pe.machine) + " (expected 0x8664, x86-64)";
    return false;
  }
  size_t opt = coff + CoffHeaderSize;
  if (optional_size < OptionalHeaderFixedSize || !r.Has(opt, optional_size)) {
    error = "truncated file: the optional header is cut short";
    return false;
  }
  pe.magic = r.U16(opt);
  if (pe.magic != PeMagicPe32Plus) {
    error = "not a PE32+ image (optional-header magic " + HexText(pe.magic) + ")";
    return false;
  }
  pe.entry_rva = r.U32(opt + 16);
  pe.image_base = r.U64(opt + 24);
  pe.section_alignment = r.U32(opt + 32);
  pe.file_alignment = r.U32(opt + 36);
  pe.size_of_image = r.U32(opt + 56);
  pe.size_of_headers = r.U32(opt + 60);
  pe.subsystem = r.U16(opt + 68);
  pe.dll_characteristics = r.U16(opt + 70);
  uint32_t directory_count = r.U32(opt + 108);
  // The directories must fit in the declared optional header: 16 of them need 112 + 16 * 8 = 240
  // bytes. The product is 64-bit.
  if (directory_count > MaxDirectories ||
      OptionalHeaderFixedSize + directory_count * 8ull > optional_size) {
    error = "bad data-directory count " + HexText(directory_count);
    return false;
  }
  for (unsigned i = 0; i < directory_count; i++) {
    pe.directories.push_back({r.U32(opt + OptionalHeaderFixedSize + i * 8),
                              r.U32(opt + OptionalHeaderFixedSize + i * 8 + 4)});
  }
  // A power of two shares no bit with itself minus one: 0x1000 & 0xFFF is 0, while 0x1800 & 0x17FF
  // is 0x1000 and is refused. Zero would make the modulo in ParseSections divide by zero.
  if (pe.section_alignment == 0 || (pe.section_alignment & (pe.section_alignment - 1)) != 0) {
    error = "bad section alignment " + HexText(pe.section_alignment);
    return false;
  }
  if (pe.size_of_image == 0 || pe.size_of_image > MaxImageSize) {
    error = "bad image size " + HexText(pe.size_of_image);
    return false;
  }
  if (pe.size_of_headers > pe.size_of_image || !r.Has(0, pe.size_of_headers)) {
    error = "truncated file: the headers are cut short";
    return false;
  }
  // The section table follows the optional header at its declared size, which may exceed the
  // fields read here.
  size_t table = opt + optional_size;
  if (!r.Has(table, static_cast<uint64_t>(section_count) * SectionHeaderSize)) {
    error = "truncated file: the section table lies past the end";
    return false;
  }
  // Must come before the relocations and debug entries, which turn their RVAs into file offsets
  // through pe.sections.
  if (!ParseSections(r, table, section_count, pe, error)) return false;
  if (pe.entry_rva >= pe.size_of_image) {
    error = "entry point " + HexText(pe.entry_rva) + " lies outside the image";
    return false;
  }
  return ParseRelocations(r, pe, error) && ParseDebug(r, pe, error);
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  // Only a regular file of a bounded size: a directory would throw from the
  // stream, a device or a FIFO could block or never end.
  constexpr off_t MaxImageFileBytes = 16 << 20;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path;
    return false;
  }
  // Exactly 16 MiB still passes. An empty file passes too and is then turned down by ParsePeFile
  // for want of an MZ header.
  if (!S_ISREG(st.st_mode) || st.st_size > MaxImageFileBytes) {
    error = path + (S_ISREG(st.st_mode) ? " is larger than the 16 MiB an image file may be" : " is not a regular file");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  // Replaces the previous contents of bytes; the stream-buffer iterators take every byte as it is,
  // without skipping whitespace.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace image
