// Our own reader of firmware files (the PI firmware file system format):
// the file header with its two checksums and its state, and the sections
// of the file types that hold sections. The file is outside input: every
// size and offset is checked against the bytes before they are read, and a
// malformed file gives an error text, never a read past the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/depex.h"
#include "uefi/base.h"

namespace image {

struct FfsSection {
  uint8_t type = 0;           // EFI_SECTION_*
  uint64_t offset = 0;        // of the section header, from the start of the file
  uint32_t header_size = 0;   // 4, or 8 with the extended size
  std::vector<uint8_t> data;  // the bytes after the section header
};

struct FfsFile {
  EFI_GUID name{};
  uint8_t type = 0;        // EFI_FV_FILETYPE_*
  uint8_t attributes = 0;  // FFS_ATTRIB_*
  uint8_t state = 0;       // as stored
  bool deleted = false;    // the state says deleted: the file is to be skipped
  uint64_t offset = 0;     // from the start of the volume (0 for a file on its own)
  uint64_t size = 0;       // header included
  uint32_t header_size = 0;  // 24, or 32 for a large file
  std::vector<FfsSection> sections;  // only for the file types that hold sections

  // The first section of this type, or nullptr.
  const FfsSection* Section(uint8_t type) const;
  // The user-interface section's text (ASCII of the UCS-2), or "".
  std::string UserInterface() const;
  // The data alignment the attributes ask for, in bytes.
  uint32_t DataAlignment() const;
};

// Reads the file at Offset in Bytes, which must lie wholly before Limit.
// ErasePolarity is the volume's (a file on its own: 1, as the packer writes
// it). LargeAllowed: the volume's file system allows large files. Checks
// the header checksum, the data checksum (or its fixed value), the state,
// the size and the data alignment, then reads the sections of the types
// that hold them: each 4-byte aligned from the file data, inside the file,
// with a sound size; a DEPEX, user-interface or version section must be well
// formed and a file holds at most one PE32 and one DEPEX of each kind.
bool ParseFfsFile(const std::vector<uint8_t>& Bytes, uint64_t Offset, uint64_t Limit,
                  bool ErasePolarity, bool LargeAllowed, FfsFile& Out, std::string& Error);

// A .ffs file on its own: Bytes holds exactly one firmware file.
bool ParseFfsFileImage(const std::vector<uint8_t>& Bytes, FfsFile& Out, std::string& Error);

// Whether Bytes are meant as one firmware file rather than a PE image: no
// MZ header, a known file type, and a header whose checksum holds (over 24
// bytes, or the 32 of a large file) or whose size is the length of Bytes.
bool LooksLikeFirmwareFile(const std::vector<uint8_t>& Bytes);

// The file's dependency expression of this section type (EFI_SECTION_DXE_DEPEX,
// EFI_SECTION_MM_DEPEX). False when there is none; ParseFfsFile has already
// refused a malformed one.
bool FileDepex(const FfsFile& File, uint8_t SectionType, sim::Depex& Out);

}  // namespace image
