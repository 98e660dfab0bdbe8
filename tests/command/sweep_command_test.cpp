// smmreset-sim sweep: a scenario file with a broken invariant (the fixture's
// platform lacks an MSR the driver reads) is found, named with the first run
// that breaks it, and that run replays from the file the sweep wrote; a
// sound scenario sweeps clean; the same runs whatever the number of workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/command/cli_run.h"
#include "tools/sweep/sweep.h"

namespace {

using command_test::RunCli;

// Drives the sweep command through RunCli and judges each run by its exit status, by fragments of
// its output and by the files it leaves in a TempDir. Sweeps that get as far as running write to
// that directory, so a test can read the replay file back or check that none was written. The
// injected-run test goes beneath the command line: it fills in a RunReport by hand, has ReplayText
// turn it into a scenario and runs that like a user's file.
std::string Fixture() { return command_test::SourceDir() + "/tests/sweep/fixtures/mmio-msr-absent.scn"; }

TEST(SweepCommand, FindsTheFixturesBrokenInvariantAndWritesTheRunToReplay) {
  command_test::TempDir dir;
  const command_test::CliResult r = RunCli({"sweep", "--jobs=2", "--out", dir.path(), Fixture()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nbroken: outcome fault: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first (shipped settings) " + Fixture() + " without faults\n"), std::string::npos) << r.out;
  const std::string replay = dir.path() + "/sweep-broken-1.scn";
  EXPECT_NE(r.out.find("  replay: smmreset-sim " + replay + "\n"), std::string::npos) << r.out;
  // The whole listing is compared, so a second replay or a leftover working file fails here too.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sweep-broken-1.scn"}) << "one run breaks first, one file";

  // A plain run of the written file, not another sweep: it has to end in the fault that the sweep
  // reported.
  const command_test::CliResult again = RunCli({"--quiet", replay});
  EXPECT_EQ(again.status, cli::ExitFaultOrTime) << again.err;
  EXPECT_NE(again.out.find("outcome:       fault"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("engine:        hosted"), std::string::npos) << "the sweep's engine, not the default";
}

TEST(SweepCommand, ASoundScenarioSweepsCleanAndWorkersMakeTheSameRuns) {
  command_test::TempDir dir;
  const std::string file = command_test::SourceDir() + "/scenarios/reset.scn";
  const command_test::CliResult one = RunCli({"sweep", "--jobs", "1", "--out", dir.path(), file});
  const command_test::CliResult three = RunCli({"sweep", "--jobs", "3", "--out", dir.path(), file});
  EXPECT_EQ(one.status, cli::ExitCompleted) << one.out << one.err;
  EXPECT_EQ(three.status, cli::ExitCompleted) << three.out << three.err;
  // Only the text before the first " in " is compared between the two sweeps; what follows may
  // differ. Without that word find gives npos and the whole output is compared.
  const std::string runs = one.out.substr(0, one.out.find(" in "));
  EXPECT_EQ(runs.rfind("fault sweep: ", 0), 0u) << one.out;
  EXPECT_EQ(three.out.substr(0, three.out.find(" in ")), runs);
  EXPECT_NE(one.out.find(", 0 broken\n"), std::string::npos) << one.out;
  // Both sweeps were given this directory, so one check covers both.
  EXPECT_TRUE(dir.Names().empty());
}

// A replay of an injected run holds its fault step: the run fails the same call.
TEST(SweepCommand, AnInjectedRunReplaysWithItsFault) {
  command_test::TempDir dir;
  sweep::Target boot;
  std::string error;
  ASSERT_TRUE(sweep::TargetOf({"boot"}, &boot, &error)) << error;
  for (bool persistent : {false, true}) {
    sweep::RunReport run;
    run.injected = true;
    // The status is a UEFI warning, which EFI_ERROR does not count as an error; the run is
    // expected to complete with the fault in place, persistent or not.
    run.fault = {"LocateProtocol", 2, persistent, EFI_WARN_UNKNOWN_GLYPH};
    const std::string text = sweep::ReplayText(boot, run);
    EXPECT_NE(text.find("\npool guarded\n"), std::string::npos) << "the sweep's pool is the replay's: " << text;
    const std::string file = dir.File("replay.scn", text);
    const command_test::CliResult r = RunCli({"--trace", "-", file});
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    size_t injected = 0;
    // Stepping one past each hit keeps the search from finding the same one again.
    for (size_t at = 0; (at = r.out.find("\"injected\":true", at)) != std::string::npos; ++at) ++injected;
    if (persistent) {
      // A persistent fault has to hit later calls as well, while a single one must leave exactly
      // one marked event.
      EXPECT_GT(injected, 1u) << r.out;
    } else {
      EXPECT_EQ(injected, 1u) << r.out;
    }
  }
}

TEST(SweepCommand, BadInputIsExitTwo) {
  command_test::TempDir dir;
  // Parses as a scenario but asks for something the hosted engines are not used for, so the
  // refusal comes from the sweep.
  const std::string enforce = dir.File("enforce.scn", "smram-lock enforce\nload\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"sweep", "--jobs", "0"}, "--jobs takes a number of workers from 1 to 256"},
      {{"sweep", "--frob"}, "unknown option --frob"},
      {{"sweep", "no-such-scenario"}, "no-such-scenario"},
      {{"sweep", enforce}, "the sweep runs the hosted engines"},
  };
  for (const Case& c : cases) {
    const command_test::CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput) << c.message << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
