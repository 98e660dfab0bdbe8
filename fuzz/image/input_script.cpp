// Decoding follows the scenario parser: a line the parser refuses in its
// place is dropped and the rest parsed again, so every decoded script runs.
#include "fuzz/image/input_script.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "sim/address_map/fixed_places.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/sweep/sweep.h"
#include "uefi/guids.h"

namespace fuzz_image {
namespace {

constexpr size_t kMaxLines = 64;
constexpr size_t kMaxLineBytes = 512;

// Steps that set the run's conditions or the oracle's, not the platform's.
const std::set<std::string> kNotFromInput = {
    "engine", "setting", "board", "msrs", "time-limit", "pool", "stack", "error-stop", "error-stop-cycles",
    "volume", "dispatch", "expect", "allow"};

std::string FirstWord(const std::string& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return line.substr(start, line.find_first_of(" \t", start) - start);
}

// The line as the parser may read it: printable, without its comment.
std::string Clean(std::string line) {
  if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
  return line;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  return text;
}

// Steps that need the driver loaded.
const std::set<std::string> kBootSteps = {"phase", "reset", "smi", "lockbox"};

// A range of the SMRAM map names memory that is SMRAM on this machine (the
// arena or the image copies), at its physical and at its processor address
// (the two are the same here), though the map may leave some out: a chipset
// does not report DXE memory as SMRAM.
bool InSimulatedSmram(uint64_t start, uint64_t size) {
  for (sim::FixedPlace place : {sim::FixedPlace::SmramArena, sim::FixedPlace::ImageCopies}) {
    const sim::FixedPlaceRange& r = sim::FixedPlaceOf(place);
    if (start >= r.base && size <= r.slot_size && start - r.base <= r.slot_size - size) return true;
  }
  return false;
}

// The S3-save table's two offsets (of its boundary marker and of its closing
// value) are the filling modules' to set: the ready-to-boot handler, DXE
// code, reads and writes wherever they point, with DXE's reach and no more.
constexpr uint64_t kS3SaveOffsetsStart = 0x20, kS3SaveOffsetsEnd = 0x30;

// Steps the oracle's model of the boot cannot follow: a failing call that
// answers success, or a warning from a service that never answers one, with
// nothing done; a write over the S3-save table's offsets, a map of SMRAM that is not SMRAM, another SMM module (trusted code, like the driver) saving,
// changing or restoring the driver's own boot-script boxes (their restore is
// the S3 resume's, which the platform does not run), and a value the
// outside modules publish changed under them (they own those records; the
// model describes what they published).
bool OutsideTheModel(const scenario::Step& s) {
  using K = scenario::StepKind;
  if (s.kind == K::LockBoxSave || s.kind == K::LockBoxSetAttributes || s.kind == K::LockBoxRestore) {
    for (const EFI_GUID& g : {guids::BootScriptTableBox, guids::BootScriptTableAddressBox,
                              guids::BootScriptBootTimeBox, guids::BootScriptRecordBox})
      if (std::memcmp(&g, &s.guid, sizeof g) == 0) return true;
  }
  if (s.kind == K::OutsideWrite && s.words[0] == "s3-save-table") {
    const uint64_t first = s.n[0], end = s.n[0] + s.bytes.size();
    return first < kS3SaveOffsetsEnd && end > kS3SaveOffsetsStart;
  }
  if (s.kind == K::Fail && (s.n[1] & EfiErrorBit) == 0 &&
      (s.n[1] == EFI_SUCCESS || !sweep::WarningServices().count(s.words[0])))
    return true;
  if (s.kind == K::Smram) return !InSimulatedSmram(s.n[0], s.n[2]) || !InSimulatedSmram(s.n[1], s.n[2]);
  return s.kind == K::Pcd && !s.words.empty() && scenario::IsAddressValue(s.words[0]);
}

// Where a phase comes in a boot. The first three come once each and in
// order; ready-to-boot may be signalled again (a boot option that failed);
// the boot ends by exit boot services, legacy boot or both; S3 cycles follow.
constexpr int kLockedRank = 2;  // SMM ready-to-lock
int PhaseRank(const std::string& name) {
  static const char* const order[] = {"end-of-dxe",         "dxe-smm-ready-to-lock", "smm-ready-to-lock",
                                      "ready-to-boot",      "exit-boot-services",    "legacy-boot",
                                      "virtual-address-change", "s3-entry",          "end-of-s3-resume"};
  for (int i = 0; i < static_cast<int>(sizeof order / sizeof order[0]); ++i)
    if (name == order[i]) return i;
  return -1;
}
bool PhaseMayFollow(int last, int next) {
  if (next <= kLockedRank) return next == last + 1;
  if (last < kLockedRank) return false;
  if (next == PhaseRank("ready-to-boot")) return last <= next;
  if (next == PhaseRank("s3-entry")) return last != next;  // a new cycle after each resume
  return next > last;
}

// The 1-based line a parse error names ("FILE:LINE: ..."), 0 when none.
size_t ErrorLine(const std::string& error) {
  const size_t colon = error.find(':');
  if (colon == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(error.c_str() + colon + 1, nullptr, 10));
}

// The allow steps the built-in boot carries: the holes the design is known to have.
const std::string& KnownHoles() {
  static const std::string holes = [] {
    std::string text, error, out;
    scenario::BuiltinScenarioText({"boot"}, &text, &error);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (FirstWord(line) == "allow") out += line + '\n';
    return out;
  }();
  return holes;
}

}  // namespace

DecodedScript Decode(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i <= size && lines.size() < kMaxLines; ++i) {
    if (i < size && data[i] != '\n') {
      if (line.size() < kMaxLineBytes) line += static_cast<char>(data[i]);
      continue;
    }
    line = Clean(line);
    const std::string word = FirstWord(line);
    if (!word.empty() && word[0] != '#' && !kNotFromInput.count(word)) lines.push_back(line);
    line.clear();
  }
  // Set-up steps stay before the load; everything the boot does comes after it.
  bool has_load = false;
  size_t first_boot_step = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string word = FirstWord(lines[i]);
    has_load = has_load || word == "load";
    if (kBootSteps.count(word) && first_boot_step == lines.size()) first_boot_step = i;
  }
  if (!has_load) lines.insert(lines.begin() + static_cast<long>(first_boot_step), "load");
  scenario::Script script;
  std::string error;
  while (!scenario::Parse(Join(lines), "<input>", &script, &error)) {
    const size_t bad = ErrorLine(error);
    if (lines.empty()) break;
    if (bad == 0 || bad > lines.size()) {
      lines.clear();
      continue;
    }
    lines.erase(lines.begin() + static_cast<long>(bad - 1));
  }
  // The firmware's own order: the phases as a platform signals them, and no
  // module loaded once SMRAM is locked.
  std::vector<bool> drop(lines.size(), false);
  int last = -1;
  for (const scenario::Step& st : script.steps) {
    const size_t at = static_cast<size_t>(st.line - 1);
    bool out = OutsideTheModel(st) || (st.kind == scenario::StepKind::Load && last >= kLockedRank);
    if (st.kind == scenario::StepKind::Phase) {
      const int rank = PhaseRank(st.words[0]);
      if (rank < 0 || !PhaseMayFollow(last, rank)) {
        out = true;
      } else {
        last = rank;
      }
    }
    if (at < drop.size() && out) drop[at] = true;
  }
  for (size_t i = lines.size(); i-- > 0;)
    if (drop[i]) lines.erase(lines.begin() + static_cast<long>(i));
  if (!scenario::Parse(Join(lines), "<input>", &script, &error)) lines.clear(), script.steps.clear();
  DecodedScript out;
  bool loaded = false;
  for (const scenario::Step& st : script.steps) {
    if (st.kind != scenario::StepKind::Load) continue;
    loaded = true;
    for (const std::string& w : st.words) out.loads_outside_smm = out.loads_outside_smm || w == "outside-smm";
  }
  if (!loaded) {
    lines.push_back("load");
    if (!scenario::Parse(Join(lines), "<input>", &script, &error)) lines = {"load"};
  }
  out.steps = Join(lines);
  return out;
}

std::string ReplayText(const DecodedScript& script, const std::vector<std::string>& comments) {
  std::string text;
  for (const std::string& c : comments) text += "# " + c + '\n';
  // One cycle of an error stop's display runs all its code; every further
  // cycle is hundreds more trapped clock reads.
  text += "engine image\npool guarded\nerror-stop-cycles 1\n" + script.steps;
  return text + KnownHoles();
}

}  // namespace fuzz_image
