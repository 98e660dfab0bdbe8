// Expectations on the state a run reached: the last status, the outcome,
// simulated memory, a field of a shared record, the POST display, a debug
// back-end's text and the SMM messages sent.
#include "sim/trace/hex.h"
#include "tools/platform/debug_text.h"
#include "tools/platform/platform_memory.h"
#include "tools/platform/status_names.h"
#include "tools/scenario/record_fields.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

// Tells whether name is an outcome and appends every outcome's name to *all for the error message.
// The loop therefore runs on after a match. It covers the values 0 to LastOutcome, so an outcome
// numbered above that would be refused in scripts.
bool KnownOutcome(const std::string& name, std::string* all) {
  bool known = false;
  for (int i = 0; i <= static_cast<int>(sim::LastOutcome); i++) {
    const char* n = sim::OutcomeName(static_cast<sim::Outcome>(i));
    known = known || name == n;
    *all += (all->empty() ? "" : ", ") + std::string(n);
  }
  return known;
}

void ParseStatus(Words& w, Step& s) {
  s.kind = StepKind::ExpectStatus;
  std::string v = w.Word("a status");
  EFI_STATUS st = 0;
  if (w.Ok() && !ParseScenarioStatus(v, &st))
    w.Fail("unknown status \"" + v + "\" (a name such as EFI_NOT_FOUND, or a number)");
  // Pushed even when parsing failed, so the entry is there in either case; the failure itself is
  // kept in w.
  s.n.push_back(st);
  s.words.push_back(v);
}

void ParseOutcome(Words& w, Step& s) {
  s.kind = StepKind::ExpectOutcome;
  std::string v = w.Word("an outcome");
  std::string all;
  if (w.Ok() && !KnownOutcome(v, &all)) w.Fail("unknown outcome \"" + v + "\" (" + all + ")");
  s.words.push_back(v);
}

void ParseMemory(Words& w, Step& s) {
  s.kind = StepKind::ExpectMemory;
  std::string where = w.Word("an address or place");
  std::string place, err;
  uint64_t offset = 0;
  // A plain address leaves place empty and goes into offset, so both ways of writing it reach
  // CheckMemory in the same form.
  if (w.Ok() && !ParseWhere(where, &place, &offset, &err)) w.Fail(err);
  s.words.push_back(place);
  s.n.push_back(offset);
  s.bytes = w.Bytes("a byte", 4096);
  // With no bytes CheckMemory would have nothing to compare and the step would hold for any
  // content. Testing w.Ok() first keeps this message for the case where nothing failed earlier.
  if (w.Ok() && s.bytes.empty()) w.Fail("missing the expected bytes");
}

void ParseField(Words& w, Step& s) {
  s.kind = StepKind::ExpectField;
  std::string name = w.Word("a record field (such as s3-save.table-closed)");
  // Unknown names are stopped here, which is why CheckField can use the result of the same lookup
  // without a null test.
  if (w.Ok() && !FindRecordField(name)) {
    std::string list;
    for (const RecordField& f : RecordFields()) list += std::string(" ") + f.name;
    w.Fail("unknown record field \"" + name + "\" (one of:" + list + ")");
  }
  s.words.push_back(name);
  s.n.push_back(w.Number("the field's value"));
}

void ParsePost(Words& w, Step& s) {
  s.kind = StepKind::ExpectPost;
  s.n.push_back(w.Number("the POST display value", 0xFFFFFFFF));
}

void ParseDebug(Words& w, Step& s) {
  s.kind = StepKind::ExpectDebug;
  std::string backend = w.Word("a back-end (post-stream, serial or debugger)");
  if (w.Ok() && backend != "post-stream" && backend != "serial" && backend != "debugger")
    w.Fail("unknown back-end \"" + backend + "\" (post-stream, serial or debugger)");
  s.words.push_back(backend);
  // Quotes are required because the empty text "" has a meaning of its own: the back-end got
  // nothing. More is asked before Peek, so a line that ends after the back-end's name gets this
  // message as well.
  if (w.Ok() && (!w.More() || !w.Peek().quoted)) {
    w.Fail("the expected text is written in quotes");
    return;
  }
  s.str = w.Word("the expected text");
}

void ParseMessages(Words& w, Step& s) {
  s.kind = StepKind::ExpectMessages;
  s.n.push_back(w.Number("the number of SMM messages sent"));
}

constexpr StepSyntax kSteps[] = {
    {"expect status", Placement::Anywhere, ParseStatus}, {"expect outcome", Placement::Anywhere, ParseOutcome},
    {"expect memory", Placement::Anywhere, ParseMemory}, {"expect field", Placement::Anywhere, ParseField},
    {"expect post", Placement::Anywhere, ParsePost},     {"expect debug", Placement::Anywhere, ParseDebug},
    {"expect messages", Placement::Anywhere, ParseMessages},
};

void CheckMemory(RunContext& run, const Step& s) {
  uint64_t a = 0;
  if (!run.Resolve(s, s.words[0], s.n[0], &a)) return;
  std::vector<uint8_t> got;
  // An unreadable range is a failure with its own message, so it is not mistaken for memory
  // holding other bytes.
  if (!sim::ReadSimMemory(run.P(), a, s.bytes.size(), &got))
    return run.Fail(s, sim::HexNumber(a, 0, sim::HexLetters::Upper) + " .. +" + std::to_string(s.bytes.size()) + " is not memory the simulator owns");
  // Stops at the first byte that differs but prints both ranges in full. With 01 02 03 expected
  // and 01 FF 03 found, it reports byte 1 at a + 1.
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] == s.bytes[i]) continue;
    std::string g, w;
    for (size_t j = 0; j < got.size(); j++) {
      g += (j ? " " : "") + sim::HexNumber(got[j], 0, sim::HexLetters::Upper);
      w += (j ? " " : "") + sim::HexNumber(s.bytes[j], 0, sim::HexLetters::Upper);
    }
    return run.Fail(s, "byte " + std::to_string(i) + " at " + sim::HexNumber(a + i, 0, sim::HexLetters::Upper) + " differs\n  got:      " + g +
                           "\n  expected: " + w);
  }
}

void CheckField(RunContext& run, const Step& s) {
  const RecordField* f = FindRecordField(s.words[0]);
  uint64_t a = 0;
  // The field table gives a record's place name and an offset in it; the address is worked out now
  // because it depends on the run.
  if (!run.Resolve(s, f->record, f->offset, &a)) return;
  std::vector<uint8_t> got;
  if (!sim::ReadSimMemory(run.P(), a, f->width, &got))
    return run.Fail(s, std::string("the record ") + f->record + " is not memory the simulator owns");
  uint64_t v = 0;
  // Puts the little-endian bytes together from the last to the first: 34 12 gives 0x12, then
  // 0x1234. The test i-- > 0 compares before it decrements, so the unsigned index reaches 0 and
  // the loop still ends.
  for (size_t i = got.size(); i-- > 0;) v = (v << 8) | got[i];
  // The comparison uses the full 64 bits, so an expected value too large for the field's width
  // fails and is not cut down to fit.
  if (v != s.n[0]) run.Fail(s, s.words[0] + " is " + sim::HexNumber(v, 0, sim::HexLetters::Upper) + ", expected " + sim::HexNumber(s.n[0], 0, sim::HexLetters::Upper));
}

void CheckDebug(RunContext& run, const Step& s) {
  std::string got = sim::DebugText(run.P().machine, s.words[0]);
  // Empty text needs its own case because find("") succeeds on any string. Otherwise the text may
  // stand anywhere in the output so far.
  bool ok = s.str.empty() ? got.empty() : got.find(s.str) != std::string::npos;
  if (ok) return;
  std::string shown;
  // Escapes control and non-ASCII bytes so the message stays on one line. Where char is signed,
  // bytes from 0x80 up are negative and caught by the test against 0x20, elsewhere by the one
  // against 0x7E. The cast to uint8_t keeps such a byte from being sign-extended, and substr(2)
  // drops the 0x prefix.
  for (char c : got) {
    if (c == '\n') shown += "\\n";
    else if (c == '\r') shown += "\\r";
    else if (c < 0x20 || c > 0x7E) shown += "\\x" + sim::HexNumber(static_cast<uint8_t>(c), 0, sim::HexLetters::Upper).substr(2);
    else shown += c;
  }
  run.Fail(s, "the " + s.words[0] + " back-end got \"" + shown + "\"");
}

// Gives true for a step of this family even when its expectation failed, since run.Fail carries
// the result; false leaves the step to another family.
bool Apply(RunContext& run, const Step& s) {
  sim::Platform& p = run.P();
  switch (s.kind) {
    case StepKind::ExpectStatus:
      // run.status means nothing until some step has given a status, so that is checked before the
      // value.
      if (!run.have_status) run.Fail(s, "no step so far gave a status");
      else if (run.status != s.n[0])
        run.Fail(s, "status " + sim::StatusName(run.status) + ", expected " + sim::StatusName(s.n[0]));
      return true;
    case StepKind::ExpectOutcome: {
      std::string got = sim::OutcomeName(p.Result());
      if (got != s.words[0]) {
        // The platform's reason for stopping, if it has one, is added to help explain an outcome
        // that was not expected.
        std::string why = p.StopReason().empty() ? "" : " (" + p.StopReason() + ")";
        run.Fail(s, "outcome " + got + why + ", expected " + s.words[0]);
      } else {
        // Records the outcome a step has confirmed; a mismatch leaves the earlier value in place.
        run.outcome_held = p.Result();
      }
      return true;
    }
    case StepKind::ExpectMemory: CheckMemory(run, s); return true;
    case StepKind::ExpectField: CheckField(run, s); return true;
    case StepKind::ExpectPost:
      if (p.machine.PostDisplay() != s.n[0])
        run.Fail(s, "the POST display shows " + sim::HexNumber(p.machine.PostDisplay(), 0, sim::HexLetters::Upper) + ", expected " + sim::HexNumber(s.n[0], 0, sim::HexLetters::Upper));
      return true;
    case StepKind::ExpectDebug: CheckDebug(run, s); return true;
    case StepKind::ExpectMessages:
      // The count must be exact and covers the messages sent up to this step, not those of the
      // whole run.
      if (p.firmware.Messages().size() != s.n[0])
        run.Fail(s, std::to_string(p.firmware.Messages().size()) + " SMM messages sent, expected " +
                        std::to_string(s.n[0]));
      return true;
    default:
      return false;
  }
}

}  // namespace

const StepFamily ExpectStateSteps = {kSteps, Apply};

}  // namespace scenario
