// A small reader of PE32+ images: the headers, the section table and the
// base relocations. The file is outside input, so every offset and length is
// checked against the file before it is read; a malformed file gives an
// error text, never a read past the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image {

inline constexpr uint16_t PeMachineX64 = 0x8664;
inline constexpr uint16_t PeMagicPe32Plus = 0x20B;
inline constexpr uint16_t PeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t PeFileRelocsStripped = 0x0001;
inline constexpr uint16_t PeDllDynamicBase = 0x0040;
inline constexpr uint16_t PeDllNxCompat = 0x0100;
inline constexpr uint32_t PeSectionExecute = 0x20000000;
inline constexpr uint32_t PeSectionRead = 0x40000000;
inline constexpr uint32_t PeSectionWrite = 0x80000000;
inline constexpr unsigned PeRelocAbsolute = 0;  // padding entry, no fix-up
inline constexpr unsigned PeRelocDir64 = 10;
inline constexpr unsigned PeDirectoryImport = 1;
inline constexpr unsigned PeDirectoryBaseReloc = 5;
inline constexpr unsigned PeDirectoryDebug = 6;
inline constexpr uint32_t PeDebugTypeCodeView = 2;
inline constexpr uint32_t PeDebugTypeRepro = 16;

struct PeDataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeSection {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;

  bool Readable() const { return (characteristics & PeSectionRead) != 0; }
  bool Writable() const { return (characteristics & PeSectionWrite) != 0; }
  bool Executable() const { return (characteristics & PeSectionExecute) != 0; }
  // Bytes the section occupies in memory (its virtual size, or the raw size
  // when a linker leaves the virtual size 0).
  uint32_t MemorySize() const { return virtual_size != 0 ? virtual_size : raw_size; }
  // Bytes copied from the file; the rest of MemorySize() is zero.
  uint32_t FileBytes() const { return raw_size < MemorySize() ? raw_size : MemorySize(); }
};

struct PeRelocation {
  uint32_t rva = 0;   // where the fix-up applies
  unsigned type = 0;  // PeRelocDir64, PeRelocAbsolute, or another (rejected by the loader)
};

struct PeDebugEntry {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t raw_offset = 0;
};

struct PeFile {
  uint16_t machine = 0;
  uint16_t file_characteristics = 0;
  uint32_t time_date_stamp = 0;
  uint16_t magic = 0;
  uint32_t entry_rva = 0;
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  std::vector<PeDataDirectory> directories;  // as many as the header declares (at most 16)
  std::vector<PeSection> sections;
  std::vector<PeRelocation> relocations;     // every entry of the base-relocation directory
  std::vector<PeDebugEntry> debug_entries;

  PeDataDirectory Directory(unsigned index) const {
    return index < directories.size() ? directories[index] : PeDataDirectory{};
  }
  // The section holding this RVA, or nullptr.
  const PeSection* SectionAt(uint32_t rva) const;
};

// Reads the image in Bytes. Returns false and sets Error when the file is
// not a well-formed PE32+ image for x86-64.
bool ParsePeFile(const std::vector<uint8_t>& Bytes, PeFile& Out, std::string& Error);

// Reads a whole file; false (and Error) when it cannot be read.
bool ReadFileBytes(const std::string& Path, std::vector<uint8_t>& Bytes, std::string& Error);

}  // namespace image
