// Who did it: each copy's load is marked by a load event naming its module,
// each call its code makes names the module and copy, symbols name image
// addresses however the image was loaded, and the summary names the copies'
// modules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/command/cli_run.h"
#include "tools/cli/trace_diff.h"
#include "tools/platform/paths.h"

namespace {

using command_test::RunCli;

std::vector<cli::TraceLine> JsonTrace(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--trace", "-"};
  all.insert(all.end(), args.begin(), args.end());
  const command_test::CliResult r = RunCli(all);
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  std::vector<cli::TraceLine> events;
  std::istringstream lines(r.out);
  std::string error;
  for (std::string line; std::getline(lines, line);) {
    cli::TraceLine e;
    EXPECT_TRUE(cli::ParseTraceLine(line, &e, &error)) << error;
    events.push_back(e);
  }
  return events;
}

std::string Field(const cli::TraceLine& e, const std::string& key) {
  for (const auto& [k, v] : e.fields)
    if (k == key) return v;
  return "";
}

// In two-modules each copy's load is marked, the calls of its entry name it,
// and a handler's calls name the copy its function lies in.
TEST(Names, TwoModulesNamesTheCopyOfEveryCallItsCodeMakes) {
  for (sim::EngineKind engine : command_test::Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    const std::vector<cli::TraceLine> trace = JsonTrace({"--engine", sim::EngineKindName(engine), "two-modules"});
    std::vector<std::string> loads;
    std::string entry_of;  // the copy whose entry runs (until the first phase)
    std::vector<std::string> handlers;  // the copy of each running handler's function ("" for none)
    std::map<std::string, size_t> calls_by_copy;
    for (const cli::TraceLine& e : trace) {
      const std::string op = Field(e, "op");
      if (op == "\"load\"") {
        EXPECT_EQ(Field(e, "module"), "\"SmmReset\"");
        loads.push_back(Field(e, "copy"));
        entry_of = Field(e, "copy");
      } else if (op == "\"phase\"") {
        entry_of.clear();
      } else if (op == "\"handler\"" && engine == sim::EngineKind::Hosted) {
        // Hosted addresses are written relative to their copy: "copy2+0x49e0".
        const std::string function = Field(e, "function");
        if (Field(e, "edge") == "\"begin\"")
          handlers.push_back(function.rfind("\"copy", 0) == 0 ? function.substr(5, function.find('+') - 5) : "");
        else if (!handlers.empty())
          handlers.pop_back();
      } else if (op == "\"call\"" && Field(e, "by").empty()) {
        const std::string copy = Field(e, "copy");
        ++calls_by_copy[copy];
        EXPECT_EQ(Field(e, "module"), copy.empty() ? "" : "\"SmmReset\"") << "#" << e.seq;
        if (!entry_of.empty()) {
          EXPECT_EQ(copy, entry_of) << "#" << e.seq << " in the entry of copy " << entry_of;
        }
        if (!handlers.empty() && !handlers.back().empty()) {
          EXPECT_EQ(copy, handlers.back()) << "#" << e.seq << " in a handler of copy " << handlers.back();
        }
      }
    }
    EXPECT_EQ(loads, (std::vector<std::string>{"1", "2"}));
    EXPECT_GT(calls_by_copy["1"], 20u);
    EXPECT_GT(calls_by_copy["2"], 20u);
    EXPECT_EQ(calls_by_copy[""], 0u) << "every call the driver makes has its copy";
    const command_test::CliResult summary = RunCli({"--engine", sim::EngineKindName(engine), "--quiet", "two-modules"});
    EXPECT_NE(summary.out.find("EFI_SUCCESS (SmmReset, copy 1), EFI_SUCCESS (SmmReset, copy 2)"), std::string::npos)
        << summary.out;
  }
}

// A volume's files and a firmware file are named by their user-interface
// names, and the image's symbols name its addresses as for the plain image.
TEST(Names, AVolumeOrFirmwareFileRunNamesItsModulesAndKeepsTheSymbols) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  const std::string symbol = "(ConfigValueSmmReadyToLock)";
  const command_test::CliResult image = RunCli({"--engine", "image", "boot"});
  ASSERT_NE(image.out.find(symbol), std::string::npos) << "the plain image names it";
  const command_test::CliResult volume = RunCli({"--volume", tools::VolumePath(), "boot"});
  EXPECT_EQ(volume.status, cli::ExitCompleted) << volume.err;
  EXPECT_NE(volume.out.find(symbol), std::string::npos);
  EXPECT_NE(volume.out.find("load      copy=3 module=SmmReset"), std::string::npos) << volume.out;
  // The summary may wrap the image status line: each copy's name on its own.
  for (const char* copy : {"EFI_SUCCESS (BootScriptModule, copy 1)", "EFI_SUCCESS (S3SaveTableModule, copy 2)",
                           "EFI_SUCCESS (SmmReset,"})
    EXPECT_NE(volume.out.find(copy), std::string::npos) << copy << "\n" << volume.out;
  const command_test::CliResult ffs = RunCli({"--image", tools::FfsPath(), "boot"});
  EXPECT_EQ(ffs.status, cli::ExitCompleted) << ffs.err;
  EXPECT_NE(ffs.out.find(symbol), std::string::npos);
  const command_test::CliResult two = RunCli({"--volume", tools::TwoModulesVolumePath(), "--quiet", "boot"});
  EXPECT_NE(two.out.find("(SmmReset, copy 1)"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("(SmmResetCopy, copy 2)"), std::string::npos) << two.out;
}

}  // namespace
