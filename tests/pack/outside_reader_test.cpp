// The volumes and firmware files the build makes, read by an independent
// reader (UEFIExtract, of the uefitool-cli package): it must list every file
// and section where our reader finds them, with the same bytes, and say
// nothing is wrong. It reads a volume only, so a firmware file on its own is
// read inside a volume packed around it in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "image/engine/fv_volume.h"
#include "image/pack/module_files.h"
#include "pack_support.h"
#include "sim/firmware/guid_names.h"
#include "tools/platform/input_file.h"
#include "uefi/firmware_volume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The built files of this extension in Dir, sorted.
std::vector<std::string> BuiltFiles(const std::string& dir, const std::string& extension) {
  return sim::FilesWithExtension(dir, extension);
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Hex8(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// One row of the report: its columns trimmed, the CRC apart, the name
// column without the tree's leading dashes.
struct Row {
  std::string line;  // type | subtype | base | size | name
  std::string crc;
};

std::vector<Row> ReportRows(const std::string& report) {
  std::vector<Row> rows;
  const std::vector<std::string> lines = packtest::Lines(report);
  for (size_t i = 1; i < lines.size(); i++) {  // the first line names the columns
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t bar; (bar = lines[i].find('|', start)) != std::string::npos; start = bar + 1)
      cols.push_back(Trim(lines[i].substr(start, bar - start)));
    cols.push_back(Trim(lines[i].substr(start)));
    if (cols.size() < 6) {
      rows.push_back({"unreadable row: " + lines[i], ""});
      continue;
    }
    std::string name = cols[5];
    name.erase(0, name.find_first_not_of("- "));
    if (cols.size() > 6) name += " | " + cols[6];
    rows.push_back({cols[0] + " | " + cols[1] + " | " + cols[2] + " | " + cols[3] + " | " + name, cols[4]});
  }
  return rows;
}

// How the outside reader names the types we pack; another type fails the
// test by name, so a new one is added here when the build starts to pack it.
std::string FileSubtype(uint8_t type) {
  static const std::map<uint8_t, std::string> names = {{EFI_FV_FILETYPE_DRIVER, "DXE driver"},
                                                       {EFI_FV_FILETYPE_MM, "SMM module"}};
  auto it = names.find(type);
  return it != names.end() ? it->second : "file type " + std::to_string(type) + " (add its name)";
}
std::string SectionSubtype(uint8_t type) {
  static const std::map<uint8_t, std::string> names = {{EFI_SECTION_PE32, "PE32 image"},
                                                       {EFI_SECTION_DXE_DEPEX, "DXE dependency"},
                                                       {EFI_SECTION_MM_DEPEX, "MM dependency"},
                                                       {EFI_SECTION_USER_INTERFACE, "UI"},
                                                       {EFI_SECTION_VERSION, "Version"}};
  auto it = names.find(type);
  return it != names.end() ? it->second : "section type " + std::to_string(type) + " (add its name)";
}

const std::string SectionName(uint8_t type) { return SectionSubtype(type) + " section"; }

// The rows the report must hold, from our reader's view of the volume.
std::vector<Row> ExpectedRows(const Bytes& bytes, const image::FirmwareVolume& v) {
  std::vector<Row> rows;
  const std::string whole = Hex8(Crc32(bytes.data(), bytes.size()));
  rows.push_back({"Image | UEFI | 00000000 | " + Hex8(v.length) + " | UEFI image", whole});
  rows.push_back(
      {"Volume | FFSv2 | 00000000 | " + Hex8(v.length) + " | " + sim::GuidRegistryForm(v.file_system), whole});
  uint64_t end = v.header_length;
  for (const image::FfsFile& f : v.files) {
    rows.push_back({"File | " + FileSubtype(f.type) + " | " + Hex8(f.offset) + " | " + Hex8(f.size) + " | " +
                        sim::GuidRegistryForm(f.name) + " | " + f.UserInterface(),
                    Hex8(Crc32(bytes.data() + f.offset, f.size))});
    for (const image::FfsSection& s : f.sections) {
      const uint64_t at = f.offset + s.offset, size = s.header_size + s.data.size();
      rows.push_back(
          {"Section | " + SectionSubtype(s.type) + " | " + Hex8(at) + " | " + Hex8(size) + " | " + SectionName(s.type),
           Hex8(Crc32(bytes.data() + at, size))});
    }
    end = f.offset + f.size;
  }
  const uint64_t free_at = (end + 7) & ~uint64_t(7);
  if (free_at < v.length) {
    rows.push_back({"Free space |  | " + Hex8(free_at) + " | " + Hex8(v.length - free_at) + " | Volume free space",
                    Hex8(Crc32(bytes.data() + free_at, v.length - free_at))});
  }
  return rows;
}

// None of our volumes is a boot volume, so none holds the file a reset
// starts from at the top of the flash; the reader says so of every one.
const char* const NoTopFile = "parse: not a single Volume Top File is found, the image may be corrupted";

// Reads the volume Name in Dir with UEFIExtract and checks its report against Bytes.
void CheckVolume(const packtest::TempDir& dir, const std::string& name, const Bytes& bytes) {
  SCOPED_TRACE(name);
  image::FirmwareVolume v;
  std::string error;
  ASSERT_TRUE(image::ParseFirmwareVolume(bytes, v, error)) << error;
  // Every file is one the packer has a row for, so the rows below name the
  // files the build meant to pack, not only what our reader found.
  ASSERT_FALSE(v.files.empty());
  for (const image::FfsFile& f : v.files) {
    const image::ModuleFile* row = nullptr;
    for (const image::ModuleFile& m : image::ModuleFiles())
      if (sim::GuidEqual(m.file_guid, f.name)) row = &m;
    ASSERT_NE(row, nullptr) << "a file no row of module_files.cpp names: " << sim::GuidRegistryForm(f.name);
    EXPECT_EQ(f.UserInterface(), row->name);
    EXPECT_EQ(f.type, row->type) << row->name;
  }
  const packtest::Run r = packtest::RunIn(dir, "UEFIExtract '" + name + "' report");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& line : packtest::Lines(r.out)) {
    if (line != NoTopFile) ADD_FAILURE() << "UEFIExtract: " << line;
  }
  const std::string report = packtest::ReadText(dir.Path(name + ".report.txt"));
  ASSERT_FALSE(report.empty()) << "no report beside " << name;
  const std::vector<Row> got = ReportRows(report), want = ExpectedRows(bytes, v);
  for (size_t i = 0; i < got.size() || i < want.size(); i++) {
    const Row g = i < got.size() ? got[i] : Row{"(no row)", ""};
    const Row w = i < want.size() ? want[i] : Row{"(no row)", ""};
    if (g.line != w.line || g.crc != w.crc) {
      ADD_FAILURE() << "first difference at row " << i + 1 << "\n  expected: " << w.line << " (crc " << w.crc
                    << ")\n  reported: " << g.line << " (crc " << g.crc << ")\nwhole report:\n"
                    << report;
      return;
    }
  }
}

class OutsideReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SMMRESET_IMAGE_EXPECTED) GTEST_SKIP() << "no image in this build";
    PACKTEST_NEED_TOOL("UEFIExtract");
  }
};

TEST_F(OutsideReader, ListsEveryBuiltVolumeAsOurReaderDoes) {
  const std::vector<std::string> volumes = BuiltFiles(SMMRESET_IMAGE_DIR, ".fv");
  ASSERT_GE(volumes.size(), 4u) << "the build makes Platform.fv, TwoModules.fv, LockBox.fv and SmiReset.fv";
  for (const std::string& path : volumes) {
    packtest::TempDir dir;  // the report is written beside its input: a copy, never the build's file
    const std::string name = path.substr(path.rfind('/') + 1);
    const Bytes bytes = packtest::ReadBytes(path);
    packtest::WriteBytes(dir.Path(name), bytes);
    CheckVolume(dir, name, bytes);
  }
}

TEST_F(OutsideReader, ListsEveryBuiltFirmwareFileInAVolumeAroundIt) {
  std::vector<std::string> files = BuiltFiles(SMMRESET_IMAGE_DIR, ".ffs");
  const std::vector<std::string> module_files = BuiltFiles(std::string(SMMRESET_IMAGE_DIR) + "/volume", ".ffs");
  files.insert(files.end(), module_files.begin(), module_files.end());
  ASSERT_GE(files.size(), 6u) << "SmmReset.ffs and the module files of volume/";
  for (const std::string& path : files) {
    packtest::TempDir dir;
    const std::string name = path.substr(path.rfind('/') + 1);
    packtest::WriteBytes(dir.Path(name), packtest::ReadBytes(path));
    const packtest::Run packed = packtest::RunIn(dir, std::string(SMMRESET_PACK_TOOL) + " volume Around.fv " + name);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Bytes volume = packtest::ReadBytes(dir.Path("Around.fv"));
    CheckVolume(dir, "Around.fv", volume);
    // The file the outside reader listed is the built one byte for byte.
    image::FirmwareVolume v;
    std::string error;
    ASSERT_TRUE(image::ParseFirmwareVolume(volume, v, error)) << error;
    ASSERT_EQ(v.files.size(), 1u);
    EXPECT_TRUE(Bytes(volume.begin() + long(v.files[0].offset),
                      volume.begin() + long(v.files[0].offset + v.files[0].size)) == packtest::ReadBytes(path))
        << name;
  }
}

}  // namespace
