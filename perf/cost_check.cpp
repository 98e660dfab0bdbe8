#include "perf/cost_check.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace perf {
namespace {

// The value after "key=", with a "(id) " prefix removed if present (a name
// such as "(anonymous namespace)::F" keeps its parenthesis).
std::string NameOf(const std::string& value) {
  if (!value.empty() && value[0] == '(') {
    size_t close = value.find(')');
    // "(12) main" has close == 3 and only digits before it, so "main" is returned. "()" fails
    // close > 1 and stays whole.
    if (close != std::string::npos && close > 1 &&
        value.find_first_not_of("0123456789", 1) == close) {
      size_t start = close + 1;
      while (start < value.size() && value[start] == ' ') start++;
      return value.substr(start);
    }
  }
  return value;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool IsDriverObject(const std::string& object) {
  // Without a slash, npos + 1 wraps to 0 and the whole string is the base name.
  const std::string base = object.substr(object.find_last_of('/') + 1);
  return StartsWith(base, "smmreset-copy-") || base == "smmreset_hosted.so";
}

bool IsHostedBackend(const std::string& file, const std::string& function) {
  if (file.find("/sim/hosted/") != std::string::npos || StartsWith(file, "sim/hosted/")) return true;
  static const char* const kNames[] = {
      "IoRead8",   "IoRead16",   "IoRead32",   "IoWrite8",    "IoWrite16",   "IoWrite32",
      "MmioRead8", "MmioRead16", "MmioRead32", "MmioWrite8",  "MmioWrite16", "MmioWrite32",
      "ReadMsr64", "WriteMsr64", "OrMsr64",    "ReadCr4",     "WriteCr4",    "ReadDr2",
      "ReadDr3",   "ReadDr7",    "WriteDr2",   "WriteDr7",    "Cpuid",       "ReadTsc",
      "CpuPause",  "SimulatorCheck", "DebuggerTrap", "SmmResetHostedBind", "SmmResetHostedSettings"};
  // The parameter list is cut off, so "IoRead8(unsigned short)" matches "IoRead8".
  const std::string bare = function.substr(0, function.find('('));
  for (const char* n : kNames) {
    if (bare == n) return true;
  }
  return false;
}

bool ReadCallgrindDump(std::istream& in, StepCost* cost, std::string* error) {
  static const char kTrigger[] = "desc: Trigger: Client Request: ";
  std::string line, object, file, function;
  bool call_cost_next = false;
  int ir_column = -1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (StartsWith(line, "desc: ")) {
      if (StartsWith(line, kTrigger)) cost->step = line.substr(sizeof(kTrigger) - 1);
      continue;
    }
    if (StartsWith(line, "events: ")) {
      std::istringstream events(line.substr(8));
      std::string e;
      for (int index = 0; events >> e; index++) {
        if (e == "Ir") ir_column = index;
      }
      continue;
    }
    // These names hold until the next line of their kind. Callee lines (cob=, cfi=, cfn=) start
    // with another letter, so they leave the caller's context alone.
    if (StartsWith(line, "ob=")) {
      object = NameOf(line.substr(3));
      continue;
    }
    if (StartsWith(line, "fl=") || StartsWith(line, "fi=") || StartsWith(line, "fe=")) {
      file = NameOf(line.substr(3));
      continue;
    }
    if (StartsWith(line, "fn=")) {
      function = NameOf(line.substr(3));
      continue;
    }
    if (StartsWith(line, "calls=")) {
      call_cost_next = true;
      continue;
    }
    // Cost lines start with a position: a number, or +N, -N, * when positions are compressed.
    const char c = line[0];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '*')) continue;
    // Must come before the filter below: a call made outside the driver would otherwise leave the
    // flag set, and the next self cost that counts would be dropped.
    if (call_cost_next) {
      call_cost_next = false;  // a call's inclusive cost, counted in the callee already
      continue;
    }
    if (ir_column < 0 || !IsDriverObject(object) || IsHostedBackend(file, function)) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // With "events: Ir Dr" the Ir index is 0, so "+3 7 2" is read at column 1 and adds 7.
    const size_t column = 1 + static_cast<size_t>(ir_column);  // one position column, then the events
    if (column >= f.size()) continue;
    const uint64_t n = std::strtoull(f[column].c_str(), nullptr, 10);
    cost->instructions += n;
    cost->by_function[function] += n;
  }
  if (ir_column < 0) {
    *error = "no Ir events in the dump";
    return false;
  }
  return true;
}

bool ParseBaseline(std::istream& in, std::map<std::string, uint64_t>* out, std::string* error) {
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  size_t i = 0;
  while ((i = s.find('"', i)) != std::string::npos) {
    const size_t end = s.find('"', i + 1);
    if (end == std::string::npos) break;
    const std::string key = s.substr(i + 1, end - i - 1);
    const size_t colon = s.find(':', end);
    if (colon == std::string::npos) break;
    const size_t digits = s.find_first_not_of(" \t\r\n", colon + 1);
    // strtoull would accept "-5" and wrap it to a huge value, so the first character must be a
    // digit. Pairs stored before a bad value stay in the map.
    if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(s[digits]))) {
      *error = "the value of \"" + key + "\" is not an unsigned number";
      return false;
    }
    (*out)[key] = std::strtoull(s.c_str() + digits, nullptr, 10);
    // The search resumes past the value; after the closing brace no quote is left and the loop
    // ends. A repeated name keeps its last value.
    i = s.find_first_of(",}", digits);
    if (i == std::string::npos) break;
  }
  if (out->empty()) {
    *error = "no figures";
    return false;
  }
  return true;
}

void WriteBaseline(std::ostream& out, const std::vector<Figure>& figures) {
  std::vector<const Figure*> kept;
  for (const Figure& f : figures)
    if (f.in_baseline) kept.push_back(&f);
  out << "{\n";
  for (size_t i = 0; i < kept.size(); i++) {
    out << "  \"" << kept[i]->name << "\": " << kept[i]->value << (i + 1 < kept.size() ? "," : "") << "\n";
  }
  out << "}\n";
}

std::vector<Verdict> CheckAgainstBaseline(const std::vector<Figure>& figures,
                                          const std::map<std::string, uint64_t>& baseline) {
  std::vector<Verdict> verdicts;
  for (const Figure& f : figures) {
    Verdict v;
    v.name = f.name;
    auto it = baseline.find(f.name);
    if (!f.in_baseline) {
      // Not checked: it has no baseline.
    } else if (it == baseline.end()) {
      v.fails = true;
    } else {
      v.baseline = it->second;
      // More than 10 % above: value > 1.1 × baseline, in integers.
      v.fails = f.value * 10 > it->second * 11;
    }
    verdicts.push_back(v);
  }
  return verdicts;
}

}  // namespace perf
