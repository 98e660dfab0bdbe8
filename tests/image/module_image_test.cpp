// The other modules' images: built by the same image build as the driver,
// each an x86-64 boot-service driver that any base suits, byte for byte the
// same in a second build elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"
#include "image_support.h"

namespace image {
namespace {

TEST(ModuleImages, AreRelocatableBootServiceDriversThatBuildReproducibly) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  struct Module {
    const char* path;
    const char* repro_path;
  } modules[] = {
      {SMMRESET_SW_SMI_RESET_IMAGE_PATH, SMMRESET_SW_SMI_RESET_REPRO_PATH},
  };
  for (const Module& m : modules) {
    SCOPED_TRACE(m.path);
    std::vector<uint8_t> bytes = imagetest::ReadAll(m.path);
    PeFile pe;
    std::string error;
    ASSERT_TRUE(ParsePeFile(bytes, pe, error)) << error;
    EXPECT_EQ(pe.subsystem, PeSubsystemEfiBootServiceDriver);
    EXPECT_EQ(pe.file_characteristics & PeFileRelocsStripped, 0);
    EXPECT_NE(pe.dll_characteristics & PeDllDynamicBase, 0);
    std::string text(bytes.begin(), bytes.end());
    for (std::string path : {std::string(SMMRESET_BUILD_ROOT), std::string(SMMRESET_SOURCE_ROOT)})
      EXPECT_EQ(text.find(path), std::string::npos) << "the image holds the path " << path;
    std::vector<uint8_t> second = imagetest::ReadAll(m.repro_path);
    ASSERT_EQ(second.size(), bytes.size()) << m.repro_path;
    auto diff = std::mismatch(bytes.begin(), bytes.end(), second.begin());
    EXPECT_TRUE(diff.first == bytes.end()) << "the builds differ first at offset " << (diff.first - bytes.begin());
  }
}

}  // namespace
}  // namespace image
