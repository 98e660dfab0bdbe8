// The driver and the boot: loading copies (and the module that resets on a
// software SMI), phases, ResetSystem calls, directly or through that SMI, and
// a copy's own ErrorStop.
#include "tools/platform/paths.h"
#include "tools/scenario/scenario_error_stop.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

// The software-SMI command values the SwSmiReset module registers
// (image/modules/sw_smi_reset.cpp), by reset type: cold, warm, shutdown.
constexpr uint8_t kSwSmiResetCommands[] = {0xC0, 0xC1, 0xC2};
// The module's user-interface name in a volume (image/pack/module_files.cpp).
constexpr const char* SwSmiResetModule = "SwSmiReset";

void ParseLoad(Words& w, Step& s) {
  s.kind = StepKind::Load;
  uint64_t copies = 1;
  while (w.Ok() && w.More()) {
    std::string k = w.Word("");
    if (k == "outside-smm") {
      s.flag = true;
    } else if (k == "sw-smi-reset") {
      s.words.push_back(k);
    } else if (k == "copies") {
      copies = w.Number("the number of copies", MaxCopies);
      if (w.Ok() && copies == 0) w.Fail("load at least one copy");
    } else {
      w.Fail("unknown word \"" + k + "\" (load [outside-smm] [copies N] [sw-smi-reset])");
    }
  }
  s.n.push_back(copies);
}

void ParsePhase(Words& w, Step& s) {
  s.kind = StepKind::Phase;
  std::string p = w.Word("a phase");
  enum sim::Phase ph;
  if (w.Ok() && !sim::ParsePhase(p, &ph))
    w.Fail("unknown phase \"" + p + "\" (end-of-dxe, dxe-smm-ready-to-lock, smm-ready-to-lock, ready-to-boot, "
           "exit-boot-services, legacy-boot, s3-entry, end-of-s3-resume, virtual-address-change)");
  s.words.push_back(p);
}

void ParseReset(Words& w, Step& s) {
  s.kind = StepKind::Reset;
  std::string v = w.Word("a reset type (cold, warm, shutdown or a number)");
  uint64_t type = 0;
  if (!w.Ok()) {
  } else if (v == "cold") {
    type = 0;
  } else if (v == "warm") {
    type = 1;
  } else if (v == "shutdown") {
    type = 2;
  } else if (!ParseScenarioNumber(v, &type) || type > 0xFFFFFFFF) {
    w.Fail("unknown reset type \"" + v + "\" (cold, warm, shutdown or a 32-bit number)");
  }
  s.n.push_back(type);
  if (w.Ok() && w.More()) {
    std::string k = w.Word("");
    if (k != "via-smi") w.Fail("unknown word \"" + k + "\" (reset TYPE [via-smi])");
    else if (type >= sizeof kSwSmiResetCommands) w.Fail("via-smi takes cold, warm or shutdown");
    else s.flag = true;
  }
}

void ParseSmi(Words& w, Step& s) {
  s.kind = StepKind::Smi;
  s.n.push_back(w.Number("the command value", 0xFF));
}

void ParseErrorStop(Words& w, Step& s) {
  s.kind = StepKind::ErrorStop;
  s.n.push_back(w.Number("the code", 0xFFFFFFFF));
}

constexpr StepSyntax kSteps[] = {
    {"load", Placement::Anywhere, ParseLoad},
    {"phase", Placement::AfterLoad, ParsePhase},
    {"reset", Placement::AfterLoad, ParseReset},
    {"smi", Placement::AfterLoad, ParseSmi},
    {"error-stop", Placement::AfterLoad, ParseErrorStop},
};

void Load(RunContext& run, const Step& s) {
  sim::Platform& p = run.P();
  const bool module = !s.words.empty();
  if (!run.options.volume_path.empty()) {
    // --volume: the volume says what is loaded, and where. The module comes
    // from the volume when it holds it, else from its own image, as it
    // would without a volume.
    if (s.flag || s.n[0] != 1)
      return run.BadInput(s, "with a volume, load takes no words but sw-smi-reset: the volume says what loads");
    if (!module || run.VolumeSupplies(SwSmiResetModule)) return DispatchVolume(run);
  }
  if (!run.loaded) run.FirstLoad();
  sim::LoadOptions o;
  o.engine = run.result.engine;
  o.in_smm = !s.flag;
  o.settings = run.settings;
  o.path = run.options.driver_path;
  if (module) {
    // The module's own image on the image engine, its hosted form otherwise
    // (it has no build settings of its own).
    const bool image = sim::RunsImage(o.engine);
    if (!image) o.engine = sim::EngineKind::Hosted;
    o.path = tools::SwSmiResetModulePath(image);
  }
  for (uint64_t i = 0; i < s.n[0] && !run.stop; i++) {
    sim::LoadedCopy& c = p.Load(o);
    if (!c.copy && !c.unloaded && !p.Stopped()) {
      // A file the user named is the option's fault, not the step's.
      if (module) return run.BadInput(s, "cannot load the module: " + c.error);
      if (!o.path.empty()) return run.BadInput("--image " + o.path + ": cannot load the driver: " + c.error);
      return run.BadInput(s, "cannot load the driver: " + c.error);
    }
    if (c.returned) run.SetStatus(c.status);
    run.loaded = true;
    run.DriverPublished();
  }
}

void ErrorStop(RunContext& run, const Step& s) {
  sim::Platform& p = run.P();
  if (p.Stopped()) return;
  const sim::LoadedCopy* copy = nullptr;
  for (const sim::LoadedCopy& c : p.Copies())
    if (c.copy) copy = &c;
  if (!copy) return;
  std::string error;
  ErrorStopFunction fn = FindHostedErrorStop(*copy, sim::DefaultDriverPath(copy->engine), &error);
  if (!fn) return run.BadInput(s, error);
  const uint32_t code = static_cast<uint32_t>(s.n[0]);
  p.Run([&] { (void)fn(code); }, true);
}

bool Apply(RunContext& run, const Step& s) {
  sim::Platform& p = run.P();
  switch (s.kind) {
    case StepKind::Load: Load(run, s); return true;
    case StepKind::Phase: {
      enum sim::Phase ph;
      sim::ParsePhase(s.words[0], &ph);
      p.Phase(ph);
      return true;
    }
    case StepKind::Reset:
      if (p.Stopped()) return true;
      // The operating system's way: the type's command value to the
      // software-SMI command port, from outside SMM.
      if (s.flag) {
        p.WriteSoftwareSmi(kSwSmiResetCommands[s.n[0]]);
        return true;
      }
      p.CallResetSystem(static_cast<uint32_t>(s.n[0]));
      run.SetStatus(p.ResetLocateStatus());
      return true;
    case StepKind::Smi:
      if (!p.Stopped()) p.WriteSoftwareSmi(static_cast<uint8_t>(s.n[0]));
      return true;
    case StepKind::ErrorStop: ErrorStop(run, s); return true;
    default: return false;
  }
}

}  // namespace

const StepFamily BootSteps = {kSteps, Apply};

}  // namespace scenario
