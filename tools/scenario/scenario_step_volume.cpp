// Firmware volumes: `volume FILE` names the volume (or one firmware file)
// that `dispatch` loads from; `platform`, `two-modules`, `lock-box` and
// `smi-reset` name the build's Platform.fv, TwoModules.fv, LockBox.fv and
// SmiReset.fv.
// With --volume, every `load` step dispatches that volume instead. A run has
// one volume: a second (a step after --volume or another step) is refused.
#include "tools/platform/paths.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

std::string VolumePathOf(const std::string& word) {
  if (word == "platform") return tools::VolumePath();
  if (word == "two-modules") return tools::TwoModulesVolumePath();
  if (word == "lock-box") return tools::LockBoxVolumePath();
  if (word == "smi-reset") return tools::SmiResetVolumePath();
  return word;
}

void ParseVolume(Words& w, Step& s) {
  s.kind = StepKind::Volume;
  std::string path = VolumePathOf(
      w.Word("a firmware volume or file (or platform, two-modules, lock-box, smi-reset: the build's volumes)"));
  if (!w.Ok()) return;
  sim::VolumeImage v;
  std::string error;
  if (!sim::ReadVolumeImage(path, &v, &error)) w.Fail(error);
  s.str = path;
}

void ParseDispatch(Words&, Step& s) { s.kind = StepKind::Dispatch; }

constexpr StepSyntax kSteps[] = {
    {"volume", Placement::Anywhere, ParseVolume},
    {"dispatch", Placement::Anywhere, ParseDispatch},
};

bool Apply(RunContext& run, const Step& s) {
  switch (s.kind) {
    case StepKind::Volume: {
      // One volume a run: a second would forget the first's files left
      // undispatched and load again a file both hold (the driver's).
      if (run.volume) {
        run.BadInput(s, "a second volume, " + s.str + ", after " + run.volume->path +
                            ": a run dispatches from one volume");
        return true;
      }
      std::string error;
      run.volume = std::make_shared<sim::VolumeImage>();
      if (!sim::ReadVolumeImage(s.str, run.volume.get(), &error)) run.BadInput(s, error);
      return true;
    }
    case StepKind::Dispatch:
      if (!run.volume) {
        run.BadInput(s, "dispatch needs a volume: a volume step before it, or --volume");
        return true;
      }
      DispatchVolume(run);
      return true;
    default:
      return false;
  }
}

}  // namespace

void DispatchVolume(RunContext& run) {
  sim::Platform& p = run.P();
  if (!run.loaded) run.FirstLoad();
  // As after each copy the load step loads.
  p.Dispatch(*run.volume, &run.dispatched, [&](const sim::LoadedCopy& c) {
    if (c.returned) run.SetStatus(c.status);
    run.loaded = true;
    run.DriverPublished();
  });
  run.loaded = true;
}

const StepFamily VolumeSteps = {kSteps, Apply};

}  // namespace scenario
