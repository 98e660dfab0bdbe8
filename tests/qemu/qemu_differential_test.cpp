// The differential test: every built-in scenario and scenario file run on
// the QEMU engine and on the image engine with the q35 board leave the same
// trace event for event, but for the named differences below, each one a
// thing only one engine can see. A difference left is either a fault of
// the model (it answers otherwise than q35) or of an engine.

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "tests/support/source_dir.h"
#include "qemu_fixture.h"
#include "tools/cli/trace_diff.h"
#include "tools/platform/input_file.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace sim {
namespace {

using test_support::SourceDir;

// A masked difference: events one engine records and the other cannot, or
// fields that differ by the engine's nature. `drop` says which events leave
// the comparison (on both sides), `clear` which fields of the rest.
struct MaskRule {
  const char* name;
  const char* why;
  std::function<bool(const Event& e, const Event* next)> drop;
  std::vector<std::string> clear_fields;
  const char* clear_op = nullptr;  // the op whose fields are cleared (null: none)
};

const std::vector<MaskRule>& Rules() {
  static const std::vector<MaskRule> rules = {
      {"processor-registers",
       "CR4, the debug registers, CPUID, PAUSE and RDTSC are the processor's own, no device QEMU logs: only "
       "the image engine, which traps them, records them",
       [](const Event& e, const Event*) {
         return e.op == "dr-read" || e.op == "dr-write" || e.op == "cr4-read" || e.op == "cr4-write" ||
                e.op == "cpuid" || e.op == "pause" || e.op == "tsc-read";
       },
       {}},
      {"msr-writes-and-their-reads",
       "QEMU's processor takes every WRMSR and the RDMSR of a read-modify-write (OrMsr64) unseen; only the "
       "reads of the driver's RDMSR primitive are answered by the simulated machine and traced on both",
       [](const Event& e, const Event* next) {
         return e.op == "msr-write" ||
                (e.op == "msr-read" && next && next->op == "msr-write" && next->Num("msr") == e.Num("msr"));
       },
       {}},
      {"dxe-smram-access",
       "while TSEG is open the guest's DXE code reaches it directly: the image engine notes every DXE access "
       "to SMRAM, the QEMU engine only a notification's entry fetch",
       [](const Event& e, const Event*) { return e.op == "smram-access" && e.Text("world") == "dxe"; },
       {}},
      {"fault-report",
       "a fault is raised by a different machine: the image engine's firmware refuses a locked fetch as an "
       "SMRAM access, QEMU's processor raises an exception the engine reports as an image fault; the outcome "
       "is compared, the wording not (where each places it is checked apart: Side::fault_at)",
       [](const Event& e, const Event*) { return e.op == "image-fault"; }, {"why"}, "end"},
  };
  return rules;
}

// With --msrs q35 the QEMU engine leaves every RDMSR to QEMU's processor,
// so no MSR access of the driver is seen there.
const MaskRule kQ35MsrsRule = {
    "q35-msrs", "with --msrs q35 every RDMSR is QEMU's processor's own: the QEMU engine sees none",
    [](const Event& e, const Event*) { return e.op == "msr-read" || e.op == "msr-write"; },
    {}};

std::vector<cli::TraceLine> Masked(const Trace& trace, bool q35_msrs) {
  const std::vector<Event>& events = trace.Events();
  std::vector<cli::TraceLine> out;
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = events[i];
    const Event* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
    bool dropped = false;
    for (const MaskRule& r : Rules()) dropped = dropped || (r.drop && r.drop(e, next));
    dropped = dropped || (q35_msrs && kQ35MsrsRule.drop(e, next));
    if (dropped) continue;
    cli::TraceLine line;
    std::string error;
    if (!cli::ParseTraceLine(Trace::JsonLine(e), &line, &error)) ADD_FAILURE() << error;
    for (const MaskRule& r : Rules()) {
      if (!r.clear_op || e.op != r.clear_op) continue;
      std::vector<std::pair<std::string, std::string>> kept;
      for (auto& f : line.fields)
        if (std::find(r.clear_fields.begin(), r.clear_fields.end(), f.first) == r.clear_fields.end())
          kept.push_back(f);
      line.fields = kept;
    }
    // The clock is each engine's own (simulated costs, guest instructions).
    // Host code (the other module's functions above 4 GiB, outside guest
    // RAM) lies where the host's loader put it for this run.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& f : line.fields) {
      if (f.first == "tsc") continue;
      if (f.first == "function" && f.second.size() > 13 && f.second.rfind("\"0x", 0) == 0) f.second = "host-code";
      kept.push_back(f);
    }
    line.fields = kept;
    out.push_back(line);
  }
  return out;
}

// One engine's run as the comparison takes it. Each run's platform is gone
// before the next starts, so both place the firmware at the same addresses.
struct Side {
  std::string error;
  Outcome outcome = Outcome::Returned;
  std::vector<cli::TraceLine> lines;
  std::string fault_at;  // the section and offset a fault names
};

Side RunOn(const scenario::Script& script, EngineKind engine, std::optional<MsrAnswers> msrs,
          std::optional<SmramLock> lock = {}) {
  scenario::RunOptions o;
  o.smram_lock = lock;
  o.engine = engine;
  o.msrs = msrs;
  if (engine == EngineKind::Image) o.board = Board::Q35;
  scenario::RunResult r = scenario::Run(script, o);
  Side side;
  if (!r.platform) {
    side.error = "a run did not start: " + r.error;
    return side;
  }
  side.outcome = r.Outcome();
  for (const Event& e : r.platform->trace.Events()) {
    if (e.op == "image-fault") side.fault_at = e.Text("at");
    if (e.op == "smram-access" && e.Text("answer") != "completed") {
      const std::string in = e.Text("in");
      side.fault_at = in.substr(in.rfind(' ') + 1);
    }
  }
  side.lines = Masked(r.platform->trace, msrs == MsrAnswers::Q35);
  return side;
}

// Empty when the two engines agree; else the outcomes and the diff's hunks.
std::string Difference(const scenario::Script& script, std::optional<MsrAnswers> msrs = {},
                       std::optional<SmramLock> lock = {}) {
  const Side qemu = RunOn(script, EngineKind::Qemu, msrs, lock);
  const Side image = RunOn(script, EngineKind::Image, msrs, lock);
  if (!qemu.error.empty() || !image.error.empty()) return qemu.error + image.error;
  std::ostringstream out;
  const cli::DiffCounts counts = cli::WriteTraceDiff("image --board q35", image.lines, "qemu", qemu.lines, 3, out);
  if (qemu.fault_at != image.fault_at)
    return "faults placed apart: image at " + image.fault_at + ", qemu at " + qemu.fault_at + "\n" + out.str();
  if (qemu.outcome != image.outcome)
    return "outcomes differ: image " + std::string(OutcomeName(image.outcome)) + ", qemu " +
           OutcomeName(qemu.outcome) + "\n" + out.str();
  return counts.Equal() ? "" : out.str();
}

// The scenario files' names.
std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> names;
  for (const std::string& file : sim::FilesWithExtension(SourceDir() + "/scenarios", ".scn"))
    names.push_back(file.substr(file.find_last_of('/') + 1));
  return names;
}

// One test per scenario, so they run side by side (an error stop takes
// seconds on QEMU: the driver's stalls run in the guest).
std::string CaseName(std::string text) {
  for (char& c : text)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

struct BuiltinDifferential : ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BuiltinDifferential, LeavesTheSameTraceAsTheImageEngineOnQ35) {
  REQUIRE_QEMU();
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::LoadScenario(GetParam(), &script, &error)) << error;
  EXPECT_EQ(Difference(script), "");
}

INSTANTIATE_TEST_SUITE_P(QemuDifferential, BuiltinDifferential,
                         ::testing::ValuesIn(scenario::BuiltinScenarioExamples()),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           std::string name;
                           for (const std::string& w : info.param) name += (name.empty() ? "" : "_") + w;
                           return CaseName(name);
                         });

struct FileDifferential : ::testing::TestWithParam<std::string> {};

TEST_P(FileDifferential, LeavesTheSameTraceAsTheImageEngineOnQ35) {
  REQUIRE_QEMU();
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::ParseFile(SourceDir() + "/scenarios/" + GetParam(), &script, &error)) << error;
  scenario::RunOptions options;
  options.engine = EngineKind::Qemu;
  EngineKind chosen;
  if (!scenario::ChooseEngine(script, options, &chosen, &error)) {
    // Files that change build settings run on the hosted settings engine
    // only (docs/qemu-engine.md lists them).
    EXPECT_NE(error.find("changes build settings"), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(Difference(script), "");
}

INSTANTIATE_TEST_SUITE_P(QemuDifferential, FileDifferential, ::testing::ValuesIn(ScenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return CaseName(info.param.substr(0, info.param.size() - 4));
                         });

// With q35's processor answering the MSRs too, every load stops at the
// first MSR the driver checks, on both engines alike.
TEST(QemuDifferential, WithQ35MsrsBothEnginesErrorStopAlike) {
  REQUIRE_QEMU();
  for (const char* words : {"load", "reset cold"}) {
    SCOPED_TRACE(words);
    std::vector<std::string> w;
    std::istringstream in(words);
    for (std::string s; in >> s;) w.push_back(s);
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario(w, &script, &error)) << error;
    for (EngineKind engine : {EngineKind::Qemu, EngineKind::Image})
      EXPECT_EQ(RunOn(script, engine, MsrAnswers::Q35).outcome, Outcome::ErrorStop);
    EXPECT_EQ(Difference(script, MsrAnswers::Q35), "");
  }
}

// Under the enforced lock CloseTable's fetch from SMRAM at ready-to-boot
// faults on both machines at the same place.
TEST(QemuDifferential, EnforcedLockFaultsAtTheSamePlaceOnBoth) {
  REQUIRE_QEMU();
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::LoadScenario({"boot"}, &script, &error)) << error;
  EXPECT_EQ(Difference(script, {}, SmramLock::Enforce), "");
}

}  // namespace
}  // namespace sim
