// Decoding follows the scenario parser: a line the parser refuses in its
// place is dropped and the rest parsed again, so every decoded script runs.
#include "fuzz/image/input_script.h"

#include <cstdlib>
#include <set>
#include <sstream>

#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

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

bool IsBootStep(scenario::StepKind k) {
  using K = scenario::StepKind;
  return k == K::Phase || k == K::Reset || k == K::Smi || k == K::LockBoxSave || k == K::LockBoxSetAttributes ||
         k == K::LockBoxRestore;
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
  DecodedScript out;
  bool loaded = false;
  size_t first_boot_step = lines.size();
  for (const scenario::Step& s : script.steps) {
    if (s.kind == scenario::StepKind::Load) {
      loaded = true;
      for (const std::string& w : s.words) out.loads_outside_smm = out.loads_outside_smm || w == "outside-smm";
    }
    if (IsBootStep(s.kind) && !loaded && first_boot_step == lines.size()) first_boot_step = static_cast<size_t>(s.line - 1);
  }
  if (!loaded) {
    // Set-up steps stay before the load; everything the boot does comes after it.
    lines.insert(lines.begin() + static_cast<long>(first_boot_step), "load");
    if (!scenario::Parse(Join(lines), "<input>", &script, &error)) lines = {"load"};
  }
  out.steps = Join(lines);
  return out;
}

std::string ReplayText(const DecodedScript& script, const std::vector<std::string>& comments) {
  std::string text;
  for (const std::string& c : comments) text += "# " + c + '\n';
  text += "engine image\npool guarded\n" + script.steps;
  return text + KnownHoles();
}

}  // namespace fuzz_image
