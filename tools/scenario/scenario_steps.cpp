// The list of step families and the lookup of a step by its name.
#include "tools/scenario/scenario_steps.h"

namespace scenario {

std::span<const StepFamily* const> Families() {
  static const StepFamily* const families[] = {
      &SetupSteps,  &MachineSteps, &HobSteps,         &OutsideSteps,     &FaultSteps,
      &BootSteps,   &VolumeSteps,  &LockBoxSteps,     &ExpectEventSteps, &ExpectStateSteps, &ExpectLockBoxSteps,
      &ExpectHoleSteps,
  };
  return families;
}

const StepSyntax* FindStep(const std::string& name) {
  for (const StepFamily* f : Families())
    for (const StepSyntax& s : f->steps)
      if (name == s.name) return &s;
  return nullptr;
}

}  // namespace scenario
