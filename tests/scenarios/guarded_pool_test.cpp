// Every scenario file and every built-in scenario, on every engine its
// settings allow, ends the same with the guarded pool as without it: the
// driver and the outside modules stay inside every allocation they are
// given, free none twice, and SMM code writes outside SMRAM only where the
// design does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"
#include "tools/platform/input_file.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

std::vector<std::string> ScenarioFiles() {
  return sim::FilesWithExtension(test_support::SourceDir() + "/scenarios", ".scn");
}

std::string GuardTouches(const scenario::RunResult& r) {
  std::string found;
  for (const sim::Event& e : r.platform->trace.Events())
    if (e.op == "pool-guard" || e.fault.find("pool overrun") != std::string::npos) found += "\n  " + e.fault;
  return found;
}

std::string SmmWritesNotAllowed(const scenario::RunResult& r) {
  std::string found;
  for (const sim::SmmWrite& w : r.platform->firmware.SmmWrites())
    if (!w.allowed) found += "\n  event " + std::to_string(w.seq) + " in " + w.what + ", in " + w.path;
  return found;
}

TEST(GuardedPool, EveryScenarioEndsAsItDoesWithThePlainPool) {
  std::vector<scenario::Script> scripts;
  std::vector<std::string> names;
  std::string error;
  for (const std::string& file : ScenarioFiles()) {
    scripts.emplace_back();
    ASSERT_TRUE(scenario::ParseFile(file, &scripts.back(), &error)) << error;
    names.push_back(file);
  }
  for (const std::vector<std::string>& words : scenario::BuiltinScenarioExamples()) {
    scripts.emplace_back();
    ASSERT_TRUE(scenario::LoadScenario(words, &scripts.back(), &error)) << error;
    std::string name;
    for (const std::string& w : words) name += (name.empty() ? "" : " ") + w;
    names.push_back(name);
  }
  ASSERT_GT(names.size(), 10u);
  for (size_t i = 0; i < scripts.size(); ++i) {
    int ran = 0;
    for (sim::EngineKind engine : {sim::EngineKind::Hosted, sim::EngineKind::Image, sim::EngineKind::HostedSettings}) {
      scenario::RunOptions options;
      options.engine = engine;
      sim::EngineKind chosen;
      if (!scenario::ChooseEngine(scripts[i], options, &chosen, &error) || chosen != engine) continue;
      SCOPED_TRACE(names[i] + " on " + sim::EngineKindName(engine));
      scenario::RunResult plain = scenario::Run(scripts[i], options);
      options.pool = sim::PoolMode::Guarded;
      scenario::RunResult guarded = scenario::Run(scripts[i], options);
      ASSERT_TRUE(plain.platform && guarded.platform) << plain.error << guarded.error;
      EXPECT_EQ(guarded.exit_status, plain.exit_status) << guarded.error << guarded.failure;
      EXPECT_EQ(std::string(sim::OutcomeName(guarded.platform->Result())),
                std::string(sim::OutcomeName(plain.platform->Result())))
          << guarded.platform->StopReason();
      EXPECT_EQ(GuardTouches(guarded), "");
      EXPECT_EQ(SmmWritesNotAllowed(guarded), "");
      ran++;
    }
    EXPECT_GT(ran, 0) << names[i] << " runs on no engine";
  }
}

}  // namespace
