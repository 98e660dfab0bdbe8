// The holes a platform that locks SMRAM cares about: SMM callouts and DXE
// accesses to SMRAM are counted by expect steps, and with --strict any one
// that no allow step names fails the run, so CI catches a new hole.
#include <dirent.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "tests/command/cli_run.h"
#include "tools/scenario/builtin_scenarios.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

std::string SourceDir() {
  const char* dir = std::getenv("SMMRESET_SOURCE_DIR");
  return dir && *dir ? dir : SMMRESET_SOURCE_ROOT;
}

// The boot's known accesses on the hosted engine after SMM ready-to-lock:
// the S3-save hand-off's close-table notification runs from SMRAM and
// reads and writes its record there.
constexpr char kBoot[] =
    "boot-script-record 0x100 1\ns3-save-table\ncomm-buffer\nload\n"
    "phase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\nphase ready-to-boot\n";

TEST(ReportHoles, ExpectStepsCountCalloutsAndDxeAccessesToSmram) {
  TempDir dir;
  struct Case {
    const char* steps;
    int status;
    const char* message;  // in standard error; "" for none
  } cases[] = {
      {"expect callouts 0\nexpect smram-from-dxe 7\n", cli::ExitCompleted, ""},
      {"expect smram-from-dxe 4\n", cli::ExitExpectationFailed,
       ":9: expectation failed: expect smram-from-dxe 4\n  7 DXE accesses to SMRAM, expected 4"},
      {"expect callouts 1\n", cli::ExitExpectationFailed, "0 SMM callouts, expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto r = RunCli({"--engine", "hosted", "--quiet", dir.File("count.scn", std::string(kBoot) + c.steps)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ReportHoles, StrictFailsOnWhatNoAllowStepNames) {
  TempDir dir;
  struct Case {
    const char* allows;
    int status;
    std::vector<const char*> messages;  // each in standard error
  } cases[] = {
      {"", cli::ExitExpectationFailed,
       {"expectation failed: --strict\n", ": DXE access to SMRAM (code, ", "is not allowed (allow smram-from-dxe code)",
        "(allow smram-from-dxe read)", "(allow smram-from-dxe write)"}},
      // Allowed only where they do not happen.
      {"allow smram-from-dxe code at \"exit-boot-services\"\nallow smram-from-dxe read at \"exit-boot-services\"\n"
       "allow smram-from-dxe write at \"exit-boot-services\"\n",
       cli::ExitExpectationFailed, {"in phase ready-to-boot > event-notify #2 group EventGroupReadyToBoot is not allowed"}},
      {"allow smram-from-dxe code at \"ready-to-boot\"\nallow smram-from-dxe read\nallow smram-from-dxe write\n",
       cli::ExitCompleted, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allows);
    const std::string scn = dir.File("strict.scn", std::string(kBoot) + c.allows);
    auto r = RunCli({"--engine", "hosted", "--quiet", "--strict", scn});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const char* m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    // Without --strict the same run completes.
    EXPECT_EQ(RunCli({"--engine", "hosted", "--quiet", scn}).status, cli::ExitCompleted);
  }
  // An allow step that names no hole is bad input.
  for (const char* bad : {"allow hole code\n", "allow smram-from-dxe execute\n", "allow callout\n",
                          "allow callout LocateProtocol in \"x\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunCli({dir.File("bad.scn", std::string("load\n") + bad)}).status, cli::ExitBadInput);
  }
}

TEST(ReportHoles, TheSummaryMarksEachAsAHazardWithItsPlatformRequirement) {
  std::ifstream readme(SourceDir() + "/README.md");
  const std::string requirements((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  auto r = RunCli({"--engine", "hosted", "boot"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  // Each marked access cites its event, and that event is the access.
  const std::regex marked("\n  HAZARD #([0-9]+): (code|read|write|argument) at ");
  size_t marks = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), marked), end; it != end; ++it, ++marks) {
    const std::string line = "\n#" + (*it)[1].str() + " ";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << "no trace line for " << (*it)[0];
    EXPECT_NE(r.out.substr(at, 80).find("smram-access world=dxe kind=" + (*it)[2].str()), std::string::npos)
        << r.out.substr(at, 80);
  }
  EXPECT_GT(marks, 0u);
  // The requirements cited are the README's, by their names there.
  const std::regex cited("\n  hazard where SMRAM is locked: README, Platform requirements, \"([^\"]+)\": #[0-9]+");
  size_t citations = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), cited), end; it != end; ++it, ++citations)
    EXPECT_NE(requirements.find("**" + (*it)[1].str()), std::string::npos) << (*it)[1].str();
  EXPECT_EQ(citations, 2u) << r.out;
}

TEST(ReportHoles, EveryScenarioFileAndBuiltinScenarioRunsStrict) {
  std::vector<std::vector<std::string>> runs = scenario::BuiltinScenarioExamples();
  const std::string dir = SourceDir() + "/scenarios";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scn") == 0) runs.push_back({dir + "/" + name});
    }
    closedir(d);
  }
  ASSERT_GT(runs.size(), scenario::BuiltinScenarioExamples().size()) << "no scenario files in " << dir;
  for (const auto& words : runs) {
    std::vector<std::string> args = {"--strict", "--quiet"};
    args.insert(args.end(), words.begin(), words.end());
    SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
    auto r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  }
}

}  // namespace
