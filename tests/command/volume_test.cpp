// smmreset-sim with firmware volumes: --volume and --image FILE.ffs boot from
// the build's files, a file whose dependency can never be met is reported
// with what it waits for and ends the run with status 3, and every volume
// the reader or the engine cannot take is bad input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/pack/ffs_writer.h"
#include "tools/cli/cli.h"
#include "tools/lib/platform.h"
#include "tools/paths.h"

namespace {

struct Result {
  int status;
  std::string out, err;
};

Result Cli(std::vector<std::string> args) {
  std::vector<const char*> argv = {"smmreset-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int status = cli::Main(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// A file of these bytes in the temporary directory, removed at the end.
class Temp {
 public:
  Temp(const std::string& bytes, const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/volume-test-XXXXXX" + suffix;
    int fd = mkstemps(path_.data(), static_cast<int>(std::string(suffix).size()));
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~Temp() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const image::Bytes& b) { return std::string(b.begin(), b.end()); }

class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  }
};

TEST_F(Volume, BootsFromThePlatformVolumeAndFromTheDriverFile) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--volume", tools::VolumePath()}, {"--image", tools::FfsPath()}}) {
    SCOPED_TRACE(args[0]);
    Result r = Cli(args);
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    EXPECT_NE(r.out.find("dispatch  SmmReset [smm] round 1  file 6AE3A7C5-BE09-49AC-9093-050CEAF8577E\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("outcome:       returned\n"), std::string::npos);
    EXPECT_NE(r.out.find("SMM messages:  1\n"), std::string::npos);  // the boot went all the way
  }
}

TEST_F(Volume, AFileWhoseDependencyIsNeverMetIsReportedAndEndsWithThree) {
  Temp scn("protocol absent smm-access2\nvolume platform\ndispatch\nphase end-of-dxe\n", ".scn");
  Result r = Cli({scn.path()});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  EXPECT_NE(r.out.find("dispatch  SmmReset [smm] NOT DISPATCHED: waits for SmmAccess2Protocol"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("end       not-dispatched  (SmmReset not dispatched: waits for SmmAccess2Protocol)\n"), std::string::npos);
  EXPECT_NE(r.out.find("outcome:       not-dispatched (SmmReset not dispatched: waits for SmmAccess2Protocol)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("phase     == end-of-dxe =="), std::string::npos) << "the boot goes on without the file";
  // The same with the option: the scenario's load dispatches the volume.
  Temp boot("protocol absent pcd-dxe\nprotocol absent pcd-smm\nload\n", ".scn");
  r = Cli({"--volume", tools::VolumePath(), boot.path()});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime);
  EXPECT_NE(r.out.find("NOT DISPATCHED: waits for PcdProtocol"), std::string::npos) << r.out;
}

TEST_F(Volume, WhatCannotBeDispatchedIsBadInput) {
  std::string volume = ReadAll(tools::VolumePath());
  ASSERT_FALSE(volume.empty());
  std::string damaged = volume;
  damaged[0x48 + 0x100] ^= 1;  // a byte of the driver file's data
  Temp bad(damaged, ".fv");
  Temp pe(ReadAll(tools::ImagePath()), ".efi");
  Temp raw(Text(image::MakeVolume({image::MakeFile({1, 2, 3, {4}}, EFI_FV_FILETYPE_RAW, {})})), ".fv");
  Temp dispatch_first("dispatch\n", ".scn");
  Temp copies("load copies 2\n", ".scn");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--volume", bad.path()}, "bad data checksum in the file at 0x48"},
      {{"--volume", pe.path()}, "not a firmware volume or file"},
      {{"--volume", raw.path()}, "holds no DXE or SMM driver file"},
      {{"--volume", "/nonexistent.fv"}, "--volume /nonexistent.fv"},
      {{"--volume", tools::VolumePath(), "--engine", "hosted"}, "--volume runs the image engine"},
      {{"--volume", tools::VolumePath(), "--image", tools::ImagePath()}, "give one"},
      {{"--volume", tools::VolumePath(), copies.path()}, "load takes no words"},
      {{dispatch_first.path()}, "needs a volume"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = Cli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

TEST(VolumeHelp, NamesTheOptionAndTheSteps) {
  Result r = Cli({"--help"});
  for (const char* word : {"--volume FILE", "volume FILE|platform", "dispatch  ", "not-dispatched"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
