// Expectations on the trace: an event of an op with these fields follows the
// previous match, or no such event has happened.
#include <algorithm>

#include "tools/lib/scenario_steps.h"

namespace scenario {
namespace {

// Reads the op, then KEY=VALUE tokens up to the end of the line. The order of the tests decides
// the type: a quoted value is taken as text before anything else is tried, so n="5" expects the
// text 5, n=5 the number, and k="*" a literal star.
void ParseEventFields(Words& w, Step& s) {
  s.str = w.Word("the event's op");
  while (w.Ok() && w.More()) {
    Token t = w.Peek();
    w.Word("");
    size_t eq = t.text.find('=');
    if (eq == std::string::npos || eq == 0) {
      w.Fail("an event field is written KEY=VALUE, got \"" + t.text + "\"");
      return;
    }
    EventValue f;
    f.key = t.text.substr(0, eq);
    std::string v = t.text.substr(eq + 1);
    uint64_t n = 0;
    std::string err;
    if (t.quoted) {
      f.value = sim::ExpectValue(v);
    } else if (v == "*") {
      f.value = sim::ExpectValue(sim::Any);
    } else if (!v.empty() && v[0] == '@') {
      // ParseWhere also takes a plain address such as @0x10 and then leaves both the place and err
      // empty; that case is refused here with its own message.
      if (!ParseWhere(v.substr(1), &f.place, &f.offset, &err) || f.place.empty()) {
        w.Fail(err.empty() ? "\"" + v + "\" names no place" : err);
        return;
      }
      // The address is not known while parsing: Apply sees that the place is set and resolves it
      // at run time.
      f.value = sim::ExpectValue(uint64_t{0});
    } else if (v == "true" || v == "false") {
      f.value = sim::ExpectValue(v == "true" ? 1 : 0);
    } else if (ParseScenarioNumber(v, &n)) {
      f.value = sim::ExpectValue(n);
    } else {
      f.value = sim::ExpectValue(v);
    }
    s.fields.push_back(f);
  }
}

void ParseEvent(Words& w, Step& s) {
  s.kind = StepKind::ExpectEvent;
  ParseEventFields(w, s);
}

void ParseNoEvent(Words& w, Step& s) {
  s.kind = StepKind::ExpectNoEvent;
  ParseEventFields(w, s);
}

constexpr StepSyntax kSteps[] = {
    {"expect event", Placement::Anywhere, ParseEvent},
    {"expect no-event", Placement::Anywhere, ParseNoEvent},
};

std::string EventText(const sim::Event& e) { return sim::Trace::JsonLine(e); }

// The first difference of a failed "expect event": the closest events of
// that op, the most expected fields matching.
std::string Closest(const std::vector<sim::Event>& events, size_t cursor, const Step& s, const sim::Expect& want) {
  std::vector<std::pair<int, size_t>> close;
  for (size_t i = cursor; i < events.size(); i++) {
    if (events[i].op != s.str) continue;
    int score = 0;
    for (const auto& [key, value] : want.fields) {
      const sim::Field* f = events[i].Find(key);
      score += f && value.Matches(*f);
    }
    // Negated so that the ascending sort puts the best match first. The sort is stable, so equal
    // scores keep trace order: scores 1, 3, 3 at events 4, 6, 9 are listed as 6, 9, 4.
    close.emplace_back(-score, i);
  }
  std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string d;
  for (size_t k = 0; k < close.size() && k < 3; k++) d += "\n  closest: " + EventText(events[close[k].second]);
  if (close.empty()) d += "\n  no event of op \"" + s.str + "\" there";
  return d;
}

// Returns false for a step of another kind. True means the step was handled here, also when it
// failed through run.Fail.
bool Apply(RunContext& run, const Step& s) {
  if (s.kind != StepKind::ExpectEvent && s.kind != StepKind::ExpectNoEvent) return false;
  const std::vector<sim::Event>& events = run.P().trace.Events();
  sim::Expect want(s.str);
  for (const EventValue& f : s.fields) {
    if (f.key == "fault") {
      want.Fault(f.value);
      continue;
    }
    if (f.place.empty()) {
      want.F(f.key, f.value);
      continue;
    }
    uint64_t a = 0;
    if (!run.Resolve(s, f.place, f.offset, &a)) return true;
    want.F(f.key, sim::ExpectValue(a));
  }
  // The size doubles as "not found", since no event has that index.
  size_t found = events.size();
  for (size_t i = run.cursor; i < events.size(); i++) {
    if (want.Matches(events[i])) {
      found = i;
      break;
    }
  }
  // A no-event step leaves the cursor alone, so the next expect event still searches from the same
  // point.
  if (s.kind == StepKind::ExpectNoEvent) {
    if (found != events.size())
      run.Fail(s, "unexpected event #" + std::to_string(found) + ": " + EventText(events[found]));
    return true;
  }
  if (found != events.size()) {
    // Moves past the match, so two equal expectations need two events. After a match at #4 the
    // cursor is 5, and a later failure reports "after event #4".
    run.cursor = found + 1;
    return true;
  }
  std::string d = "no event " + want.Describe() +
                  (run.cursor == 0 ? std::string(" in the trace")
                                   : " after event #" + std::to_string(run.cursor - 1) + ", the previous match") +
                  " (" + std::to_string(events.size() - run.cursor) + " events looked at)";
  run.Fail(s, d + Closest(events, run.cursor, s, want));
  return true;
}

}  // namespace

const StepFamily ExpectEventSteps = {kSteps, Apply};

}  // namespace scenario
