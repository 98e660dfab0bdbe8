// A firmware volume (or one firmware file) read for the dispatcher.
#include "tools/platform/volume_file.h"

#include <algorithm>

#include "image/engine/fv_volume.h"
#include "image/engine/pe_file.h"
#include "tools/platform/input_file.h"
#include "uefi/firmware_volume.h"

namespace sim {
namespace {

void AddDriver(const image::FfsFile& f, VolumeImage* out) {
  if (f.deleted || (f.type != EFI_FV_FILETYPE_DRIVER && f.type != EFI_FV_FILETYPE_MM)) return;
  DispatchFile d;
  d.name = f.name;
  d.ui = f.UserInterface();
  d.world = f.type == EFI_FV_FILETYPE_MM ? World::Smm : World::Dxe;
  Depex e;
  if (image::FileDepex(f, f.type == EFI_FV_FILETYPE_MM ? EFI_SECTION_MM_DEPEX : EFI_SECTION_DXE_DEPEX, e)) d.depex = e;
  const image::FfsSection* pe = f.Section(EFI_SECTION_PE32);
  out->files.push_back(d);
  out->images.push_back(pe ? pe->data : std::vector<uint8_t>{});
}

}  // namespace

bool IsFirmwareFile(const std::string& path) {
  std::string text, error;
  if (!ReadInputFile(path, "image file", &text, &error)) return false;
  const std::vector<uint8_t> b(text.begin(), text.end());
  if (b.size() >= 0x2C && b[0x28] == '_' && b[0x29] == 'F' && b[0x2A] == 'V' && b[0x2B] == 'H') return true;
  return image::LooksLikeFirmwareFile(b);
}

bool ReadVolumeImage(const std::string& path, VolumeImage* out, std::string* error) {
  *out = VolumeImage{};
  out->path = path;
  std::string text;
  if (!ReadInputFile(path, "volume file", &text, error)) return false;
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  image::FirmwareVolume v;
  std::string volume_error;
  if (image::ParseFirmwareVolume(bytes, v, volume_error)) {
    for (const image::FfsFile& f : v.files) AddDriver(f, out);
  } else {
    image::FfsFile f;
    std::string file_error;
    if (!image::ParseFfsFileImage(bytes, f, file_error)) {
      // A volume's zero vector tells which reading was meant.
      const bool volume = bytes.size() >= 16 && std::all_of(bytes.begin(), bytes.begin() + 16, [](uint8_t b) { return b == 0; });
      *error = path + ": " + (volume ? volume_error : "not a firmware volume or file: " + file_error);
      return false;
    }
    AddDriver(f, out);
  }
  if (out->files.empty()) {
    *error = path + ": holds no DXE or SMM driver file";
    return false;
  }
  return true;
}

}  // namespace sim
