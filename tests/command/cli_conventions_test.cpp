// The command line's conventions: --version, the nearest option named for a
// misspelt one, and --OPTION=VALUE for every option that takes a value.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/command/cli_run.h"

namespace {

using command_test::RunCli;

TEST(Conventions, VersionNamesTheProjectVersionAndTheBuildsCommit) {
  const command_test::CliResult r = RunCli({"--version"});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  // The commit is git's abbreviated hash (perhaps -dirty), or unknown without git.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("smmreset-sim [0-9]+\\.[0-9]+\\.[0-9]+ "
                                                 "\\(commit ([0-9a-f]{7,40}(-dirty)?|unknown)\\)\n")))
      << r.out;
}

TEST(Conventions, AMisspeltOptionNamesTheNearestOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--engin", "image"}, "unknown option --engin (did you mean --engine?)"},
      {{"--hepl"}, "unknown option --hepl (did you mean --help?)"},
      {{"--time-limt=3"}, "unknown option --time-limt (did you mean --time-limit?)"},
      {{"--qiuet", "boot"}, "unknown option --qiuet (did you mean --quiet?)"},
      {{"--frobnicate"}, "unknown option --frobnicate\n"},
      {{"--quiet=yes"}, "--quiet takes no value"},
  };
  for (const Case& c : cases) {
    const command_test::CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Each option that takes a value, written both ways, runs the same: the
// same report, the same status.
TEST(Conventions, EveryOptionTakesItsValueAfterAnEqualsSign) {
  command_test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--engine", "hosted-settings"}, {"--set", "ColdResetIsFullReset=1"}, {"--pm", "0x10=0x01"},
      {"--pm1-control", "0x0001"},     {"--setting", "AssertStopEnable=0"},  {"--time-limit", "5"},
      {"--smram-lock", "observe"},     {"--stack", "32768"},                 {"--pool", "guarded"},
  };
  for (const auto& [name, value] : options) {
    SCOPED_TRACE(name);
    const command_test::CliResult apart = RunCli({"--quiet", name, value, "reset", "cold"});
    const command_test::CliResult joined = RunCli({"--quiet", name + "=" + value, "reset", "cold"});
    EXPECT_EQ(apart.status, cli::ExitCompleted) << apart.err;
    EXPECT_EQ(joined.status, apart.status) << joined.err;
    EXPECT_EQ(joined.out, apart.out);
  }
  // The file options: --trace=FILE writes FILE; --list=WHAT lists.
  const std::string trace = dir.path() + "/run.jsonl";
  EXPECT_EQ(RunCli({"--quiet", "--engine=hosted", "--trace=" + trace, "--timeline=" + dir.path() + "/t.json", "load"})
                .status,
            cli::ExitCompleted);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"run.jsonl", "t.json"}));
  EXPECT_EQ(RunCli({"--list=phases"}).out, RunCli({"--list", "phases"}).out);
  // An empty value after = is the value "", refused as the option refuses it.
  EXPECT_NE(RunCli({"--engine="}).err.find("unknown engine \"\""), std::string::npos);
}

}  // namespace
