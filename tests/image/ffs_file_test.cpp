// SmmReset.ffs and Platform.fv as the build makes them, read with our own
// firmware-file and volume readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "image/engine/ffs_file.h"
#include "image/engine/fv_volume.h"
#include "image/engine/pe_file.h"
#include "image/pack/module_files.h"
#include "image_support.h"
#include "tools/platform/paths.h"
#include "uefi/firmware_volume.h"
#include "uefi/guids.h"

namespace {

using namespace image;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

class BuiltFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
    efi_ = imagetest::ReadAll(imagetest::ImageFile());
    ffs_ = imagetest::ReadAll(tools::FfsPath());
    fv_ = imagetest::ReadAll(tools::VolumePath());
    ASSERT_FALSE(ffs_.empty()) << "no file at " << tools::FfsPath();
    ASSERT_FALSE(fv_.empty()) << "no volume at " << tools::VolumePath();
  }
  Bytes efi_, ffs_, fv_;
};

TEST_F(BuiltFiles, SmmResetFfsIsAnSmmDriverFileAroundTheShippedImage) {
  FfsFile f;
  std::string error;
  ASSERT_TRUE(ParseFfsFileImage(ffs_, f, error)) << error;
  EXPECT_TRUE(SameGuid(f.name, SmmResetFileGuid));
  EXPECT_EQ(f.type, EFI_FV_FILETYPE_MM);
  EXPECT_EQ(f.attributes, FFS_ATTRIB_CHECKSUM);  // a data checksum, byte alignment, not large
  EXPECT_EQ(f.state, 0xF8);                      // valid, as a volume of erase polarity 1 holds it
  EXPECT_EQ(f.size, ffs_.size());
  // Sections in order: PE32, SMM dependency expression, user interface, version.
  ASSERT_EQ(f.sections.size(), 4u);
  const uint8_t order[] = {EFI_SECTION_PE32, EFI_SECTION_MM_DEPEX, EFI_SECTION_USER_INTERFACE,
                           EFI_SECTION_VERSION};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(f.sections[i].type, order[i]) << "section " << i;
    EXPECT_EQ(f.sections[i].offset % 4, 0u) << "section " << i;
  }
  EXPECT_TRUE(f.sections[0].data == efi_) << "the PE32 section is not SmmReset.efi byte for byte";
  EXPECT_EQ(f.UserInterface(), "SmmReset");
  const Bytes& version = f.sections[3].data;
  EXPECT_EQ(Bytes(version.begin() + 2, version.end()), Ucs2("1.0"));
}

TEST_F(BuiltFiles, SmmResetWaitsForSmmBaseSmmAccessAndPcd) {
  FfsFile f;
  std::string error;
  ASSERT_TRUE(ParseFfsFileImage(ffs_, f, error)) << error;
  sim::Depex e;
  ASSERT_TRUE(FileDepex(f, EFI_SECTION_MM_DEPEX, e));
  std::vector<EFI_GUID> pushed = e.Pushed();
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_TRUE(SameGuid(pushed[0], guids::SmmBase2Protocol));
  EXPECT_TRUE(SameGuid(pushed[1], guids::SmmAccess2Protocol));
  EXPECT_TRUE(SameGuid(pushed[2], guids::PcdProtocol));
  // All three are needed: the expression is an AND of them.
  for (size_t missing = 0; missing <= pushed.size(); missing++) {
    bool value = sim::EvaluateDepex(e, [&](const EFI_GUID& g) {
      return missing == pushed.size() || !SameGuid(g, pushed[missing]);
    });
    EXPECT_EQ(value, missing == pushed.size()) << "without protocol " << missing;
  }
}

TEST_F(BuiltFiles, ChecksumsHoldAsStored) {
  // The header's bytes sum to 0 with the file check and the state taken as
  // 0; the data's bytes sum to 0 with the file check.
  uint8_t header = Sum8(ffs_.data(), 24) - ffs_[0x11] - ffs_[0x17];
  EXPECT_EQ(header, 0);
  EXPECT_EQ(uint8_t(Sum8(ffs_.data() + 24, ffs_.size() - 24) + ffs_[0x11]), 0);
  uint16_t sum = 0;
  uint16_t header_length = uint16_t(fv_[0x30] | fv_[0x31] << 8);
  for (size_t i = 0; i < header_length; i += 2) sum = uint16_t(sum + (fv_[i] | fv_[i + 1] << 8));
  EXPECT_EQ(sum, 0);
}

TEST_F(BuiltFiles, VolumesHoldTheirModulesInOrder) {
  struct Expected {
    std::string path;
    std::vector<std::string> modules;
  };
  const std::string modules = std::string(SMMRESET_BUILD_ROOT) + "/image/modules/";
  for (const Expected& x : {Expected{tools::VolumePath(), {"BootScriptModule", "S3SaveTableModule", "SmmReset"}},
                            Expected{tools::TwoModulesVolumePath(), {"SmmReset", "SmmResetCopy"}},
                            Expected{tools::LockBoxVolumePath(), {"SmmReset", "LockBoxModule"}},
                            Expected{tools::SmiResetVolumePath(), {"SmmReset", "SwSmiReset"}}}) {
    SCOPED_TRACE(x.path);
    Bytes bytes = imagetest::ReadAll(x.path);
    FirmwareVolume v;
    std::string error;
    ASSERT_TRUE(ParseFirmwareVolume(bytes, v, error)) << error;
    EXPECT_TRUE(SameGuid(v.file_system, EFI_FIRMWARE_FILE_SYSTEM2_GUID));
    EXPECT_TRUE(v.erase_polarity);
    EXPECT_EQ(v.length % 4096, 0u);
    ASSERT_EQ(v.files.size(), x.modules.size());
    for (size_t i = 0; i < v.files.size(); i++) {
      const ModuleFile* m = FindModuleFile(x.modules[i]);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(SameGuid(v.files[i].name, m->file_guid)) << m->name;
      EXPECT_EQ(v.files[i].UserInterface(), m->name);
      EXPECT_EQ(v.files[i].type, m->type) << m->name;
      EXPECT_EQ(v.files[i].offset % 8, 0u);
      // Each file's PE32 section is its module's image byte for byte: the
      // driver's for SmmReset and its second copy, whatever the file's name.
      const bool driver = x.modules[i].rfind("SmmReset", 0) == 0;
      const Bytes image = driver ? efi_ : imagetest::ReadAll(modules + x.modules[i] + ".efi");
      ASSERT_NE(v.files[i].Section(EFI_SECTION_PE32), nullptr);
      EXPECT_TRUE(v.files[i].Section(EFI_SECTION_PE32)->data == image) << m->name;
      PeFile pe;
      EXPECT_TRUE(ParsePeFile(image, pe, error)) << m->name << ": " << error;
    }
    // The driver's file lies in the volume byte for byte as SmmReset.ffs.
    const FfsFile* f = v.File(SmmResetFileGuid);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(std::equal(ffs_.begin(), ffs_.end(), bytes.begin() + f->offset));
  }
}

TEST_F(BuiltFiles, AreReproducible) {
  // The second image build, packed again, gives the same file.
  Bytes second = imagetest::ReadAll(SMMRESET_FFS_REPRO_PATH);
  ASSERT_FALSE(second.empty()) << "no second file at " << SMMRESET_FFS_REPRO_PATH;
  EXPECT_TRUE(second == ffs_) << "the two packed files differ";
  EXPECT_TRUE(PackModuleFile(*FindModuleFile("SmmReset"), efi_) == ffs_);
}

}  // namespace
