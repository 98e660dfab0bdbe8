// Firmware volumes: `volume FILE` names the volume (or one firmware file)
// that `dispatch` loads from; `platform` names the build's Platform.fv.
// With --volume, every `load` step dispatches that volume instead.
#include "tools/lib/scenario_steps.h"
#include "tools/paths.h"

namespace scenario {
namespace {

// Parses and runs the steps that pick a firmware volume and dispatch it. Parsing settles the path
// and reads the image once, so a bad file fails before the step runs. Applying a volume step reads
// it again into run.volume, which a later dispatch step passes to the platform.
std::string VolumePathOf(const std::string& word) { return word == "platform" ? tools::VolumePath() : word; }

void ParseVolume(Words& w, Step& s) {
  s.kind = StepKind::Volume;
  std::string path = VolumePathOf(w.Word("a firmware volume or file (or \"platform\", the build's Platform.fv)"));
  if (!w.Ok()) return;
  // This image is dropped on return; only the path travels on in the step.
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
      std::string error;
      run.volume = std::make_shared<sim::VolumeImage>();
      // The record of what was dispatched belongs to the previous volume, so it must not outlive
      // it.
      run.dispatched.clear();
      if (!sim::ReadVolumeImage(s.str, run.volume.get(), &error)) run.BadInput(s, error);
      // True means the step kind was handled here, even after BadInput.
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
  // The first load must come before any dispatch, and happens once per run.
  if (!run.loaded) run.FirstLoad();
  p.Dispatch(*run.volume, &run.dispatched);
  for (const sim::LoadedCopy& c : p.Copies())
    if (c.returned) run.SetStatus(c.status);
  run.loaded = true;
  run.DriverPublished();
}

const StepFamily VolumeSteps = {kSteps, Apply};

}  // namespace scenario
