// What the firmware noted as holes on a platform that locks SMRAM: SMM code
// calling out after SMM ready-to-lock, and DXE code reaching into SMRAM.
// `expect callouts N` and `expect smram-from-dxe N` count them; `allow`
// names the ones a design knows of, and with --strict any other one fails
// the run, so a change that opens a new hole is caught.
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

void ParseAllow(Words& w, Step& s) {
  s.kind = StepKind::Allow;
  const std::string what = w.Word("what to allow (callout or smram-from-dxe)");
  if (!w.Ok()) return;
  if (what == "callout") {
    s.words = {what, w.Word("the service called out to (LocateProtocol, ...)")};
  } else if (what == "smram-from-dxe") {
    const std::string kind = w.Word("the kind of access (code, read, write or argument)");
    if (w.Ok() && kind != "code" && kind != "read" && kind != "write" && kind != "argument")
      w.Fail("unknown kind of access \"" + kind + "\" (code, read, write or argument)");
    s.words = {what, kind};
  } else {
    w.Fail("unknown hole \"" + what + "\" (callout or smram-from-dxe)");
    return;
  }
  // "at TEXT": only where the handlers running contain TEXT.
  if (w.Ok() && w.More()) {
    const std::string at = w.Word("at");
    if (w.Ok() && at != "at") w.Fail("unknown word \"" + at + "\" (at \"HANDLERS\")");
    if (w.Ok()) s.str = w.Word("the handlers it happens in, as the summary shows them");
  }
}

void ParseCallouts(Words& w, Step& s) {
  s.kind = StepKind::ExpectCallouts;
  s.n.push_back(w.Number("the number of SMM callouts"));
}

void ParseSmramFromDxe(Words& w, Step& s) {
  s.kind = StepKind::ExpectSmramFromDxe;
  s.n.push_back(w.Number("the number of DXE accesses to SMRAM"));
}

constexpr StepSyntax kSteps[] = {
    {"allow", Placement::Anywhere, ParseAllow},
    {"expect callouts", Placement::Anywhere, ParseCallouts},
    {"expect smram-from-dxe", Placement::Anywhere, ParseSmramFromDxe},
};

bool Apply(RunContext& run, const Step& s) {
  const sim::Firmware& fw = run.P().firmware;
  if (s.kind == StepKind::Allow) return true;  // read by CheckStrict
  if (s.kind == StepKind::ExpectCallouts) {
    if (fw.Callouts().size() != s.n[0])
      run.Fail(s, std::to_string(fw.Callouts().size()) + " SMM callouts, expected " + std::to_string(s.n[0]));
    return true;
  }
  if (s.kind == StepKind::ExpectSmramFromDxe) {
    if (fw.SmramAccesses().size() != s.n[0])
      run.Fail(s, std::to_string(fw.SmramAccesses().size()) + " DXE accesses to SMRAM, expected " +
                      std::to_string(s.n[0]));
    return true;
  }
  return false;
}

}  // namespace

bool HoleAllowed(const std::vector<Step>& steps, const std::string& what, const std::string& kind,
                 const std::string& path) {
  for (const Step& s : steps)
    if (s.kind == StepKind::Allow && s.words[0] == what && s.words[1] == kind &&
        path.find(s.str) != std::string::npos)
      return true;
  return false;
}

void CheckStrict(RunContext& run) {
  if (!run.options.strict || !run.result.platform) return;
  const sim::Firmware& fw = run.P().firmware;
  auto fail = [&](uint64_t seq, const std::string& what, const std::string& allow) {
    run.FailRun("event #" + std::to_string(seq) + ": " + what + " is not allowed (" + allow + ")");
  };
  for (const sim::Callout& c : fw.Callouts())
    if (!HoleAllowed(run.script.steps, "callout", c.service, c.path))
      fail(c.seq, "SMM callout to " + c.service + " in " + c.path, "allow callout " + c.service);
  for (const sim::SmramAccess& a : fw.SmramAccesses())
    if (!HoleAllowed(run.script.steps, "smram-from-dxe", a.kind, a.path))
      fail(a.seq, "DXE access to SMRAM (" + a.kind + ", " + a.what + ") in " + a.path,
           "allow smram-from-dxe " + a.kind);
}

const StepFamily ExpectHoleSteps = {kSteps, Apply};

}  // namespace scenario
