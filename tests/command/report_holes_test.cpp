// The holes a platform that locks SMRAM cares about: SMM callouts and DXE
// accesses to SMRAM are counted by expect steps, and with --strict any one
// that no allow step names fails the run, so CI catches a new hole.

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "tests/support/source_dir.h"
#include "tests/command/cli_run.h"
#include "tools/platform/input_file.h"
#include "tools/scenario/builtin_scenarios.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

using test_support::SourceDir;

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
      {"expect callouts 0\nexpect smram-from-dxe 8\n", cli::ExitCompleted, ""},
      {"expect smram-from-dxe 4\n", cli::ExitExpectationFailed,
       ":9: expectation failed: expect smram-from-dxe 4\n  8 DXE accesses to SMRAM, expected 4"},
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

// The summary's text with each continuation line joined to its line.
std::string Joined(const std::string& text) {
  std::string s;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    s += line.rfind("      ", 0) == 0 ? " " + line.substr(line.find_first_not_of(' ')) : "\n" + line;
  return s;
}

TEST(ReportHoles, TheSummaryGroupsHazardsByHandlerAndRequirementWithCounts) {
  std::ifstream readme(SourceDir() + "/README.md");
  const std::string requirements((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  TempDir dir;
  // The built-in boot allows its accesses; the same steps in a file without
  // allow steps do not.
  const struct Case {
    std::vector<std::string> run;
    const char* allowed;
  } cases[] = {{{"boot"}, "allowed"}, {{dir.File("boot.scn", kBoot)}, "not allowed"}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--engine", "hosted"};
    args.insert(args.end(), c.run.begin(), c.run.end());
    auto r = RunCli(args);
    SCOPED_TRACE(c.run[0]);
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    const std::string out = Joined(r.out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nhazards: +([0-9]+) where SMRAM is locked \\(smram-lock "
                                                     "observe\\), (all|[0-9]+) allowed by the scenario")))
        << out;
    const size_t total = std::stoul(m[1].str());
    EXPECT_EQ(m[2].str(), c.allowed == std::string("allowed") ? "all" : "0");
    EXPECT_EQ(out.find("\n  SMRAM from DXE in phase ready-to-boot > event-notify #2 group EventGroupReadyToBoot:\n"),
              out.find("\n  SMRAM from DXE in ")) << "one handler, named once";
    // Each group: its count, the kinds that add up to it, the README
    // requirement by its name there, and its events, each the access it says.
    const std::regex group("\n    ([0-9]+) under \"([^\"]+)\" \\(([^)]*)\\), ([a-z ]+):((?: #[0-9]+)+)");
    size_t groups = 0, counted = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), group), end; it != end; ++it, ++groups) {
      const std::smatch& g = *it;
      const size_t n = std::stoul(g[1].str());
      counted += n;
      EXPECT_NE(requirements.find("**" + g[2].str()), std::string::npos) << g[2].str();
      EXPECT_EQ(g[4].str(), c.allowed) << g[0];
      size_t kinds = 0;
      std::string kind_names = g[3].str();
      const std::regex kind("(code|read|write|argument) ([0-9]+)");
      for (std::sregex_iterator k(kind_names.begin(), kind_names.end(), kind), kend; k != kend; ++k)
        kinds += std::stoul((*k)[2].str());
      EXPECT_EQ(kinds, n) << g[0];
      const std::string events = g[5].str();
      const std::regex seq("#([0-9]+)");
      for (std::sregex_iterator e(events.begin(), events.end(), seq), eend; e != eend; ++e) {
        const size_t at = out.find("\n#" + (*e)[1].str() + " ");
        ASSERT_NE(at, std::string::npos) << "no trace line for " << (*e)[0];
        const std::string line = out.substr(at, out.find('\n', at + 1) - at);
        EXPECT_NE(line.find("smram-access world=dxe kind="), std::string::npos) << line;
        const std::string line_kind = line.substr(line.find("kind=") + 5, line.find(' ', line.find("kind=")) - line.find("kind=") - 5);
        EXPECT_NE(kind_names.find(line_kind + " "), std::string::npos) << line << " in " << g[0];
      }
    }
    EXPECT_EQ(groups, 2u) << out;
    EXPECT_EQ(counted, total) << out;
  }
}

TEST(ReportHoles, EveryScenarioFileAndBuiltinScenarioRunsStrict) {
  std::vector<std::vector<std::string>> runs = scenario::BuiltinScenarioExamples();
  const std::string dir = SourceDir() + "/scenarios";
  for (const std::string& file : sim::FilesWithExtension(dir, ".scn")) runs.push_back({file});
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
