/*
 * Locates the image under test and its linker map, turns the map into a table of symbol addresses,
 * and reads or writes whole binary files for the tests. ImagePresent is the gate: tests call it
 * first and skip when it answers false.
 */
#include "image_support.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/platform/paths.h"

namespace imagetest {

std::string ImageFile() { return tools::ImagePath(); }

bool ImagePresent() {
  std::ifstream in(ImageFile(), std::ios::binary);
  if (in) return true;
  // In a build that should have the image this records a failure without ending the test, so the
  // caller's skip still follows.
  EXPECT_FALSE(SMMRESET_IMAGE_EXPECTED) << "this build makes the image, but there is none at " << ImageFile();
  return false;
}

std::string MapFile() {
  std::string p = ImageFile();
  return p.substr(0, p.size() - 4) + ".map";
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines of the form " 0001:000000e0       IoRead8      00000000000010e0     io_x64.S.obj".
std::map<std::string, uint64_t> MapSymbols() {
  std::map<std::string, uint64_t> out;
  std::ifstream in(MapFile());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string where, name, address;
    if (!(words >> where >> name >> address)) continue;
    // Keeps symbol rows alone: "0001:000000e0" has 4 + 1 + 8 = 13 characters.
    if (where.size() != 13 || where[4] != ':' || address.size() != 16) continue;
    out[name] = std::stoull(address, nullptr, 16);
  }
  return out;
}

// The process id separates concurrent test runs; the same name within one process overwrites the
// earlier file. The caller deletes it.
std::string WriteTemp(const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/" + name + "." + std::to_string(getpid()) + ".efi";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace imagetest
