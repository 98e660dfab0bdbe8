// A reset the operating system asks for: after exit boot services it writes
// the type's command value to port 0xB2, and the SwSmiReset module's handler
// calls ResetSystem inside the SMI. On both engines (the image engine runs
// the module's own image).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_run.h"
#include "tools/platform/paths.h"
#include "tools/platform/trace_match.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

using command_test::Engines;
using sim::Expect;
using sim::IoR;
using sim::IoW;

scenario::RunResult RunText(const std::string& text, sim::EngineKind engine) {
  scenario::Script script;
  std::string error;
  EXPECT_TRUE(scenario::Parse(text, "<test>", &script, &error)) << error;
  scenario::RunOptions options;
  options.engine = engine;
  return scenario::Run(script, options);
}

// The events from the operating system's write of port 0xB2 on: the SMI,
// its handler and every port access.
std::vector<sim::Event> FromTheSmiWrite(const sim::Trace& trace) {
  const std::vector<sim::Event>& all = trace.Events();
  size_t i = 0;
  while (i < all.size() && !(all[i].op == "io-write" && all[i].Num("port") == 0xB2)) i++;
  std::vector<sim::Event> from;
  for (; i < all.size(); i++)
    if (all[i].op == "io-write" || all[i].op == "io-read" || all[i].op == "smi" || all[i].op == "handler")
      from.push_back(all[i]);
  return from;
}

Expect SmiEntry(uint64_t command) { return Expect("smi", {{"edge", "entry"}, {"command", command}}); }
Expect HandlerBegin() { return Expect("handler", {{"edge", "begin"}, {"world", "smm"}, {"kind", "sw-dispatch"}}); }

// The reset configuration in PM register 0x10, then the PM1 control port
// from registers 0x62/0x63 (0x804), its read, and reset control 0xCF9.
std::vector<Expect> TenResetAccesses(uint8_t reset_config) {
  return {IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0x00), IoW(0xCD7, 8, reset_config),
          IoW(0xCD6, 8, 0x62), IoR(0xCD7, 8, 0x04), IoW(0xCD6, 8, 0x63),
          IoR(0xCD7, 8, 0x08), IoR(0x804, 16),      IoW(0xCF9, 8, 0x02),
          IoW(0xCF9, 8, 0x06)};
}

std::vector<Expect> After(std::vector<Expect> head, const std::vector<Expect>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ResetViaSmi, EachTypeIsItsCommandValueThenTheResetInsideTheSmi) {
  struct Case {
    const char* type;
    std::vector<Expect> want;
    sim::Outcome outcome;
  } cases[] = {
      {"cold", After({IoW(0xB2, 8, 0xC0), SmiEntry(0xC0), HandlerBegin()}, TenResetAccesses(0x02)),
       sim::Outcome::ColdReset},
      {"warm", After({IoW(0xB2, 8, 0xC1), SmiEntry(0xC1), HandlerBegin()}, TenResetAccesses(0x00)),
       sim::Outcome::WarmReset},
      {"shutdown",
       {IoW(0xB2, 8, 0xC2), SmiEntry(0xC2), HandlerBegin(),
        // GPE0 enable cleared, PM1 status cleared and power button enabled, then sleep type 5.
        IoW(0xCD6, 8, 0x68), IoR(0xCD7, 8, 0x20), IoW(0xCD6, 8, 0x69), IoR(0xCD7, 8, 0x08), IoW(0x824, 32, 0),
        IoW(0xCD6, 8, 0x60), IoR(0xCD7, 8, 0x00), IoW(0xCD6, 8, 0x61), IoR(0xCD7, 8, 0x08), IoW(0x800, 16, 0x8100),
        IoW(0xCD6, 8, 0x62), IoR(0xCD7, 8, 0x04), IoW(0xCD6, 8, 0x63), IoR(0xCD7, 8, 0x08), IoR(0x804, 16),
        IoW(0x804, 16, 0x3400)},
       sim::Outcome::PowerOff},
  };
  for (sim::EngineKind engine : Engines()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sim::EngineKindName(engine)) + " reset " + c.type + " via-smi");
      scenario::Script script;
      std::string error;
      ASSERT_TRUE(scenario::LoadScenario({"reset", c.type, "via-smi"}, &script, &error)) << error;
      scenario::RunOptions options;
      options.engine = engine;
      scenario::RunResult r = scenario::Run(script, options);
      ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
      EXPECT_EQ(r.platform->Stopped().value_or(sim::Outcome::Returned), c.outcome);
      EXPECT_EQ(sim::DiffTrace(FromTheSmiWrite(r.platform->trace), c.want), "");
    }
  }
}

// Loaded before the driver, the module learns of SmmResetProtocol through
// its notification; a command value it does not register is an SMI that
// runs nothing, and the machine goes on.
TEST(ResetViaSmi, TheModuleFindsALaterDriverAndOtherValuesRunNothing) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::RunResult r = RunText("load sw-smi-reset\nload\nphase exit-boot-services\n"
                                    "expect event call service=SmmRegisterProtocolNotify protocol=SmmResetProtocol status=0\n"
                                    "smi 0xC3\nreset cold via-smi\nexpect outcome cold-reset\n",
                                    engine);
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    EXPECT_EQ(sim::DiffTrace(FromTheSmiWrite(r.platform->trace),
                             After({IoW(0xB2, 8, 0xC3), SmiEntry(0xC3),
                                    Expect("smi", {{"edge", "exit"}, {"command", 0xC3}, {"handlers", 0}}),
                                    IoW(0xB2, 8, 0xC0), SmiEntry(0xC0), HandlerBegin()},
                                   TenResetAccesses(0x02))),
              "");
  }
}

// Dispatched from SmiReset.fv, the module's file runs its image as loaded;
// with --volume the built-in scenario's module comes from the volume when
// it holds it, else from the module's own image, as without a volume.
TEST(ResetViaSmi, FromAVolumeTheModuleResetsAsTheLoadedModuleDoes) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  struct Case {
    const char* what;
    std::string volume;  // --volume; empty: the scenario's own volume step
    size_t module_dispatches;
  } cases[] = {
      {"volume smi-reset, dispatch", "", 1},
      {"--volume SmiReset.fv reset cold --via-smi", tools::SmiResetVolumePath(), 1},
      {"--volume Platform.fv reset cold --via-smi", tools::VolumePath(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Script script;
    std::string error;
    if (c.volume.empty())
      ASSERT_TRUE(scenario::Parse("volume smi-reset\ndispatch\nphase exit-boot-services\nreset cold via-smi\n",
                                  "<test>", &script, &error))
          << error;
    else
      ASSERT_TRUE(scenario::LoadScenario({"reset", "cold", "via-smi"}, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = sim::EngineKind::Image;
    options.volume_path = c.volume;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    EXPECT_EQ(r.platform->Stopped().value_or(sim::Outcome::Returned), sim::Outcome::ColdReset);
    EXPECT_EQ(sim::DiffTrace(FromTheSmiWrite(r.platform->trace),
                             After({IoW(0xB2, 8, 0xC0), SmiEntry(0xC0), HandlerBegin()}, TenResetAccesses(0x02))),
              "");
    size_t dispatches = 0;
    for (const sim::Event& e : r.platform->trace.Events())
      if (e.op == "dispatch" && e.Text("name") == "SwSmiReset") dispatches++;
    EXPECT_EQ(dispatches, c.module_dispatches);
  }
}

TEST(ResetViaSmi, TheOptionAndTheStepRefuseWhatHasNoCommandValue) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"boot", "--via-smi"}, "--via-smi goes with the reset scenario"},
      {{"reset", "--via-smi"}, "--via-smi goes with the reset scenario"},
      {{"reset", "3", "--via-smi"}, "a reset via-smi takes cold, warm or shutdown"},
  };
  for (const Case& c : cases) {
    command_test::CliResult r = command_test::RunCli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  scenario::Script script;
  std::string error;
  EXPECT_FALSE(scenario::Parse("load\nreset 3 via-smi\n", "<test>", &script, &error));
  EXPECT_NE(error.find("via-smi takes cold, warm or shutdown"), std::string::npos) << error;
}

}  // namespace
