// Writes the PI firmware file system format: sections, firmware files with
// both checksums, and volumes with their header, block map and free space.
// The output depends only on the arguments, so a build that packs the same
// inputs gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/firmware_volume.h"

namespace image {

using Bytes = std::vector<uint8_t>;

// One section: the header (extended when the size needs it) and Data.
Bytes MakeSection(uint8_t Type, const Bytes& Data);
// Text as a NUL-ended UCS-2 string (ASCII only).
Bytes Ucs2(const std::string& Text);
Bytes MakeUserInterfaceSection(const std::string& Text);
Bytes MakeVersionSection(uint16_t BuildNumber, const std::string& Text);

struct FileOptions {
  uint8_t attributes = FFS_ATTRIB_CHECKSUM;  // the data checksum is computed
  bool erase_polarity = true;                // the state as a volume of erase polarity 1 holds it
};

// A firmware file: the header, then the sections each 4-byte aligned (zero
// bytes between them). A file over 16 MiB gets the large-file header.
Bytes MakeFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Bytes>& Sections,
               const FileOptions& Options = {});

struct VolumeOptions {
  uint32_t block_size = 4096;  // the volume is a whole number of these
  bool erase_polarity = true;
};

// A volume of the FFS2 file system holding Files in order, each 8-byte
// aligned, the rest of the last block erased.
Bytes MakeVolume(const std::vector<Bytes>& Files, const VolumeOptions& Options = {});

// The 8-bit sum the file checksums are built from.
uint8_t Sum8(const uint8_t* Data, size_t Size);

}  // namespace image
