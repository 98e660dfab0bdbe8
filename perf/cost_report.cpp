// smmreset-cost: the deterministic cost report.
//
//   smmreset-cost probe
//       Runs the shipped hosted driver on the simulated platform, one step at
//       a time, and brackets each step with callgrind client requests: stats
//       zeroed, collection on, the step, collection off, a dump named after
//       the step. Run it under
//         valgrind --tool=callgrind --collect-atstart=no --compress-strings=no ...
//       (perf/cost.sh does). Outside valgrind the requests do nothing.
//
//   smmreset-cost report --image FILE [--baseline FILE] [--write-baseline FILE]
//                        [--markdown FILE] DUMP...
//       Reads the dumps and counts, per step, the instructions executed in
//       the driver copy's own code: functions of the loaded driver object,
//       less the hosted backend of the primitives (which stands in for single
//       port, MSR and register instructions). The simulated firmware's and
//       machine's instructions are in other objects and never count. Reads
//       the image's section table. Prints every figure beside its goal, and
//       with --baseline fails (exit 1) when a figure is more than 10 % above
//       its baseline value or missing from the baseline.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"
#include "tools/lib/platform.h"
#include "uefi/base.h"

namespace {

// ---------------------------------------------------------------------------
// The probe.

// One step of the probe, measured alone. The platform is set up by the
// steps before it, which run uncounted.
template <typename F>
void Measured(const char* name, F&& step) {
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  step();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name);
}

struct PhaseStep {
  sim::Phase phase;
  const char* name;
};

// The order of a boot with one S3 cycle.
const PhaseStep kBootPhases[] = {
    {sim::Phase::EndOfDxe, "end-of-dxe"},
    {sim::Phase::DxeSmmReadyToLock, "dxe-smm-ready-to-lock"},
    {sim::Phase::SmmReadyToLock, "smm-ready-to-lock"},
    {sim::Phase::ReadyToBoot, "ready-to-boot"},
    {sim::Phase::ExitBootServices, "exit-boot-services"},
    {sim::Phase::S3Entry, "s3-entry"},
    {sim::Phase::EndOfS3Resume, "end-of-s3-resume"},
};

std::unique_ptr<sim::Platform> NewPlatform() {
  auto p = std::make_unique<sim::Platform>();
  p->runner.SetTimeLimitMs(0);  // valgrind runs far slower than the limit assumes
  return p;
}

bool Loaded(sim::Platform& p) {
  const sim::LoadedCopy& c = p.Copies().back();
  if (!c.copy || !c.returned) {
    std::fprintf(stderr, "smmreset-cost: the driver did not load: %s\n", c.error.c_str());
    return false;
  }
  return true;
}

int Probe() {
  {
    auto p = NewPlatform();
    Measured("DriverEntryPoint", [&] { p->Load(); });
    if (!Loaded(*p)) return 1;
    for (const PhaseStep& s : kBootPhases) {
      sim::Outcome o = sim::Outcome::Returned;
      Measured(s.name, [&] { o = p->Phase(s.phase); });
      if (o != sim::Outcome::Returned) {
        std::fprintf(stderr, "smmreset-cost: phase %s ended with %s\n", s.name, sim::OutcomeName(o));
        return 1;
      }
    }
    p->Finish();
  }
  {
    // Legacy boot instead of exit boot services.
    auto p = NewPlatform();
    p->Load();
    if (!Loaded(*p)) return 1;
    for (const PhaseStep& s : kBootPhases) {
      if (s.phase == sim::Phase::ReadyToBoot) break;
      p->Phase(s.phase);
    }
    p->Phase(sim::Phase::ReadyToBoot);
    Measured("legacy-boot", [&] { p->Phase(sim::Phase::LegacyBoot); });
    p->Finish();
  }
  // ResetSystem as the OS's runtime call would reach it: after a whole boot.
  // The step ends at the final port write, where the machine ends the run.
  const std::pair<uint32_t, const char*> kResets[] = {
      {EfiResetCold, "ResetSystem cold"},
      {EfiResetWarm, "ResetSystem warm"},
      {EfiResetShutdown, "ResetSystem shutdown"},
      {EfiResetPlatformSpecific, "ResetSystem platform-specific"},
  };
  for (const auto& [type, name] : kResets) {
    auto p = NewPlatform();
    p->Load();
    if (!Loaded(*p)) return 1;
    for (const PhaseStep& s : kBootPhases) {
      if (s.phase == sim::Phase::S3Entry) break;
      p->Phase(s.phase);
    }
    Measured(name, [&] { p->CallResetSystem(type); });
    p->Finish();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reading callgrind dumps (written with --compress-strings=no).

struct StepCost {
  uint64_t instructions = 0;
  std::map<std::string, uint64_t> by_function;
};

bool IsDriverObject(const std::string& object) {
  const std::string base = object.substr(object.find_last_of('/') + 1);
  return base.rfind("smmreset-copy-", 0) == 0 || base == "smmreset_hosted.so";
}

// The hosted backend of the primitives, linked into every hosted copy. By
// source file when the build has line information, else by name.
bool IsHostedBackend(const std::string& file, const std::string& function) {
  if (file.find("/sim/hosted/") != std::string::npos) return true;
  static const char* const kNames[] = {
      "IoRead8",   "IoRead16",   "IoRead32",   "IoWrite8",    "IoWrite16",  "IoWrite32",
      "MmioRead8", "MmioRead16", "MmioRead32", "MmioWrite8",  "MmioWrite16", "MmioWrite32",
      "ReadMsr64", "WriteMsr64", "OrMsr64",    "ReadCr4",     "WriteCr4",   "ReadDr2",
      "ReadDr3",   "ReadDr7",    "WriteDr2",   "WriteDr7",    "Cpuid",      "ReadTsc",
      "CpuPause",  "SimulatorCheck", "DebuggerTrap", "SmmResetHostedBind", "SmmResetHostedSettings"};
  const std::string bare = function.substr(0, function.find('('));
  for (const char* n : kNames) {
    if (bare == n) return true;
  }
  return bare.find("(anonymous namespace)::Ops") != std::string::npos;
}

// The value after "key=", with a "(id) " prefix removed if present.
std::string NameOf(const std::string& value) {
  if (!value.empty() && value[0] == '(') {
    size_t close = value.find(')');
    if (close != std::string::npos) {
      size_t start = close + 1;
      while (start < value.size() && value[start] == ' ') start++;
      return value.substr(start);
    }
  }
  return value;
}

bool ReadDump(const std::string& path, std::string* step, StepCost* cost, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line, object, file, function;
  bool skip_next_cost = false;  // the line after calls= is a call's inclusive cost
  const std::string kTrigger = "desc: Trigger: Client Request: ";
  int ir_column = -1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("desc: ", 0) == 0) {
      if (line.rfind(kTrigger, 0) == 0) *step = line.substr(kTrigger.size());
      continue;
    }
    if (line.rfind("events: ", 0) == 0) {
      std::istringstream ev(line.substr(8));
      std::string e;
      int index = 0;
      while (ev >> e) {
        if (e == "Ir") ir_column = index;
        index++;
      }
      continue;
    }
    if (line.rfind("ob=", 0) == 0) { object = NameOf(line.substr(3)); continue; }
    if (line.rfind("fl=", 0) == 0 || line.rfind("fi=", 0) == 0 || line.rfind("fe=", 0) == 0) {
      file = NameOf(line.substr(3));
      continue;
    }
    if (line.rfind("fn=", 0) == 0) { function = NameOf(line.substr(3)); continue; }
    if (line.rfind("calls=", 0) == 0) { skip_next_cost = true; continue; }
    if (line.find('=') != std::string::npos) continue;  // cob=, cfn=, cfi=, and the rest
    if (!(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-' || line[0] == '*')) {
      continue;  // headers
    }
    if (skip_next_cost) {
      skip_next_cost = false;
      continue;
    }
    if (!IsDriverObject(object) || IsHostedBackend(file, function)) continue;
    // A cost line: position(s), then the event counts.
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    // One position column (line), then the events in order.
    const size_t column = 1 + static_cast<size_t>(ir_column < 0 ? 0 : ir_column);
    if (column >= f.size()) continue;
    uint64_t n = std::strtoull(f[column].c_str(), nullptr, 10);
    cost->instructions += n;
    cost->by_function[function] += n;
  }
  if (ir_column < 0) {
    *error = path + ": no Ir events";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Figures, goals and the baseline.

struct Figure {
  std::string name;
  uint64_t value = 0;
  std::optional<uint64_t> goal;  // the figure must stay below (instructions) or at most (bytes) this
  bool goal_inclusive = false;   // "at most" rather than "under"
  std::string note;
};

bool IsSmmSidePhase(const std::string& step) {
  // DXE events: the DXE-SMM ready-to-lock notifications and the ready-to-boot group.
  return step != "dxe-smm-ready-to-lock" && step != "ready-to-boot";
}

// A flat JSON object of names and unsigned numbers, as --write-baseline writes it.
bool ReadBaseline(const std::string& path, std::map<std::string, uint64_t>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  size_t i = 0;
  while ((i = s.find('"', i)) != std::string::npos) {
    size_t end = s.find('"', i + 1);
    if (end == std::string::npos) break;
    std::string key = s.substr(i + 1, end - i - 1);
    size_t colon = s.find(':', end);
    if (colon == std::string::npos) break;
    size_t digits = s.find_first_of("0123456789", colon);
    if (digits == std::string::npos) break;
    (*out)[key] = std::strtoull(s.c_str() + digits, nullptr, 10);
    i = s.find_first_of(",}", digits);
    if (i == std::string::npos) break;
  }
  if (out->empty()) {
    *error = path + ": no figures";
    return false;
  }
  return true;
}

void WriteBaseline(const std::string& path, const std::vector<Figure>& figures) {
  std::ofstream out(path);
  out << "{\n";
  for (size_t i = 0; i < figures.size(); i++) {
    out << "  \"" << figures[i].name << "\": " << figures[i].value << (i + 1 < figures.size() ? "," : "") << "\n";
  }
  out << "}\n";
}

std::string GoalText(const Figure& f) {
  if (!f.goal) return "—";
  return std::string(f.goal_inclusive ? "≤ " : "< ") + std::to_string(*f.goal);
}

std::string GoalVerdict(const Figure& f) {
  if (!f.goal) return "";
  bool met = f.goal_inclusive ? f.value <= *f.goal : f.value < *f.goal;
  return met ? "met" : "missed";
}

std::string Top(const StepCost& c, size_t n) {
  std::vector<std::pair<uint64_t, std::string>> v;
  for (const auto& [fn, k] : c.by_function) v.push_back({k, fn});
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; i++) {
    std::string name = v[i].second.substr(0, v[i].second.find('('));
    if (!out.empty()) out += ", ";
    out += "`" + name + "` " + std::to_string(v[i].first);
  }
  return out;
}

int Report(int argc, char** argv) {
  std::string image_path, baseline_path, write_baseline, markdown;
  std::vector<std::string> dumps;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--image") ok = next(&image_path);
    else if (a == "--baseline") ok = next(&baseline_path);
    else if (a == "--write-baseline") ok = next(&write_baseline);
    else if (a == "--markdown") ok = next(&markdown);
    else dumps.push_back(a);
    if (!ok) {
      std::fprintf(stderr, "smmreset-cost: %s needs a value\n", a.c_str());
      return 2;
    }
  }

  std::vector<std::string> order;
  std::map<std::string, StepCost> steps;
  for (const std::string& d : dumps) {
    std::string step, error;
    StepCost cost;
    if (!ReadDump(d, &step, &cost, &error)) {
      std::fprintf(stderr, "smmreset-cost: %s\n", error.c_str());
      return 2;
    }
    if (step.empty()) continue;  // the dump at program exit
    order.push_back(step);
    steps[step] = cost;
  }
  if (steps.count("DriverEntryPoint") == 0 || steps["DriverEntryPoint"].instructions == 0) {
    std::fprintf(stderr, "smmreset-cost: no driver instructions found for DriverEntryPoint "
                         "(was the probe run under callgrind with --compress-strings=no?)\n");
    return 2;
  }

  std::vector<Figure> figures;
  for (const std::string& s : order) {
    Figure f;
    f.name = "instructions " + s;
    f.value = steps[s].instructions;
    if (s.rfind("ResetSystem", 0) == 0) {
      f.goal = 500;
    } else if (s == "DriverEntryPoint" || IsSmmSidePhase(s)) {
      f.goal = 30000;
    } else {
      f.note = "DXE side";
    }
    figures.push_back(f);
  }

  image::PeFile pe;
  std::vector<uint8_t> bytes;
  std::string error;
  if (image_path.empty() || !image::ReadFileBytes(image_path, bytes, error) || !image::ParsePeFile(bytes, pe, error)) {
    std::fprintf(stderr, "smmreset-cost: no image to measure (%s)\n", image_path.empty() ? "--image not given" : error.c_str());
    return 2;
  }
  {
    Figure f;
    f.name = "image file bytes";
    f.value = bytes.size();
    f.goal = 16384;
    f.goal_inclusive = true;
    figures.push_back(f);
    Figure h;
    h.name = "image headers bytes";
    h.value = pe.size_of_headers;
    figures.push_back(h);
  }
  for (const image::PeSection& s : pe.sections) {
    Figure raw;
    raw.name = "image " + s.name + " file bytes";
    raw.value = s.raw_size;
    figures.push_back(raw);
    Figure used;
    used.name = "image " + s.name + " used bytes";
    used.value = s.virtual_size;
    figures.push_back(used);
  }

  std::map<std::string, uint64_t> baseline;
  bool have_baseline = false;
  if (!baseline_path.empty()) {
    if (!ReadBaseline(baseline_path, &baseline, &error)) {
      std::fprintf(stderr, "smmreset-cost: %s\n", error.c_str());
      return 2;
    }
    have_baseline = true;
  }

  int failures = 0;
  std::printf("%-44s %10s %10s %8s  %-10s %s\n", "figure", "value", "baseline", "change", "goal", "");
  for (const Figure& f : figures) {
    std::string base = "-", change = "", verdict;
    if (have_baseline) {
      auto it = baseline.find(f.name);
      if (it == baseline.end()) {
        verdict = "NOT IN BASELINE";
        failures++;
      } else {
        base = std::to_string(it->second);
        double pct = it->second ? 100.0 * (double(f.value) - double(it->second)) / double(it->second) : 0.0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f%%", pct);
        change = buf;
        // Over 10 % above the baseline fails; updating the baseline in the
        // same change is what lets a deliberate growth pass.
        if (f.value * 10 > it->second * 11) {
          verdict = "GREW MORE THAN 10%";
          failures++;
        }
      }
    }
    std::string goal = GoalText(f) + (f.goal ? " " + GoalVerdict(f) : f.note.empty() ? "" : " (" + f.note + ")");
    std::printf("%-44s %10llu %10s %8s  %-16s %s\n", f.name.c_str(), static_cast<unsigned long long>(f.value),
                base.c_str(), change.c_str(), goal.c_str(), verdict.c_str());
  }

  if (!markdown.empty()) {
    std::ofstream md(markdown);
    md << "| Step | Driver instructions | Goal | |\n|---|---:|---|---|\n";
    for (const std::string& s : order) {
      const Figure& f = *std::find_if(figures.begin(), figures.end(),
                                      [&](const Figure& x) { return x.name == "instructions " + s; });
      md << "| " << s << " | " << f.value << " | " << (f.goal ? GoalText(f) : "— (DXE side)") << " | "
         << GoalVerdict(f) << " |\n";
    }
    md << "\nWhere the instructions go (the three largest functions of each step):\n\n";
    md << "| Step | Largest contributors |\n|---|---|\n";
    for (const std::string& s : order) md << "| " << s << " | " << Top(steps[s], 3) << " |\n";
    md << "\n| Image part | File bytes | Used bytes |\n|---|---:|---:|\n";
    md << "| headers | " << pe.size_of_headers << " | |\n";
    for (const image::PeSection& s : pe.sections) {
      md << "| `" << s.name << "` | " << s.raw_size << " | " << s.virtual_size << " |\n";
    }
    md << "| **SmmReset.efi** | **" << bytes.size() << "** | (goal ≤ 16384: "
       << (bytes.size() <= 16384 ? "met" : "missed") << ") |\n";
  }
  if (!write_baseline.empty()) WriteBaseline(write_baseline, figures);
  if (failures) {
    std::fprintf(stderr, "smmreset-cost: %d figure(s) above the baseline by more than 10 %% or not in it; "
                         "if the growth is meant, update the baseline in the same change\n", failures);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe") return Probe();
  if (mode == "report") return Report(argc, argv);
  std::fprintf(stderr,
               "usage: smmreset-cost probe            (under valgrind --tool=callgrind)\n"
               "       smmreset-cost report --image FILE [--baseline FILE] [--write-baseline FILE]\n"
               "                            [--markdown FILE] DUMP...\n");
  return 2;
}
