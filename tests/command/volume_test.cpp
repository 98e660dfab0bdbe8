// smmreset-sim with firmware volumes: --volume and --image FILE.ffs boot from
// the build's files, a file whose dependency can never be met is reported
// with what it waits for and ends the run with status 3, and every volume
// the reader or the engine cannot take is bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "image/engine/ffs_file.h"
#include "image/pack/ffs_writer.h"
#include "tools/platform/paths.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const image::Bytes& b) { return std::string(b.begin(), b.end()); }

// The header checksum of the file at the start of B made right again.
void FixHeaderChecksum(std::string& b, size_t header_size) {
  b[0x10] = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  b[0x10] = char(-(image::Sum8(p, header_size) - p[0x11] - p[0x17]));
}

// SmmReset.ffs rewritten with the large-file header (the 64-bit size after
// the 24-byte header) or with another user-interface name.
std::string LargeDriverFile() {
  std::string b = ReadAll(tools::FfsPath());
  const uint64_t size = b.size() + 8;
  b.insert(24, reinterpret_cast<const char*>(&size), 8);
  b[0x13] = char(b[0x13] | FFS_ATTRIB_LARGE_FILE);
  b[0x14] = b[0x15] = b[0x16] = 0;
  FixHeaderChecksum(b, 32);
  return b;
}
std::string RenamedDriverFile(const std::string& name) {
  const std::string text = ReadAll(tools::FfsPath());
  image::FfsFile f;
  std::string error;
  EXPECT_TRUE(image::ParseFfsFileImage(image::Bytes(text.begin(), text.end()), f, error)) << error;
  std::vector<image::Bytes> sections;
  for (const image::FfsSection& s : f.sections)
    sections.push_back(s.type == EFI_SECTION_USER_INTERFACE ? image::MakeUserInterfaceSection(name)
                                                             : image::MakeSection(s.type, s.data));
  return Text(image::MakeFile(f.name, f.type, sections));
}

class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  }
};

TEST_F(Volume, BootsFromThePlatformVolumeAndFromTheDriverFile) {
  TempDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--volume", tools::VolumePath()},
           {"--image", tools::FfsPath()},
           {"--image", dir.File("large.ffs", LargeDriverFile())}}) {
    SCOPED_TRACE(args[0]);
    command_test::CliResult r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    EXPECT_NE(r.out.find("dispatch  SmmReset [smm] round 1  file 6AE3A7C5-BE09-49AC-9093-050CEAF8577E\n"),
              std::string::npos)
        << r.out;
    if (args[0] == "--volume") {  // the DXE modules around the driver come first
      EXPECT_NE(r.out.find("dispatch  BootScriptModule [dxe] round 1  file 9C1E64B2-3F0A-4D87-B5E2-71A06C3D28F4\n"),
                std::string::npos);
      EXPECT_NE(r.out.find("dispatch  S3SaveTableModule [dxe] round 1  file D4A7390E-8B61-4C2F-9E15-3B86F0C7A452\n"),
                std::string::npos);
    }
    EXPECT_NE(r.out.find("outcome:       returned\n"), std::string::npos);
    EXPECT_NE(r.out.find("SMM messages:  1\n"), std::string::npos);  // the boot went all the way
  }
}

// The lock-box calls "as another SMM module" made through LockBox.fv's
// module, a real image dispatched beside the driver: the scenario file
// that makes them holds on it as on the hosted module.
TEST_F(Volume, TheLockBoxScenariosRunWithTheVolumesModule) {
  command_test::CliResult r = RunCli(
      {"--volume", tools::LockBoxVolumePath(), command_test::SourceDir() + "/scenarios/lock-box-s3-only.scn"});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_NE(r.out.find("dispatch  LockBoxModule [smm] round 1"), std::string::npos);
  EXPECT_NE(r.out.find("by lock-box-module (begin)"), std::string::npos);
}

TEST_F(Volume, AFileWhoseDependencyIsNeverMetIsReportedAndEndsWithThree) {
  TempDir dir;
  command_test::CliResult r =
      RunCli({dir.File("never.scn", "protocol absent smm-access2\nvolume platform\ndispatch\nphase end-of-dxe\n")});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  EXPECT_NE(r.out.find("dispatch  SmmReset [smm] NOT DISPATCHED: waits for SmmAccess2Protocol"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("end       not-dispatched  (SmmReset not dispatched: waits for SmmAccess2Protocol)\n"), std::string::npos);
  EXPECT_NE(r.out.find("outcome:       not-dispatched (SmmReset not dispatched: waits for SmmAccess2Protocol)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("phase     == end-of-dxe =="), std::string::npos) << "the boot goes on without the file";
  // The same with the option: the scenario's load dispatches the volume.
  r = RunCli({"--volume", tools::VolumePath(),
              dir.File("no-pcd.scn", "protocol absent pcd-dxe\nprotocol absent pcd-smm\nload\n")});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime);
  EXPECT_NE(r.out.find("NOT DISPATCHED: waits for PcdProtocol"), std::string::npos) << r.out;
}

// Names and counts come from the volume: a long name is only text, never a
// file's name, and a volume of thousands of files still gives short lines
// that name the volume, not a temporary file.
TEST_F(Volume, WhatTheVolumeHoldsNeverBecomesAFileNameOrALongLine) {
  TempDir dir;
  const std::string name(300, 'N');
  command_test::CliResult r = RunCli({"--image", dir.File("long.ffs", RenamedDriverFile(name))});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  // Kept to the terminal's width; the name goes on in continuation lines.
  std::string joined;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 120u) << line;
    joined += line.rfind("    ", 0) == 0 ? line.substr(line.find_first_not_of(' ')) : "\n" + line;
  }
  EXPECT_NE(joined.find("dispatch  " + name + " [smm] round 1"), std::string::npos) << r.out;

  // Images the loader refuses (an import directory), so each is a copy
  // that was not loaded.
  const std::string pe = ReadAll(tools::ImagePath());
  image::Bytes imports(pe.begin(), pe.end());
  uint32_t pe_offset;
  memcpy(&pe_offset, imports.data() + 0x3C, 4);
  imports[pe_offset + 4 + 20 + 112 + 8 + 4] = 0x28;  // the import directory's size
  std::vector<image::Bytes> files;
  for (uint32_t k = 0; k < 10; k++)
    files.push_back(image::MakeFile({k, 0xD1, 0, {0}}, EFI_FV_FILETYPE_DRIVER,
                                    {image::MakeSection(EFI_SECTION_PE32, imports)}));
  const std::string tiny = dir.File("tiny.fv", Text(image::MakeVolume(files)));
  r = RunCli({"--volume", tiny});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  // The summary with its long lines joined again.
  auto unwrap = [](const std::string& out) {
    std::string joined;
    std::istringstream summary(out);
    for (std::string line; std::getline(summary, line);)
      joined += line.rfind("    ", 0) == 0 ? " " + line.substr(line.find_first_not_of(' ')) : "\n" + line;
    return joined;
  };
  const std::string unwrapped = unwrap(r.out);
  const size_t at = unwrapped.find("image status:  ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = unwrapped.substr(at, unwrapped.find('\n', at) - at);
  EXPECT_LT(line.size(), 2000u) << line;  // eight copies named, whatever the volume holds
  EXPECT_EQ(line.rfind("image status:  not loaded: " + tiny + ": 00000000-00D1-0000-0000-000000000000.efi: the image has an import directory", 0), 0u) << line;
  EXPECT_NE(line.find(", and 2 more copies"), std::string::npos) << line;
  EXPECT_EQ(r.out.find("smmreset-volume-"), std::string::npos) << "no temporary path is named";

  // An image whose executable section is not marked as holding code: the
  // disassembler lists nothing, and its message names the file as the
  // volume does, not the temporary copy it read.
  image::Bytes no_code(pe.begin(), pe.end());
  uint16_t sections, optional_size;
  memcpy(&sections, no_code.data() + pe_offset + 6, 2);
  memcpy(&optional_size, no_code.data() + pe_offset + 20, 2);
  for (uint16_t i = 0; i < sections; i++) {
    uint8_t* flags = no_code.data() + pe_offset + 24 + optional_size + 40 * i + 36;
    flags[0] &= ~0x20;  // holds code
  }
  const std::string no_code_volume = dir.File("no-code.fv", Text(image::MakeVolume({image::MakeFile(
      {7, 0xD1, 0, {0}}, EFI_FV_FILETYPE_DRIVER, {image::MakeSection(EFI_SECTION_PE32, no_code)})})));
  r = RunCli({"--volume", no_code_volume});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  EXPECT_NE(unwrap(r.out).find("image status:  not loaded: " + no_code_volume +
                       ": 00000007-00D1-0000-0000-000000000000.efi: cannot disassemble the image with "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("image.efi"), std::string::npos) << "no temporary file is named";
}

TEST_F(Volume, ControlCharactersInANameOrPathReachTheReportEscaped) {
  TempDir dir;
  // A user-interface name that would clear the screen and ring the bell.
  command_test::CliResult r = RunCli({"--image", dir.File("odd.ffs", RenamedDriverFile("Smm\x1b[2JReset\a"))});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_NE(r.out.find("dispatch  Smm\\x1B[2JReset\\x07 [smm] round 1"), std::string::npos) << r.out;
  // A scenario's file name, in the summary.
  r = RunCli({"--engine", "hosted", "--quiet", dir.File("tab\tand\x1b.scn", "load\n")});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_NE(r.out.find("tab\\tand\\x1B.scn\n"), std::string::npos) << r.out;
  for (const std::string& out : {r.out}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\t'), std::string::npos);
  }
}

TEST_F(Volume, WhatCannotBeDispatchedIsBadInput) {
  std::string volume = ReadAll(tools::VolumePath());
  ASSERT_FALSE(volume.empty());
  std::string damaged = volume;
  damaged[0x48 + 0x100] ^= 1;  // a byte of the driver file's data
  TempDir dir;
  const std::string bad = dir.File("bad.fv", damaged);
  const std::string pe = dir.File("pe.efi", ReadAll(tools::ImagePath()));
  const std::string raw =
      dir.File("raw.fv", Text(image::MakeVolume({image::MakeFile({1, 2, 3, {4}}, EFI_FV_FILETYPE_RAW, {})})));
  const std::string dispatch_first = dir.File("dispatch.scn", "dispatch\n");
  std::string bad_header = ReadAll(tools::FfsPath());
  bad_header[0x05] ^= 1;  // a byte of the name
  const std::string scenario = dir.File("s3.scn", "reset cold --via-smi\nexpect outcome cold-reset\n");
  const std::string copies = dir.File("copies.scn", "load copies 2\n");
  const std::string two = dir.File("two.scn", "volume platform\ndispatch\nvolume smi-reset\ndispatch\n");
  const std::string one = dir.File("one.scn", "volume smi-reset\ndispatch\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--volume", bad}, "bad data checksum in the file at 0x48"},
      {{"--image", dir.File("bad-header.ffs", bad_header)}, "not a firmware volume or file: bad header checksum"},
      {{"--volume", scenario}, "not a firmware volume or file: bad header checksum"},
      {{"--volume", pe}, "not a firmware volume or file"},
      {{"--volume", raw}, "holds no DXE or SMM driver file"},
      {{"--volume", "/nonexistent.fv"}, "--volume /nonexistent.fv"},
      {{"--volume", tools::VolumePath(), "--engine", "hosted"}, "--volume runs the image engine"},
      {{"--volume", tools::VolumePath(), "--image", tools::ImagePath()}, "give one"},
      {{"--volume", tools::VolumePath(), copies}, "load takes no words"},
      {{dispatch_first}, "needs a volume"},
      {{two}, "a second volume, " + tools::SmiResetVolumePath() + ", after " + tools::VolumePath()},
      {{"--volume", tools::VolumePath(), one}, "a second volume, " + tools::SmiResetVolumePath() + ", after " + tools::VolumePath()},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    command_test::CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

TEST(VolumeHelp, NamesTheOptionAndTheSteps) {
  command_test::CliResult r = RunCli({"--help"});
  for (const char* word : {"--volume FILE", "volume FILE|platform", "dispatch  ", "not-dispatched"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
