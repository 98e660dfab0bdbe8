// Fault injection: a firmware service fails on a chosen call.
#include <algorithm>

#include "sim/firmware/firmware.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

void ParseFail(Words& w, Step& s) {
  s.kind = StepKind::Fail;
  s.words.push_back(w.Word("the service's name"));
  const std::vector<std::string>& known = sim::InjectableServices();
  if (w.Ok() && std::find(known.begin(), known.end(), s.words[0]) == known.end()) {
    const std::string nearest = Nearest(s.words[0], known);
    w.Fail("no service \"" + s.words[0] + "\" can fail" + (nearest.empty() ? "" : ": the nearest is " + nearest) +
           " (smmreset-sim --list services lists the services that can)");
  }
  uint64_t nth = 1;
  bool from = false;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  while (w.Ok() && w.More()) {
    std::string k = w.Word("");
    if (k == "on" || k == "from") {
      from = k == "from";
      nth = w.Number("the call's number");
      if (w.Ok() && nth == 0) w.Fail("calls are counted from 1");
    } else if (k == "status") {
      std::string v = w.Word("a status");
      if (w.Ok() && !ParseScenarioStatus(v, &status)) w.Fail("unknown status \"" + v + "\"");
    } else {
      w.Fail("unknown word \"" + k + "\" (fail SERVICE [on N | from N] [status NAME])");
    }
  }
  s.n = {nth, status};
  s.flag = from;
}

constexpr StepSyntax kSteps[] = {
    {"fail", Placement::Anywhere, ParseFail},
};

bool Apply(RunContext& run, const Step& s) {
  if (s.kind != StepKind::Fail) return false;
  sim::FaultRule rule;
  rule.service = s.words[0];
  rule.nth = s.n[0];
  rule.status = s.n[1];
  rule.persistent = s.flag;
  run.P().firmware.Faults().Add(rule);
  return true;
}

}  // namespace

const StepFamily FaultSteps = {kSteps, Apply};

}  // namespace scenario
