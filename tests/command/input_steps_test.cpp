// What the scenario language refuses and how it says so: numbers too large
// in the base they were written in, sizes no HOB can hold, services that
// cannot fail, misspelt names with the nearest one, long lines cut, one time
// unit, and an engine asked for by name never silently replaced.
#include "sim/firmware/firmware.h"
#include "tests/command/cli_run.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

TEST(StepInput, RefusedLinesSayWhyWithTheLimitInTheUsersBase) {
  const std::string long_word(5000, 'x');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"pm 300 0", "the PM register 300 is too large (at most 255)"},
      {"pm 0x100 0", "the PM register 0x100 is too large (at most 0xFF)"},
      {"cr4 0x1FFFFFFFFFFFFFFFF", "the CR4 value 0x1FFFFFFFFFFFFFFFF is too large (at most 0xFFFFFFFFFFFFFFFF)"},
      {"cr4 18446744073709551616", "is too large (at most 18446744073709551615)"},
      // A HOB's length is 16 bits: the heap buffer and the debugger's
      // buffer share it with their headers.
      {"hob heap 1 65489 0 1", "the heap buffer's size 65489 is too large (at most 65488"},
      {"debugger-header 1 0 0xFDD0 0 0", "the debugger's buffer size 0xFDD0 is too large (at most 0xFDCF"},
      {"fail SmmAlocatePool", "no service \"SmmAlocatePool\" can fail: the nearest is SmmAllocatePool"},
      {"fail Frobnicate on 2", "no service \"Frobnicate\" can fail (smmreset-sim --list services"},
      {"lod", "unknown step \"lod\" (the nearest is \"load\""},
      {"expect evnt call", "unknown expectation \"evnt\" (the nearest is \"expect event\""},
      {"time-limit 20ms", "malformed time limit \"20ms\" (seconds"},
      {"time-limit 0x10", "malformed time limit"},
      // A long bad line is cut in the message.
      {"frobnicate" + long_word, "unknown step \"frobnicate" + long_word.substr(0, 30) + "...(5010 characters)\""},
      {"pm 1" + long_word + " 0", "malformed number \"1" + long_word.substr(0, 39) + "...(5001 characters)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    scenario::Script script;
    std::string error;
    EXPECT_FALSE(scenario::Parse(c.text + "\n", "case.scn", &script, &error));
    EXPECT_EQ(error.rfind("case.scn:1: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u) << error;
  }
}

TEST(OptionInput, RefusedValuesSayWhyWithTheLimitInTheUsersBase) {
  const std::string long_word(5000, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--pm", "0x100=1"}, "--pm register 0x100 is too large (at most 0xFF)"},
      {{"--pm", "1=256"}, "--pm value 256 is too large (at most 255)"},
      {{"--pm1-control", "70000"}, "--pm1-control 70000 is too large (at most 65535)"},
      {{"--set", "ColdResetIsFullReset=0x1FFFFFFFFFFFFFFFF"}, "is too large (at most 0xFFFFFFFFFFFFFFFF)"},
      {{"--time-limit", "5ms"}, "malformed time limit \"5ms\" (seconds"},
      {{"--engine", long_word}, "unknown engine \"" + long_word.substr(0, 40) + "...(5000 characters)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 300u) << r.err;
  }
}

TEST(StepInput, TheLargestHobsThatFitAreBuiltAndUsed) {
  // The debugger's header with the largest buffer a HOB holds is found:
  // the driver writes the first bytes of its text to port 0xFFED.
  TempDir dir;
  auto r = RunCli({"--engine", "hosted-settings", "--quiet",
                   dir.File("a.scn", "setting DebugPrintEnable 1\ndr 2 0x99CC\ndr 3 1\n"
                                     "debugger-header 1 1 0xFDCF 0 0xFFFFFFFFFFFFFFFF\n"
                                     "hob heap 0x5000 65488 1 1\n"
                                     "boot-script-record 0x100 1\ns3-save-table\ncomm-buffer\nload\n"
                                     "phase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\n"
                                     "phase ready-to-boot\n"
                                     "expect event io-write port=0xFFED width=16\n"
                                     "expect outcome returned\n")});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
}

TEST(StepInput, TrueAndFalseAndTheTimeUnitMeanTheSameInStepsAndOptions) {
  TempDir dir;
  for (const char* truth : {"TRUE", "true", "1"}) {
    SCOPED_TRACE(truth);
    auto r = RunCli({"--engine", "hosted", "--quiet",
                     dir.File("t.scn", std::string("pcd ColdResetIsFullReset ") + truth +
                                           "\nload\nreset cold\nexpect outcome full-reset\n")});
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    r = RunCli({"--engine", "hosted", "--quiet", "--set", std::string("ColdResetIsFullReset=") + truth, "reset", "cold"});
    EXPECT_NE(r.out.find("outcome:       full-reset"), std::string::npos) << r.out;
  }
  auto r = RunCli({"--engine", "hosted", "--quiet",
                   dir.File("f.scn", "pcd ColdResetIsFullReset FALSE\nload\nreset cold\nexpect outcome cold-reset\n")});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  // An error stop of 100 full cycles runs far beyond a thousandth of a
  // second, whether the step or the option says so.
  const std::string stop = "error-stop-cycles 100\nload\nerror-stop 0x00010170\n";
  r = RunCli({"--engine", "hosted", "--quiet", dir.File("s.scn", "time-limit 0.001\n" + stop)});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  EXPECT_NE(r.out.find("outcome:       time-limit"), std::string::npos) << r.out;
}

TEST(StepInput, AnEngineAskedForByNameIsNeverReplaced) {
  TempDir dir;
  const std::string setting = dir.File("setting.scn", "setting AssertStopEnable 0\nload\n");
  const std::string both = dir.File("both.scn", "engine hosted\nsetting AssertStopEnable 0\nload\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--engine", "hosted", "--setting", "AssertStopEnable=0"}, "--setting changes build settings"},
      {{"--engine", "hosted", setting}, ":1: this scenario changes build settings"},
      {{"--engine", "image", setting}, ":1: this scenario changes build settings"},
      {{both}, "but the engine step (line 1) asks for the hosted engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Asked for the engine that can: it runs.
  auto r = RunCli({"--engine", "hosted-settings", "--quiet", setting});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
}

TEST(StepInput, EveryServiceTheFirmwareCountsCanBeNamedInAFailStep) {
  // The list "fail" checks names against stays the firmware's own: every
  // service a built-in scenario calls is in it.
  const std::vector<std::string>& known = sim::InjectableServices();
  for (const std::vector<std::string>& words : scenario::BuiltinScenarioExamples()) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario(words, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = sim::EngineKind::Hosted;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_TRUE(r.platform) << r.error;
    for (const auto& [service, count] : r.platform->firmware.CallCounts())
      EXPECT_NE(std::find(known.begin(), known.end(), service), known.end()) << service;
  }
}

// Code outside SMM writing a shared buffer: the bytes land inside the live
// buffer outside SMRAM, and nowhere else (past its end, a place that is
// not there, a place in SMRAM the step refuses to name).
TEST(StepInput, AWriteLandsOnlyInsideTheSharedBufferOutsideSmram) {
  const std::string text =
      "comm-buffer\nload\nwrite comm-buffer+2 0xAB 0xCD\nexpect memory comm-buffer+2 0xAB 0xCD\n"
      "write comm-buffer+39 1 2\nwrite s3-save-table 1\n";
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::Parse(text, "<write>", &script, &error)) << error;
  scenario::RunOptions options;
  options.pool = sim::PoolMode::Guarded;
  const scenario::RunResult r = scenario::Run(script, options);
  ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
  std::vector<std::string> skipped;
  for (const sim::Event& e : r.platform->trace.Events())
    if (e.op == "outside-write") skipped.push_back(e.Find("skipped") ? e.Text("skipped") : "");
  EXPECT_EQ(skipped, (std::vector<std::string>{"", "not inside the live buffer outside SMRAM", "no such buffer"}));
  EXPECT_FALSE(scenario::Parse("load\nwrite lock-box-registry 1\n", "<write>", &script, &error));
  EXPECT_NE(error.find("writes only s3-save-table or comm-buffer"), std::string::npos) << error;
}

}  // namespace
