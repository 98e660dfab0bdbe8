// The repository's scenario files are tests: each runs on every engine its
// settings allow and must complete with every expectation held. The files
// under bad/ are wrong on purpose; the first line of each says the exit
// status, the line and the text of the message it must give:
//   # expect-exit 2 line 3 "unknown step"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"
#include "tools/platform/input_file.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

using test_support::SourceDir;

std::vector<std::string> Files(const std::string& dir) { return sim::FilesWithExtension(dir, ".scn"); }

TEST(ScenarioFiles, EveryFileRunsCleanOnEveryEngineItsSettingsAllow) {
  std::vector<std::string> files = Files(SourceDir() + "/scenarios");
  ASSERT_FALSE(files.empty()) << "no scenario files under " << SourceDir() << "/scenarios";
  for (const std::string& file : files) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::ParseFile(file, &script, &error)) << error;
    // Counts engines that really ran the file, since one skipped by all three would otherwise pass
    // unnoticed.
    int ran = 0;
    for (sim::EngineKind engine :
         {sim::EngineKind::Hosted, sim::EngineKind::Image, sim::EngineKind::HostedSettings}) {
      scenario::RunOptions options;
      options.engine = engine;
      sim::EngineKind chosen;
      if (!scenario::ChooseEngine(script, options, &chosen, &error)) continue;  // settings, or no image
      if (chosen != engine) continue;  // other settings: the settings engine's own turn
      SCOPED_TRACE(file + " on " + sim::EngineKindName(engine));
      scenario::RunResult r = scenario::Run(script, options);
      EXPECT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
      ran++;
    }
    EXPECT_GT(ran, 0) << file << " runs on no engine";
  }
}

TEST(ScenarioFiles, WrongFilesGiveTheirStatusAndMessage) {
  std::vector<std::string> files = Files(SourceDir() + "/tests/scenarios/bad");
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::ifstream in(file);
    std::string header;
    std::getline(in, header);
    int status = -1, line = -1;
    char text[200] = {};
    ASSERT_EQ(std::sscanf(header.c_str(), "# expect-exit %d line %d \"%199[^\"]\"", &status, &line, text), 3)
        << "header: " << header;
    scenario::Script script;
    std::string error;
    std::string message;
    int got = scenario::ExitCompleted;
    // A file that parses is still run, so mistakes found only at run time are checked the same
    // way.
    if (!scenario::ParseFile(file, &script, &error)) {
      got = scenario::ExitBadInput;
      message = error;
    } else {
      scenario::RunOptions options;
      options.engine = sim::EngineKind::Hosted;
      scenario::RunResult r = scenario::Run(script, options);
      got = r.exit_status;
      message = r.error + r.failure;
    }
    EXPECT_EQ(got, status) << message;
    EXPECT_EQ(message.rfind(file + ":" + std::to_string(line) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(text), std::string::npos) << message;
  }
}

TEST(ScenarioFiles, EveryBuiltinScenarioParsesAndItsExamplesRunClean) {
  for (const std::vector<std::string>& words : scenario::BuiltinScenarioExamples()) {
    std::string name;
    for (const std::string& w : words) name += w + " ";
    SCOPED_TRACE(name);
    std::vector<sim::Event> trace;
    std::string error;
    ASSERT_TRUE(scenario::RunScenarioTrace(words, sim::EngineKind::Hosted, &trace, &error)) << error;
    // Must stop the test here, because back() on an empty trace is undefined.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().op, "end");
  }
}

}  // namespace
