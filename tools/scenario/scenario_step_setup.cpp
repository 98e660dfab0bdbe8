// Set-up steps that shape the platform as a whole: the engine, build
// settings, dynamic configuration values, the SMRAM map and lock, the
// pool's layout, the platform's protocols, the run's time limit and the
// driver stack.
#include "sim/firmware/firmware.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {

const std::vector<std::string>& PlatformProtocolNames() {
  static const std::vector<std::string> names = {"smm-base2", "smm-access2", "smm-communication",
                                                 "sx-dispatch2", "sw-dispatch2", "smbus", "pcd-dxe", "pcd-smm",
                                                 "pcd-others", "hob-list"};
  return names;
}

namespace {


void ParseEngineStep(Words& w, Step& s) {
  s.kind = StepKind::Engine;
  std::string e = w.Word("an engine (hosted, image, qemu or hosted-settings)");
  sim::EngineKind kind;
  if (w.Ok() && !sim::ParseEngineKind(e, &kind))
    w.Fail("unknown engine \"" + e + "\" (" + sim::EngineKindNames() + ")");
  s.words.push_back(e);
}

void ParseSetting(Words& w, Step& s) {
  s.kind = StepKind::Setting;
  std::string n = w.Word("a build setting's name");
  uint64_t v = w.Number("the setting's value");
  BuildSettingsTable scratch = ShippedBuildSettings;
  if (w.Ok() && !sim::SetBuildSetting(scratch, n, v)) {
    std::string list;
    for (const std::string& k : sim::BuildSettingNames()) list += " " + k;
    w.Fail("unknown build setting \"" + n + "\" or a value too wide for it (settings:" + list + ")");
  }
  s.words.push_back(n);
  s.n.push_back(v);
}

void ParsePcd(Words& w, Step& s) {
  s.kind = StepKind::Pcd;
  std::string n = w.Word("a dynamic value's name");
  if (w.Ok() && !sim::FindPcdByName(n)) {
    std::string list;
    for (const sim::PcdName& p : sim::PcdNames()) list += std::string(" ") + p.name;
    w.Fail("unknown dynamic value \"" + n + "\" (values:" + list + ")");
  }
  s.words.push_back(n);
  s.n.push_back(w.Number("the value"));
  if (w.Ok() && s.n[0] != 0 && IsAddressValue(n))
    w.Fail(n + " holds an address the driver reads and writes through: a scenario may only clear it (0); "
               "the outside-module steps publish real ones");
}

void ParseSmram(Words& w, Step& s) {
  s.kind = StepKind::Smram;
  s.n.push_back(w.Number("the range's physical start"));
  s.n.push_back(w.Number("the range's CPU start"));
  s.n.push_back(w.Number("the range's size"));
  s.n.push_back(w.More() ? w.Number("the range's state") : 0);
}

void ParseProtocol(Words& w, Step& s) {
  s.kind = StepKind::ProtocolAbsent;
  std::string a = w.Word("\"absent\"");
  if (w.Ok() && a != "absent") w.Fail("protocol takes \"absent NAME\"");
  std::string p = w.Word("the protocol's name");
  bool known = false;
  for (const std::string& k : PlatformProtocolNames()) known = known || p == k;
  if (w.Ok() && !known) {
    std::string list;
    for (const std::string& k : PlatformProtocolNames()) list += " " + k;
    w.Fail("unknown platform protocol \"" + p + "\" (one of:" + list + ")");
  }
  s.words.push_back(p);
}

void ParseSmramLockStep(Words& w, Step& s) {
  s.kind = StepKind::SmramLock;
  std::string l = w.Word("observe or enforce");
  sim::SmramLock lock;
  if (w.Ok() && !sim::ParseSmramLock(l, &lock)) w.Fail("smram-lock takes observe or enforce, not \"" + l + "\"");
  s.words.push_back(l);
}

void ParsePoolStep(Words& w, Step& s) {
  s.kind = StepKind::Pool;
  std::string m = w.Word("plain or guarded");
  sim::PoolMode mode;
  if (w.Ok() && !sim::ParsePoolMode(m, &mode)) w.Fail("pool takes plain or guarded, not \"" + m + "\"");
  s.words.push_back(m);
}

void ParseTimeLimit(Words& w, Step& s) {
  s.kind = StepKind::TimeLimit;
  std::string v = w.Word("the time limit in seconds");
  unsigned ms = 0;
  if (w.Ok() && !ParseSeconds(v, &ms))
    w.Fail("malformed time limit \"" + v + "\" (seconds, such as 20 or 0.5, at most 86400; 0: none)");
  s.n.push_back(ms);  // in milliseconds
}

void ParseStack(Words& w, Step& s) {
  s.kind = StepKind::Stack;
  s.n.push_back(w.Number("the driver stack's size in bytes"));
  if (w.Ok() && (s.n[0] < sim::Runner::MinStackSize || s.n[0] > sim::Runner::MaxStackSize()))
    w.Fail("a driver stack of " + std::to_string(s.n[0]) + " bytes is outside " +
           std::to_string(sim::Runner::MinStackSize) + " to " + std::to_string(sim::Runner::MaxStackSize()));
}

constexpr StepSyntax kSteps[] = {
    {"engine", Placement::BeforeLoad, ParseEngineStep},
    {"setting", Placement::BeforeLoad, ParseSetting},
    {"pcd", Placement::Anywhere, ParsePcd},
    {"smram", Placement::BeforeLoad, ParseSmram},
    {"smram-lock", Placement::BeforeLoad, ParseSmramLockStep},
    {"pool", Placement::BeforeLoad, ParsePoolStep},
    {"protocol", Placement::BeforeLoad, ParseProtocol},
    {"time-limit", Placement::Anywhere, ParseTimeLimit},
    {"stack", Placement::BeforeLoad, ParseStack},
};

void Configure(RunContext& run, const Step& s) {
  if (s.kind == StepKind::Setting) sim::SetBuildSetting(run.settings, s.words[0], s.n[0]);
  if (s.kind == StepKind::TimeLimit) run.time_limit_ms = static_cast<unsigned>(s.n[0]);
  if (s.kind == StepKind::SmramLock) sim::ParseSmramLock(s.words[0], &run.firmware_options.smram_lock);
  if (s.kind == StepKind::Pool) sim::ParsePoolMode(s.words[0], &run.firmware_options.pool);
  if (s.kind == StepKind::Stack) run.stack_bytes = s.n[0];
  if (s.kind != StepKind::ProtocolAbsent) return;
  sim::FirmwareOptions& fo = run.firmware_options;
  const std::string& n = s.words[0];
  if (n == "smm-base2") fo.smm_base2 = false;
  if (n == "smm-access2") fo.smm_access2 = false;
  if (n == "smm-communication") fo.smm_communication = false;
  if (n == "sx-dispatch2") fo.sx_dispatch2 = false;
  if (n == "sw-dispatch2") fo.sw_dispatch2 = false;
  if (n == "smbus") fo.smbus = false;
  if (n == "pcd-dxe") fo.pcd_dxe = false;
  if (n == "pcd-smm") fo.pcd_smm = false;
  if (n == "pcd-others") fo.pcd_others = false;
  if (n == "hob-list") fo.hob_list = false;
}

bool Apply(RunContext& run, const Step& s) {
  switch (s.kind) {
    case StepKind::Engine:
    case StepKind::Setting:
    case StepKind::ProtocolAbsent:
    case StepKind::TimeLimit:
    case StepKind::SmramLock:
    case StepKind::Pool:
    case StepKind::Stack:
      return true;  // taken before the platform was built
    case StepKind::Pcd: run.P().firmware.PlatformSetPcdByName(s.words[0], s.n[0]); return true;
    case StepKind::Smram: {
      EFI_SMRAM_DESCRIPTOR d{};
      d.PhysicalStart = s.n[0];
      d.CpuStart = s.n[1];
      d.PhysicalSize = s.n[2];
      d.RegionState = s.n[3];
      run.smram.push_back(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

const StepFamily SetupSteps = {kSteps, Apply, Configure};

}  // namespace scenario
