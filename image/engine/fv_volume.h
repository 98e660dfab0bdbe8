// Our own reader of firmware volumes: the volume header with its checksum
// and block map, the extended header, and every file in the volume, read
// with ParseFfsFile. Free space and the gaps between files must hold the
// erase value, so nothing hides in a volume beside its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/engine/ffs_file.h"
#include "uefi/base.h"

namespace image {

struct FvBlock {
  uint32_t count = 0;
  uint32_t length = 0;
};

struct FirmwareVolume {
  EFI_GUID file_system{};  // FFS2 or FFS3
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t header_length = 0;
  bool erase_polarity = false;
  bool has_name = false;  // an extended header names the volume
  EFI_GUID name{};
  std::vector<FvBlock> blocks;
  std::vector<FfsFile> files;  // in volume order, deleted ones included

  // The live (not deleted) file of this name, or nullptr.
  const FfsFile* File(const EFI_GUID& name) const;
};

// Reads the volume that fills Bytes exactly. False and Error when it is not
// a well-formed firmware-file-system volume: header, checksum, block map
// (which must cover the volume), extended header, files, their alignment,
// file names unique among the live files.
bool ParseFirmwareVolume(const std::vector<uint8_t>& Bytes, FirmwareVolume& Out, std::string& Error);

}  // namespace image
