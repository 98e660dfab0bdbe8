// The built-in scenarios and the repository's scenario files on the QEMU
// engine: each ends as q35 answers the driver.

#include <algorithm>

#include "qemu_fixture.h"
#include "tests/support/source_dir.h"
#include "tools/platform/input_file.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace sim {
namespace {

using test_support::SourceDir;

// Where q35 differs from the simulated south bridge the outcome says so:
// a shutdown's sleep write goes to port 0, where the PM registers q35 lacks
// put PM1 control, and ResetSystem returns.
struct BuiltinCase {
  std::vector<std::string> words;
  std::optional<SmramLock> lock;
  Outcome outcome;
};
const BuiltinCase kBuiltins[] = {
    {{"boot"}, {}, Outcome::Returned},
    {{"s3"}, {}, Outcome::Returned},
    {{"two-modules"}, {}, Outcome::Returned},
    {{"reset", "cold"}, {}, Outcome::ColdReset},
    {{"reset", "warm"}, {}, Outcome::WarmReset},
    {{"reset", "shutdown"}, {}, Outcome::Returned},
    {{"reset", "cold", "via-smi"}, {}, Outcome::ColdReset},
    {{"boot"}, SmramLock::Enforce, Outcome::Fault},
};

TEST(QemuScenarios, EachBuiltinScenarioEndsAsQ35Answers) {
  REQUIRE_QEMU();
  for (const BuiltinCase& c : kBuiltins) {
    std::string name;
    for (const std::string& w : c.words) name += w + " ";
    SCOPED_TRACE(name);
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario(c.words, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = EngineKind::Qemu;
    options.smram_lock = c.lock;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.Outcome(), c.outcome) << r.failure;
  }
}

TEST(QemuScenarios, EveryScenarioFileWithTheShippedSettingsRunsClean) {
  REQUIRE_QEMU();
  const std::vector<std::string> files = sim::FilesWithExtension(SourceDir() + "/scenarios", ".scn");
  ASSERT_FALSE(files.empty());
  int ran = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::ParseFile(file, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = EngineKind::Qemu;
    EngineKind chosen;
    if (!scenario::ChooseEngine(script, options, &chosen, &error)) {
      EXPECT_NE(error.find("changes build settings"), std::string::npos) << error;  // the only refusal
      continue;
    }
    scenario::RunResult r = scenario::Run(script, options);
    EXPECT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    ran++;
  }
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace sim
