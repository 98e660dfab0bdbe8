// The scenario language's parser: each line is split into words and handed
// to its step's parser (scenario_steps.h lists where steps live); the order
// of steps and the size of the HOB list are checked here, before anything
// runs.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/firmware/firmware.h"
#include "tools/platform/input_file.h"
#include "tools/platform/status_names.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

// The names after "expect", in the order the families list them.
std::string ExpectationNames() {
  std::string list;
  for (const StepFamily* f : Families())
    for (const StepSyntax& s : f->steps)
      if (std::strncmp(s.name, "expect ", 7) == 0) list += (list.empty() ? "" : ", ") + std::string(s.name + 7);
  return list;
}

// Parses one step; false with *error on bad input.
bool ParseStep(const std::vector<Token>& t, Step& s, Placement* placement, std::string* error) {
  std::string name = t[0].text;
  size_t first = 1;
  if (name == "expect") {
    if (t.size() < 2) {
      *error = "missing what to expect (" + ExpectationNames() + ")";
      return false;
    }
    name += " " + t[1].text;
    first = 2;
  }
  const StepSyntax* syntax = FindStep(name);
  if (!syntax) {
    std::vector<std::string> names;
    for (const StepFamily* f : Families())
      for (const StepSyntax& k : f->steps) names.push_back(k.name);
    const std::string nearest = Nearest(name, names);
    const std::string hint = nearest.empty() ? "" : "the nearest is \"" + nearest + "\"; ";
    *error = first == 2 ? "unknown expectation \"" + t[1].text + "\" (" + hint + "smmreset-sim --list steps lists them)"
                        : "unknown step \"" + name + "\" (" + hint + "smmreset-sim --list steps lists them)";
    return false;
  }
  Words w(t, first);
  syntax->parse(w, s);
  w.End();
  if (!w.Ok()) {
    *error = w.Error();
    return false;
  }
  *placement = syntax->placement;
  return true;
}

// The step as written, without its comment and surrounding blanks.
std::string StepText(const std::string& line) {
  size_t hash = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
    if (line[i] == '#' && !quoted) {
      hash = i;
      break;
    }
  }
  std::string text = line.substr(0, hash);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  size_t lead = text.find_first_not_of(" \t");
  return lead == std::string::npos ? "" : text.substr(lead);
}

}  // namespace

bool IsAddressValue(const std::string& pcd_name) {
  const sim::PcdName* p = sim::FindPcdByName(pcd_name);
  return p && !p->boolean;
}

namespace {

enum class NumberText { Ok, Malformed, TooLarge };

NumberText ReadNumber(const std::string& text, uint64_t* value) {
  if (strcasecmp(text.c_str(), "true") == 0) return *value = 1, NumberText::Ok;
  if (strcasecmp(text.c_str(), "false") == 0) return *value = 0, NumberText::Ok;
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return NumberText::Malformed;
  int base = 10;
  const char* digits = text.c_str();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return NumberText::Malformed;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  if (end == digits || *end != '\0') return NumberText::Malformed;
  if (errno == ERANGE) return NumberText::TooLarge;
  if (errno != 0) return NumberText::Malformed;
  *value = v;
  return NumberText::Ok;
}

}  // namespace

bool ParseScenarioNumber(const std::string& text, uint64_t* value) {
  return ReadNumber(text, value) == NumberText::Ok;
}

bool ParseScenarioStatus(const std::string& text, EFI_STATUS* status) {
  if (sim::FindStatusByName(text, status)) return true;
  uint64_t v = 0;
  if (!ParseScenarioNumber(text, &v)) return false;
  *status = v;
  return true;
}

bool ParseBoundedNumber(const std::string& text, uint64_t max, const std::string& what, uint64_t* value,
                        std::string* error) {
  uint64_t v = 0;
  NumberText r = ReadNumber(text, &v);
  if (r == NumberText::Malformed) {
    *error = "malformed number \"" + Shown(text) + "\" for " + what;
    return false;
  }
  if (r == NumberText::TooLarge || v > max) {
    *error = what + " " + Shown(text) + " is too large (at most " + InBaseOf(text, max) + ")";
    return false;
  }
  *value = v;
  return true;
}

bool ParseSeconds(const std::string& text, unsigned* ms) {
  // Digits with at most one point: no sign, exponent, hex or "inf".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".")
    return false;
  char* end = nullptr;
  errno = 0;
  double s = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(s >= 0) || s > 86400) return false;
  *ms = static_cast<unsigned>(std::lround(s * 1000));
  if (s > 0 && *ms == 0) *ms = 1;
  return true;
}

bool Parse(const std::string& text, const std::string& file, Script* out, std::string* error) {
  out->file = file;
  out->steps.clear();
  // A byte-order mark some editors write at the start of a UTF-8 file.
  std::istringstream in(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  std::string line;
  int number = 0;
  bool loaded = false;
  bool volume = false;
  uint64_t hob_bytes = 0;
  auto fail = [&](const std::string& m) {
    *error = file + ":" + std::to_string(number) + ": " + CutQuoted(m);
    return false;
  };
  while (std::getline(in, line)) {
    number++;
    if (line.find('\0') != std::string::npos) return fail("the line holds a NUL byte (not a scenario file?)");
    std::vector<Token> tokens;
    std::string e;
    if (!Tokenize(line, &tokens, &e)) return fail(e);
    if (tokens.empty()) continue;
    Step s;
    s.line = number;
    s.text = StepText(line);
    Placement placement = Placement::Anywhere;
    if (!ParseStep(tokens, s, &placement, &e)) return fail(e);
    if (placement == Placement::BeforeLoad && loaded)
      return fail("\"" + tokens[0].text + "\" sets up the platform and must come before the first load");
    if (placement == Placement::AfterLoad && !loaded)
      return fail("\"" + tokens[0].text + "\" needs a loaded driver: put a load step before it");
    if (s.kind == StepKind::Dispatch && !volume)
      return fail("\"dispatch\" needs a volume: put a volume step before it");
    if (s.kind == StepKind::Volume) volume = true;
    if (s.kind == StepKind::Load || s.kind == StepKind::Dispatch) loaded = true;
    // The HOB list is copied into firmware memory: keep it well inside it.
    if (s.kind == StepKind::HobHeap) hob_bytes += 0x28 + s.n[1];
    if (s.kind == StepKind::HobGuid || s.kind == StepKind::HobRaw) hob_bytes += 0x20 + s.bytes.size();
    if (s.kind == StepKind::DebuggerHeader) hob_bytes += 0x28 + 0x201 + s.n[2];
    if (hob_bytes > MaxHobListBytes)
      return fail("the HOBs come to more than the " + std::to_string(MaxHobListBytes >> 20) + " MiB a HOB list may hold");
    out->steps.push_back(std::move(s));
  }
  return true;
}

bool ParseFile(const std::string& path, Script* out, std::string* error) {
  std::string text;
  if (!sim::ReadInputFile(path, "scenario file", &text, error)) return false;
  return Parse(text, path, out, error);
}

}  // namespace scenario
