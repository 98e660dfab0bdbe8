// Each image's debug file (NAME.debug beside NAME.efi, the same objects
// linked with their DWARF kept) describes the image's own bytes: every
// section of the image lies at the same address in the debug file with the
// same contents, so what gdb shows by name is what runs. Only the debug
// directory may differ (the debug link adds its own entry to it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"
#include "image_support.h"

namespace {

using namespace image;

struct Linked {
  std::vector<uint8_t> bytes;
  PeFile pe;
};

Linked Read(const std::string& path) {
  Linked l;
  l.bytes = imagetest::ReadAll(path);
  std::string error;
  EXPECT_FALSE(l.bytes.empty()) << "nothing at " << path;
  EXPECT_TRUE(l.bytes.empty() || ParsePeFile(l.bytes, l.pe, error)) << path << ": " << error;
  return l;
}

// Section names longer than eight bytes ("/4") live in the COFF string table.
std::vector<std::string> LongSectionNames(const Linked& l) {
  std::vector<std::string> names;
  uint32_t pe_offset = 0, symbols = 0, count = 0;
  std::memcpy(&pe_offset, &l.bytes[0x3C], 4);
  std::memcpy(&symbols, &l.bytes[pe_offset + 12], 4);
  std::memcpy(&count, &l.bytes[pe_offset + 16], 4);
  const size_t strings = size_t{symbols} + size_t{count} * 18;
  for (const PeSection& s : l.pe.sections) {
    if (s.name.empty() || s.name[0] != '/' || symbols == 0) {
      names.push_back(s.name);
      continue;
    }
    const size_t at = strings + std::stoul(s.name.substr(1));
    names.push_back(at < l.bytes.size() ? std::string(reinterpret_cast<const char*>(&l.bytes[at])) : "");
  }
  return names;
}

const PeSection* Named(const Linked& l, const std::string& name) {
  for (const PeSection& s : l.pe.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// The byte at Rva of a section as the loader maps it (zero past the file's bytes).
uint8_t MappedByte(const Linked& l, const PeSection& s, uint32_t rva) {
  const uint32_t offset = rva - s.virtual_address;
  return offset < s.FileBytes() ? l.bytes[s.raw_offset + offset] : 0;
}

class DebugFile : public ::testing::TestWithParam<const char*> {};

TEST_P(DebugFile, DescribesTheImagesCodeAndDataByteForByte) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::string base = std::string(SMMRESET_BUILD_ROOT) + "/image/" + GetParam();
  const Linked shipped = Read(base + ".efi");
  const Linked debug = Read(base + ".debug");
  ASSERT_FALSE(shipped.pe.sections.empty());
  ASSERT_FALSE(debug.pe.sections.empty());
  EXPECT_EQ(debug.pe.entry_rva, shipped.pe.entry_rva);
  const PeDataDirectory dir = shipped.pe.Directory(PeDirectoryDebug);
  EXPECT_EQ(debug.pe.Directory(PeDirectoryDebug).rva, dir.rva) << "the debug directory moved";
  for (const PeSection& s : shipped.pe.sections) {
    const PeSection* d = Named(debug, s.name);
    ASSERT_NE(d, nullptr) << s.name << " is missing from the debug file";
    EXPECT_EQ(d->virtual_address, s.virtual_address) << s.name;
    EXPECT_EQ(d->characteristics, s.characteristics) << s.name;
    ASSERT_GE(d->MemorySize(), s.MemorySize()) << s.name;
    for (uint32_t rva = s.virtual_address; rva < s.virtual_address + s.MemorySize(); ++rva) {
      if (rva - dir.rva < dir.size) continue;
      ASSERT_EQ(MappedByte(debug, *d, rva), MappedByte(shipped, s, rva))
          << s.name << " differs at RVA 0x" << std::hex << rva;
    }
  }
  const std::vector<std::string> names = LongSectionNames(debug);
  for (const char* needed : {".debug_info", ".debug_line", ".debug_abbrev", ".debug_str"})
    EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed << " is missing";
}

INSTANTIATE_TEST_SUITE_P(EveryImage, DebugFile,
                         ::testing::Values("SmmReset", "modules/LockBoxModule", "modules/SwSmiReset",
                                           "modules/BootScriptModule", "modules/S3SaveTableModule"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(name.find_last_of('/') + 1);
                         });

}  // namespace
