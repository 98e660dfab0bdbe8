// The shipped image as a firmware loader sees it: every header property the
// platform relies on, read with our own PE reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "image/engine/pe_file.h"
#include "image_support.h"

namespace {

using namespace image;

// Reads and parses the image afresh for each test. A skip or a failed ASSERT in SetUp keeps the
// test body from running, so the bodies may use bytes_ and pe_ without checking them.
class ShippedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
    bytes_ = imagetest::ReadAll(imagetest::ImageFile());
    ASSERT_FALSE(bytes_.empty()) << "no image at " << imagetest::ImageFile();
    std::string error;
    ASSERT_TRUE(ParsePeFile(bytes_, pe_, error)) << error;
  }
  std::vector<uint8_t> bytes_;
  PeFile pe_;
};

TEST_F(ShippedImage, IsAnX64BootServiceDriverEnteredAtDriverEntryPoint) {
  EXPECT_EQ(pe_.machine, PeMachineX64);
  EXPECT_EQ(pe_.magic, PeMagicPe32Plus);
  EXPECT_EQ(pe_.subsystem, PeSubsystemEfiBootServiceDriver);
  std::map<std::string, uint64_t> symbols = imagetest::MapSymbols();
  ASSERT_TRUE(symbols.count("DriverEntryPoint")) << "DriverEntryPoint missing from " << imagetest::MapFile();
  // The map gives absolute addresses and the header an offset from the image base, so the base
  // comes off first. The count check above must stay ahead of this, because operator[] would
  // insert a missing name with address 0.
  EXPECT_EQ(pe_.entry_rva, symbols["DriverEntryPoint"] - pe_.image_base);
  const PeSection* entry = pe_.SectionAt(pe_.entry_rva);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->Executable());
}

TEST_F(ShippedImage, LoadsAnywhereFromDir64RelocationsAndImportsNothing) {
  EXPECT_NE(pe_.Directory(PeDirectoryBaseReloc).size, 0u);
  size_t dir64 = 0;
  for (const PeRelocation& r : pe_.relocations) {
    // Absolute entries do nothing: PE files use them to pad a relocation block to a multiple of
    // four bytes, so they are let through but not counted.
    EXPECT_TRUE(r.type == PeRelocDir64 || r.type == PeRelocAbsolute) << "type " << r.type << " at " << r.rva;
    if (r.type == PeRelocDir64) dir64++;
  }
  // A directory holding only padding has a non-zero size too, hence the separate count.
  EXPECT_GT(dir64, 0u);
  EXPECT_EQ(pe_.Directory(PeDirectoryImport).size, 0u);
  EXPECT_EQ(pe_.Directory(12).size, 0u) << "import address table";
  EXPECT_TRUE(pe_.dll_characteristics & PeDllDynamicBase);
}

TEST_F(ShippedImage, SectionsArePageAlignedAndNeverWritableAndExecutable) {
  EXPECT_EQ(pe_.section_alignment, 4096u);
  EXPECT_TRUE(pe_.dll_characteristics & PeDllNxCompat);
  for (const PeSection& s : pe_.sections) {
    EXPECT_FALSE(s.Writable() && s.Executable()) << s.name;
    EXPECT_EQ(s.virtual_address % 4096, 0u) << s.name;
    // Constructor tables would hold code that nothing ever runs.
    EXPECT_NE(s.name.rfind(".CRT", 0), 0u) << s.name;
  }
}

TEST_F(ShippedImage, IsReproducible) {
  // /Brepro: the time stamp is a hash of the contents, and the debug
  // directory holds only the reproducibility entry, no debug-file path.
  bool repro = false;
  for (const PeDebugEntry& d : pe_.debug_entries) {
    EXPECT_NE(d.type, PeDebugTypeCodeView) << "the image names a debug file";
    if (d.type == PeDebugTypeRepro) repro = true;
  }
  EXPECT_TRUE(repro);
  // Built from the iterator range, the string keeps the zero bytes, so find searches the whole
  // file and not just the part before the first zero.
  std::string text(bytes_.begin(), bytes_.end());
  for (std::string path : {std::string(SMMRESET_BUILD_ROOT), std::string(SMMRESET_SOURCE_ROOT)}) {
    EXPECT_EQ(text.find(path), std::string::npos) << "the image holds the path " << path;
  }
  // A second build of the same sources in another directory.
  std::vector<uint8_t> second = imagetest::ReadAll(SMMRESET_IMAGE_REPRO_PATH);
  ASSERT_FALSE(second.empty()) << "no second build at " << SMMRESET_IMAGE_REPRO_PATH;
  // Must be fatal: the three-iterator std::mismatch below takes the second range to be as long as
  // the first and would read past a shorter one.
  ASSERT_EQ(second.size(), bytes_.size());
  auto diff = std::mismatch(bytes_.begin(), bytes_.end(), second.begin());
  EXPECT_TRUE(diff.first == bytes_.end()) << "the builds differ first at offset "
                                          << (diff.first - bytes_.begin());
}

TEST_F(ShippedImage, ReportsItsSize) {
  printf("SmmReset.efi: %zu bytes in the file, %u bytes mapped\n", bytes_.size(), pe_.size_of_image);
  for (const PeSection& s : pe_.sections) {
    printf("  %-8s %6u bytes (%u in the file)%s%s%s\n", s.name.c_str(), s.MemorySize(), s.raw_size,
           s.Readable() ? " R" : "", s.Writable() ? " W" : "", s.Executable() ? " X" : "");
  }
  // With 4096-byte section alignment, headers of up to one page leave the first section free to
  // start at RVA 4096.
  EXPECT_LE(pe_.size_of_headers, 4096u);
}

}  // namespace
