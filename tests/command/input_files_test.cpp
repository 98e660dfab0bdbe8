// Input files smmreset-sim reads, the scenario and the --image file: only a
// regular file of a bounded size is read; anything else is one message and
// exit 2, and a bad image is named as the option.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/command/cli_run.h"
#include "tools/scenario/scenario.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

TEST(InputFile, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.File("big", "");
  ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);  // sparse: nothing is written
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {dir.path(), "is a directory, not a regular file"},
      {"/dev/zero", "is a character device, not a regular file"},
      {fifo, "is a FIFO, not a regular file"},
      {big, "larger than the 16 MiB an input file may be"},
      {dir.path() + "/missing", "cannot read"},
  };
  for (const Case& c : cases) {
    // As the scenario, as --image, as --volume, and as a volume step's file.
    for (const char* option : {"", "--image", "--volume", "volume"}) {
      SCOPED_TRACE(c.path + " as " + (*option ? option : "the scenario"));
      const std::string as(option);
      const std::string step = as == "volume" ? dir.File("v.scn", "volume " + c.path + "\n") : "";
      auto r = as.empty() ? RunCli({c.path}) : as == "volume" ? RunCli({step}) : RunCli({as, c.path});
      EXPECT_EQ(r.status, cli::ExitBadInput);
      const std::string named = as.empty()       ? "smmreset-sim: " + c.path + ": "
                                : as == "volume" ? "smmreset-sim: " + step + ":1: " + c.path + ": "
                                                 : "smmreset-sim: " + as + " " + c.path + ": ";
      EXPECT_EQ(r.err.rfind(named, 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(InputFile, AnImageTheLoaderRefusesIsNamedAsTheOption) {
  TempDir dir;
  const std::string image = dir.File("bad.efi", "not a PE image at all");
  for (std::vector<std::string> scenario : {std::vector<std::string>{}, {"s3"}, {dir.File("a.scn", "load\n")}}) {
    std::vector<std::string> args = {"--image", image};
    args.insert(args.end(), scenario.begin(), scenario.end());
    auto r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_EQ(r.err.rfind("smmreset-sim: --image " + image + ": cannot load the driver: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("<"), std::string::npos) << "no built-in scenario's line: " << r.err;
  }
}

TEST(InputFile, TheImageLoaderItselfReadsOnlyARegularFile) {
  // Through the library, without the command's check: a directory as the
  // image is bad input, not an exception.
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  TempDir dir;
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::Parse("load\n", "a.scn", &script, &error)) << error;
  for (const std::string& path : {dir.path(), std::string("/dev/zero")}) {
    scenario::RunOptions options;
    options.engine = sim::EngineKind::Image;
    options.driver_path = path;
    scenario::RunResult r = scenario::Run(script, options);
    EXPECT_EQ(r.exit_status, scenario::ExitBadInput);
    EXPECT_NE(r.error.find(path + " is not a regular file"), std::string::npos) << r.error;
  }
}

TEST(InputFile, AByteOrderMarkAtTheStartIsAccepted) {
  TempDir dir;
  auto r = RunCli({"--engine", "hosted", "--quiet", dir.File("bom.scn", "\xEF\xBB\xBFload\nexpect outcome returned\n")});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  // Only at the start: elsewhere it is a stray word.
  r = RunCli({"--engine", "hosted", dir.File("mid.scn", "load\n\xEF\xBB\xBFload\n")});
  EXPECT_EQ(r.status, cli::ExitBadInput);
  EXPECT_NE(r.err.find(":2: unknown step"), std::string::npos) << r.err;
}

}  // namespace
