// A firmware volume (or one firmware file) read for the dispatcher: the
// driver files it holds, each with its PE32 image and dependency expression.
#pragma once

#include <string>
#include <vector>

#include "image/engine/ffs_file.h"
#include "sim/firmware/dispatcher.h"

namespace sim {

struct VolumeImage {
  std::string path;
  std::vector<DispatchFile> files;                  // DXE and SMM driver files, in volume order
  std::vector<std::vector<uint8_t>> images;         // each file's PE32 section (empty: none)
};

// Reads a .fv volume, or a .ffs file on its own (told apart by content).
// False with *error for a file our reader refuses, or one with no driver file.
bool ReadVolumeImage(const std::string& path, VolumeImage* out, std::string* error);

// True when the file at path is meant as a firmware volume (the "_FVH"
// signature) or a firmware file (a sound file header), not as a PE image.
bool IsFirmwareFile(const std::string& path);

}  // namespace sim
