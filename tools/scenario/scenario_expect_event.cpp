// Expectations on the trace: an event of an op with these fields follows the
// previous match, or no such event has happened.
#include <algorithm>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "tools/scenario/scenario_steps.h"
#include "tools/scenario/trace_schema.h"

namespace scenario {
namespace {

// Joins words with ", " for the error messages; the separator is put in front of each word once
// the list holds text, so one word comes out bare and no words give "".
std::string List(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
  return list;
}

// A field's value in the form the schema gives it; the trace's own ways of
// writing a value (a status by name, TRUE/FALSE, a GUID by name or in
// registry form, a hex number in quotes as in the JSON lines) are accepted.
bool ParseFieldValue(const FieldSchema& field, const std::string& op, const Token& t, const std::string& v,
                     EventValue* f, std::string* error) {
  // Shared start of the messages below, so each names both the field and the op it was written
  // for.
  const std::string what = "field " + field.key + " of " + op;
  // Only a bare * is the wildcard; a quoted one goes on to the field's form and is taken as
  // ordinary text.
  if (v == "*" && !t.quoted) {
    f->value = sim::ExpectValue(sim::Any);
    return true;
  }
  // An unquoted @PLACE[+OFFSET] stands for an address that is known only during the run. Just its
  // name and offset are kept here, and only a number field can take it, as the other forms compare
  // words.
  if (!v.empty() && v[0] == '@' && !t.quoted) {
    if (field.form != ValueForm::Number) {
      *error = what + " is not an address: \"" + v + "\" names a place";
      return false;
    }
    std::string err;
    // substr(1) drops the '@'. ParseWhere can succeed without a place, for instance on a plain
    // number, and then err is empty, so that case gets a message of its own.
    if (!ParseWhere(v.substr(1), &f->place, &f->offset, &err) || f->place.empty()) {
      *error = err.empty() ? "\"" + v + "\" names no place" : err;
      return false;
    }
    // The zero only fills the slot: Apply sees that place is not empty and expects the resolved
    // address instead.
    f->value = sim::ExpectValue(uint64_t{0});
    return true;
  }
  uint64_t n = 0;
  EFI_GUID g{};
  switch (field.form) {
    case ValueForm::Number: {
      // An address in a loaded object, as the trace writes one: copy1+0x1a30.
      std::string place, err;
      uint64_t offset = 0;
      // A number is tried first, so a place is looked for only in text that is not one. Without
      // '@' just the names of loaded objects are taken: copy1+0x1a30 gives place copy1 and offset
      // 0x1a30, while other places need the '@'. The parse goes into locals, so a rejected attempt
      // leaves f unchanged.
      if (!ParseScenarioNumber(v, &n) && ParseWhere(v, &place, &offset, &err) && IsLoadedObjectName(place)) {
        f->place = place;
        f->offset = offset;
        f->value = sim::ExpectValue(uint64_t{0});
        return true;
      }
      if (!ParseScenarioNumber(v, &n)) {
        *error = what + " is a number (TRUE/FALSE, or an address in a loaded object such as copy1+0x1a30), got \"" +
                 v + "\"";
        return false;
      }
      f->value = sim::ExpectValue(n);
      return true;
    }
    case ValueForm::Status:
      if (!ParseScenarioStatus(v, &n)) {
        *error = what + " is a status (a name such as EFI_NOT_FOUND, or a number), got \"" + v + "\"";
        return false;
      }
      f->value = sim::ExpectValue(n);
      return true;
    case ValueForm::Guid:
      // NULL is no GUID, so it is compared as the word itself and must be caught before the GUID
      // lookup.
      if (v == "NULL") {
        f->value = sim::ExpectValue(v);
        return true;
      }
      if (!sim::GuidByName(v, &g)) {
        *error = what + " is a GUID: registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or a known name "
                 "(smmreset-sim --list guids), got \"" + v + "\"";
        return false;
      }
      // Turning the GUID back into its name makes registry form and known name the same
      // expectation, since the comparison is made on text.
      f->value = sim::ExpectValue(sim::GuidName(g));  // as the trace writes it
      return true;
    case ValueForm::OneOf:
      if (std::find(field.words.begin(), field.words.end(), v) == field.words.end()) {
        *error = what + " is one of " + List(field.words) + ", got \"" + v + "\"";
        return false;
      }
      f->value = sim::ExpectValue(v);
      return true;
    case ValueForm::Service:
      // Either test is enough: the name has a non-empty service kind, or it is in the list of
      // injectable services. The suggestion for a misspelt name is drawn from the injectable ones
      // alone.
      if (!*sim::ServiceKind(v) && !std::count(sim::InjectableServices().begin(), sim::InjectableServices().end(), v)) {
        const std::string nearest = Nearest(v, sim::InjectableServices());
        *error = "no firmware service \"" + v + "\"" + (nearest.empty() ? "" : ": the nearest is " + nearest) +
                 " (smmreset-sim --list services)";
        return false;
      }
      f->value = sim::ExpectValue(v);
      return true;
    case ValueForm::Text:
      f->value = sim::ExpectValue(v);
      return true;
  }
  return false;
}

// Reads the op into s.str and its KEY=VALUE words into s.fields, for both "expect event" and
// "expect no-event". Names are checked against the schema while parsing because a misspelt op or
// field would match nothing, and a no-event step would then hold whatever the run did.
void ParseEventFields(Words& w, Step& s) {
  s.str = w.Word("the event's op");
  if (!w.Ok()) return;
  const OpSchema* op = FindOpSchema(s.str);
  if (!op) {
    std::vector<std::string> ops;
    for (const OpSchema& o : TraceSchema()) ops.push_back(o.op);
    const std::string nearest = Nearest(s.str, ops);
    w.Fail("no event has op \"" + s.str + "\" (" + (nearest.empty() ? "" : "the nearest is " + nearest + "; ") +
           "smmreset-sim --list ops lists the ops and their fields)");
    return;
  }
  while (w.Ok() && w.More()) {
    // Peek keeps the whole token, with its quoted flag, for ParseFieldValue; the Word call after
    // it only moves on to the next one.
    Token t = w.Peek();
    w.Word("");
    // The split is at the first '=', so a value may contain more of them: a=b=c is key a with
    // value b=c. An empty key is refused, an empty value is left to the field's form.
    size_t eq = t.text.find('=');
    if (eq == std::string::npos || eq == 0) {
      w.Fail("an event field is written KEY=VALUE, got \"" + t.text + "\"");
      return;
    }
    EventValue f;
    f.key = t.text.substr(0, eq);
    const FieldSchema* field = FindFieldSchema(*op, f.key);
    if (!field) {
      // "fault" is added by hand because the op's own field list does not supply it here; Apply
      // also treats that key apart from the others.
      std::vector<std::string> keys = {"fault"};
      for (const FieldSchema& k : op->fields) keys.push_back(k.key);
      const std::string nearest = Nearest(f.key, keys);
      w.Fail("an event of op " + op->op + " has no field \"" + f.key + "\" (" +
             (nearest.empty() ? "" : "the nearest is " + nearest + "; ") +
             (keys.size() <= 12 ? "its fields: " + List(keys) : "smmreset-sim --list ops lists its fields") + ")");
      return;
    }
    std::string error;
    if (!ParseFieldValue(*field, op->op, t, t.text.substr(eq + 1), &f, &error)) {
      w.Fail(error);
      return;
    }
    s.fields.push_back(f);
  }
  // A call of a named service, a handler of a named kind, carries only its own fields.
  const char* selector = FieldSelector(op->op);
  // Points into s.fields, which must not grow from here on. If the selector is given twice, the
  // last one with a text value counts.
  const EventValue* selected = nullptr;
  for (const EventValue& f : s.fields)
    if (selector && f.key == selector && f.value.kind == sim::ExpectValue::Kind::Str) selected = &f;
  // Without a selector that has a text value there is nothing to narrow by, and the op's full set
  // of fields stands.
  if (!w.Ok() || !selected) return;
  const std::string& value = selected->value.str;
  // This runs after all words are read, so the selector may stand before or after the fields that
  // depend on it.
  for (const EventValue& f : s.fields) {
    if (SelectedHasField(op->op, value, f.key)) continue;
    const std::vector<std::string>& own = SelectedFields(op->op, value);
    w.Fail("a " + op->op + " of " + value + " has no field \"" + f.key + "\" (" +
           (own.empty() ? "it has only the fields every " + op->op + " has" : "its own fields: " + List(own)) + ")");
    return;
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
      // A field the event lacks scores nothing, the same as one with another value.
      score += f && value.Matches(*f);
    }
    close.emplace_back(-score, i);
  }
  // Scores are stored negated, so ascending order puts the best first, and the stable sort keeps
  // trace order among equals: scores 1, 3, 3 for events 5, 6, 7 come out as 6, 7, 5.
  std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string d;
  for (size_t k = 0; k < close.size() && k < 3; k++) d += "\n  closest: " + EventText(events[close[k].second]);
  if (close.empty()) d += "\n  no event of op \"" + s.str + "\" there";
  return d;
}

// Returns whether the step belongs to this family, not whether it held; a failed expectation is
// reported through run.Fail and still gives true.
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
    // An unresolved place ends the step before anything is matched, with the cursor where it was.
    if (!run.Resolve(s, f.place, f.offset, &a)) return true;
    want.F(f.key, sim::ExpectValue(a));
  }
  // The trace's size serves as "not found", as no event has that index.
  size_t found = events.size();
  // The first match from the cursor wins, and events that do not match are passed over, so a
  // script need only name the events it cares about.
  for (size_t i = run.cursor; i < events.size(); i++) {
    if (want.Matches(events[i])) {
      found = i;
      break;
    }
  }
  // A no-event step never moves the cursor, so the next "expect event" searches from the same
  // point.
  if (s.kind == StepKind::ExpectNoEvent) {
    if (found != events.size())
      run.Fail(s, "unexpected event #" + std::to_string(found) + ": " + EventText(events[found]));
    return true;
  }
  if (found != events.size()) {
    // Stepping past the match keeps one event from satisfying two steps. A match at #7 sets the
    // cursor to 8, and a later failure then reports "after event #7", which is cursor - 1.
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
