// smmreset-pack: the build's packer of firmware files and volumes.
//   smmreset-pack file NAME IMAGE.efi OUT.ffs   the module NAME's file around IMAGE
//   smmreset-pack volume OUT.fv FILE.ffs...     a volume holding the files in order
//   smmreset-pack list FILE                     what a firmware file or volume holds
// Each output is read back with our reader before it is written, so the
// build never leaves a file the simulator would refuse.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image/engine/ffs_file.h"
#include "image/engine/fv_volume.h"
#include "image/engine/pe_file.h"
#include "image/pack/firmware_listing.h"
#include "image/pack/module_files.h"

namespace {

int Fail(const std::string& why) {
  fprintf(stderr, "smmreset-pack: %s\n", why.c_str());
  return 1;
}

bool Write(const std::string& path, const image::Bytes& bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

int PackFile(const std::string& name, const std::string& pe_path, const std::string& out) {
  const image::ModuleFile* m = image::FindModuleFile(name);
  if (m == nullptr) return Fail("no module named " + name);
  image::Bytes pe;
  std::string error;
  if (!image::ReadFileBytes(pe_path, pe, error)) return Fail(error);
  image::PeFile parsed;
  if (!image::ParsePeFile(pe, parsed, error)) return Fail(pe_path + ": " + error);
  image::Bytes file = image::PackModuleFile(*m, pe);
  image::FfsFile check;
  if (!image::ParseFfsFileImage(file, check, error)) return Fail("packed file refused: " + error);
  if (!Write(out, file)) return Fail("cannot write " + out);
  return 0;
}

int PackVolume(const std::string& out, const std::vector<std::string>& inputs) {
  std::vector<image::Bytes> files;
  std::string error;
  for (const std::string& path : inputs) {
    image::Bytes f;
    image::FfsFile check;
    if (!image::ReadFileBytes(path, f, error)) return Fail(error);
    if (!image::ParseFfsFileImage(f, check, error)) return Fail(path + ": " + error);
    files.push_back(std::move(f));
  }
  image::Bytes volume = image::MakeVolume(files);
  image::FirmwareVolume check;
  if (!image::ParseFirmwareVolume(volume, check, error)) return Fail("packed volume refused: " + error);
  if (!Write(out, volume)) return Fail("cannot write " + out);
  return 0;
}

int List(const std::string& path) {
  image::Bytes bytes;
  std::string error, listing;
  if (!image::ReadFileBytes(path, bytes, error)) return Fail(error);
  const bool listed = image::ListFirmware(bytes, listing, error);
  fputs(listing.c_str(), stdout);
  return listed ? 0 : Fail(path + ": " + error);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "file") return PackFile(args[1], args[2], args[3]);
  if (args.size() >= 2 && args[0] == "volume") {
    return PackVolume(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 2 && args[0] == "list") return List(args[1]);
  fprintf(stderr,
          "usage: smmreset-pack file NAME IMAGE.efi OUT.ffs\n"
          "       smmreset-pack volume OUT.fv FILE.ffs...\n"
          "       smmreset-pack list FILE\n");
  return 2;
}
