// Expectations on the shared list of lock boxes: a box and its properties, a
// box that does not exist, the number of boxes.
#include "sim/firmware/guid_names.h"
#include "sim/trace/hex.h"
#include "tools/platform/memory_walkers.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

// Stores each property as two entries in s.words (key, place) and one in s.n (offset or plain
// number). "length 16 buffer comm-buffer" becomes words length, "", buffer, comm-buffer and n 16,
// 0. Apply relies on this two-to-one layout.
void ParseLockBox(Words& w, Step& s) {
  s.kind = StepKind::ExpectLockBox;
  s.guid = w.Guid("the box's GUID");
  while (w.Ok() && w.More()) {
    std::string key = w.Word("");
    if (key != "length" && key != "attributes" && key != "buffer") {
      w.Fail("unknown lock-box property \"" + key + "\" (length, attributes, buffer)");
      return;
    }
    std::string v = w.Word("the property's value");
    std::string place, err;
    uint64_t offset = 0;
    // Attribute names are turned into their number here, and place stays empty, so Apply can treat
    // the value like any other plain number.
    if (key == "attributes") {
      if (w.Ok() && !ParseLockBoxAttributes(v, &offset))
        w.Fail("malformed attributes \"" + v + "\" (RESTORE_IN_PLACE, RESTORE_IN_S3_ONLY, none or a number)");
    } else if (w.Ok() && !ParseWhere(v, &place, &offset, &err)) {
      w.Fail(err);
    }
    // All three pushes happen even after a failure, which keeps the two lists in step; the loop
    // condition then ends the parse.
    s.words.push_back(key);
    s.words.push_back(place);
    s.n.push_back(offset);
  }
}

void ParseNoLockBox(Words& w, Step& s) {
  s.kind = StepKind::ExpectNoLockBox;
  s.guid = w.Guid("the box's GUID");
}

void ParseLockBoxCount(Words& w, Step& s) {
  s.kind = StepKind::ExpectLockBoxCount;
  s.n.push_back(w.Number("the number of boxes"));
}

constexpr StepSyntax kSteps[] = {
    {"expect lockbox", Placement::Anywhere, ParseLockBox},
    {"expect no-lockbox", Placement::Anywhere, ParseNoLockBox},
    {"expect lockboxes", Placement::Anywhere, ParseLockBoxCount},
};

bool Apply(RunContext& run, const Step& s) {
  if (s.kind != StepKind::ExpectLockBox && s.kind != StepKind::ExpectNoLockBox &&
      s.kind != StepKind::ExpectLockBoxCount)
    return false;
  // The list is walked anew at each step, so the boxes are those that exist at this point of the
  // script.
  std::vector<sim::LockBoxView> boxes = sim::WalkLockBoxes(run.P());
  if (s.kind == StepKind::ExpectLockBoxCount) {
    if (boxes.size() != s.n[0])
      run.Fail(s, std::to_string(boxes.size()) + " boxes in the shared list, expected " + std::to_string(s.n[0]));
    return true;
  }
  const sim::LockBoxView* box = sim::FindLockBox(boxes, s.guid);
  if (s.kind == StepKind::ExpectNoLockBox) {
    if (box) run.Fail(s, "the box " + sim::GuidName(s.guid) + " exists");
    return true;
  }
  if (!box) {
    run.Fail(s, "no box " + sim::GuidName(s.guid) + " (" + std::to_string(boxes.size()) + " boxes)");
    return true;
  }
  // i moves over key and place pairs, so i / 2 is the matching entry of s.n. With no properties
  // given the loop does nothing, and the box's existence is all that is checked.
  for (size_t i = 0; i + 1 < s.words.size(); i += 2) {
    const std::string& key = s.words[i];
    uint64_t want = 0;
    if (!run.Resolve(s, s.words[i + 1], s.n[i / 2], &want)) return true;
    // The parser lets only three keys through, so the last branch can only be buffer.
    uint64_t got = key == "length" ? box->length : key == "attributes" ? box->attributes : box->buffer;
    // The first property that differs ends the step; later ones are not compared.
    if (got != want) {
      run.Fail(s, "the box's " + key + " is " + sim::HexNumber(got, 0, sim::HexLetters::Upper) + ", expected " + sim::HexNumber(want, 0, sim::HexLetters::Upper));
      return true;
    }
  }
  return true;
}

}  // namespace

const StepFamily ExpectLockBoxSteps = {kSteps, Apply};

}  // namespace scenario
