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
//   smmreset-cost stack --figures FILE
//       Runs the shipped image on the image engine, natively, and writes the
//       peak use of the driver stack by DriverEntryPoint and each handler's
//       step ("stack bytes STEP N" lines) for the report to read.
//
//   smmreset-cost report --image FILE [--baseline FILE] [--write-baseline FILE]
//                        [--markdown FILE] [--variants FILE] [--docs FILE]... [--write-docs] DUMP...
//       Reads the dumps and counts, per step, the instructions executed in
//       the driver copy's own code: functions of the loaded driver object,
//       less the hosted backend of the primitives (which stands in for single
//       port, MSR and register instructions). The simulated firmware's and
//       machine's instructions are in other objects and never count. Reads
//       the image's section table. Prints every figure beside its goal, and
//       with --baseline fails (exit 1) when a figure is more than 10 % above
//       its baseline value or missing from the baseline. --variants names the
//       build's list of image variants, whose sizes are reported unchecked.
//       --docs checks the figures a doc marks (perf/doc_figures.h) against
//       the run's, and with --write-docs rewrites them.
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
#include "perf/cost_check.h"
#include "perf/doc_figures.h"
#include "tools/platform/platform.h"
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

// ResetSystem as the OS's runtime call would reach it: after a whole boot.
const std::pair<uint32_t, const char*> kResets[] = {
    {EfiResetCold, "ResetSystem cold"},
    {EfiResetWarm, "ResetSystem warm"},
    {EfiResetShutdown, "ResetSystem shutdown"},
    {EfiResetPlatformSpecific, "ResetSystem platform-specific"},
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

// SMRAM the driver's own calls asked the SMST for and still hold: pool
// (the requested sizes) and pages, less what they gave back.
struct SmramHeld {
  uint64_t pool_bytes = 0;
  uint64_t page_bytes = 0;
};

SmramHeld HeldSmram(const sim::Trace& trace) {
  std::map<uint64_t, uint64_t> pool;   // buffer -> size
  std::map<uint64_t, uint64_t> pages;  // address -> bytes
  for (const sim::Event& e : trace.Events()) {
    if (e.op != "call" || e.Text("by") == "platform" || e.Find("status") == nullptr || e.Num("status") != 0) continue;
    const std::string service = e.Text("service");
    if (service == "SmmAllocatePool") pool[e.Num("buffer")] = e.Num("size");
    if (service == "SmmFreePool") pool.erase(e.Num("buffer"));
    if (service == "SmmAllocatePages") pages[e.Num("address")] = e.Num("pages") * EFI_PAGE_SIZE;
    if (service == "SmmFreePages") pages.erase(e.Num("address"));
  }
  SmramHeld held;
  for (const auto& [at, size] : pool) held.pool_bytes += size;
  for (const auto& [at, size] : pages) held.page_bytes += size;
  return held;
}

int Probe(const char* figures_path) {
  {
    auto p = NewPlatform();
    Measured("DriverEntryPoint", [&] { p->Load(); });
    if (!Loaded(*p)) return 1;
    const SmramHeld after_load = HeldSmram(p->trace);
    for (const PhaseStep& s : kBootPhases) {
      sim::Outcome o = sim::Outcome::Returned;
      Measured(s.name, [&] { o = p->Phase(s.phase); });
      if (o != sim::Outcome::Returned) {
        std::fprintf(stderr, "smmreset-cost: phase %s ended with %s\n", s.name, sim::OutcomeName(o));
        return 1;
      }
    }
    const SmramHeld after_boot = HeldSmram(p->trace);
    p->Finish();
    if (figures_path != nullptr) {
      std::ofstream out(figures_path);
      out << "SMRAM pool bytes held after DriverEntryPoint " << after_load.pool_bytes << "\n"
          << "SMRAM page bytes held after DriverEntryPoint " << after_load.page_bytes << "\n"
          << "SMRAM pool bytes held after boot " << after_boot.pool_bytes << "\n"
          << "SMRAM page bytes held after boot " << after_boot.page_bytes << "\n";
    }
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
  // The step ends at the final port write, where the machine ends the run.
  for (const auto& [type, name] : kResets) {
    auto p = NewPlatform();
    p->Load();
    if (!Loaded(*p)) return 1;
    for (const PhaseStep& s : kBootPhases) {
      if (s.phase == sim::Phase::S3Entry) break;
      p->Phase(s.phase);
    }
    Measured(name, [&, type = type] { p->CallResetSystem(type); });
    p->Finish();
  }
  return 0;
}

// The stack figures: the peak use of the driver stack by each step on the
// image engine (run natively, not under valgrind: the engine traps
// instructions valgrind emulates), the stack painted before each run. The
// figure counts every frame on the driver stack: the simulator's own that
// call the driver (the firmware signalling an event group, say) and the
// firmware services the driver calls, as on a real platform, too.
int Stack(const char* figures_path) {
  if (!sim::ImageEngineAvailable()) {
    std::fprintf(stderr, "smmreset-cost: the stack figures need the image engine and the built image\n");
    return 1;
  }
  std::ofstream out(figures_path);
  auto platform = [] {
    auto p = std::make_unique<sim::Platform>();
    p->runner.SetPaintStack(true);
    return p;
  };
  sim::LoadOptions image;
  image.engine = sim::EngineKind::Image;
  {
    auto p = platform();
    p->Load(image);
    if (!Loaded(*p)) return 1;
    out << "stack bytes DriverEntryPoint " << p->runner.PeakStackUse() << "\n";
    for (const PhaseStep& s : kBootPhases) {
      if (p->Phase(s.phase) != sim::Outcome::Returned) {
        std::fprintf(stderr, "smmreset-cost: phase %s did not return on the image engine\n", s.name);
        return 1;
      }
      out << "stack bytes " << s.name << " " << p->runner.PeakStackUse() << "\n";
    }
  }
  for (const auto& [type, name] : kResets) {
    auto p = platform();
    p->Load(image);
    if (!Loaded(*p)) return 1;
    for (const PhaseStep& s : kBootPhases) {
      if (s.phase == sim::Phase::S3Entry) break;
      p->Phase(s.phase);
    }
    p->CallResetSystem(type);
    out << "stack bytes " << name << " " << p->runner.PeakStackUse() << "\n";
  }
  return out ? 0 : 1;
}

using perf::Figure;
using perf::StepCost;

bool IsSmmSidePhase(const std::string& step) {
  // DXE events: the DXE-SMM ready-to-lock notifications and the ready-to-boot group.
  return step != "dxe-smm-ready-to-lock" && step != "ready-to-boot";
}

std::string GoalText(const Figure& f) {
  if (!f.goal) return "—";
  return std::string(f.goal_inclusive ? "≤ " : "< ") + std::to_string(*f.goal);
}

std::string GoalVerdict(const Figure& f) {
  if (!f.goal) return "";
  return f.GoalMet() ? "met" : "missed";
}

std::string Top(const StepCost& c, size_t n) {
  std::vector<std::pair<uint64_t, std::string>> v;
  for (const auto& [fn, k] : c.by_function) v.push_back({k, fn});
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; i++) {
    std::string name = v[i].second;
    const std::string anonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    name = name.substr(0, name.find('('));
    if (!out.empty()) out += ", ";
    out += "`" + name + "` " + std::to_string(v[i].first);
  }
  return out;
}

int Report(int argc, char** argv) {
  std::string image_path, baseline_path, write_baseline, markdown, figures_path, variants_path;
  std::vector<std::string> dumps, docs;
  bool write_docs = false;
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
    else if (a == "--figures") ok = next(&figures_path);
    else if (a == "--variants") ok = next(&variants_path);
    else if (a == "--docs") ok = (i + 1 < argc) && (docs.push_back(argv[++i]), true);
    else if (a == "--write-docs") write_docs = true;
    else dumps.push_back(a);
    if (!ok) {
      std::fprintf(stderr, "smmreset-cost: %s needs a value\n", a.c_str());
      return 2;
    }
  }

  std::vector<std::string> order;
  std::map<std::string, StepCost> steps;
  for (const std::string& d : dumps) {
    std::string error;
    StepCost cost;
    std::ifstream in(d);
    if (!in || !perf::ReadCallgrindDump(in, &cost, &error)) {
      std::fprintf(stderr, "smmreset-cost: %s: %s\n", d.c_str(), in ? error.c_str() : "cannot be read");
      return 2;
    }
    if (cost.step.empty()) continue;  // the dump at program exit
    order.push_back(cost.step);
    steps[cost.step] = cost;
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

  {
    Figure f;
    f.name = "image SMRAM bytes when loaded";
    f.value = pe.size_of_image;
    figures.push_back(f);
  }
  // The image variants (build/image/variants.txt: NAME, settings, file, by tabs).
  std::vector<std::pair<Figure, std::string>> variants;  // with their settings
  if (!variants_path.empty()) {
    std::ifstream in(variants_path);
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::vector<uint8_t> variant;
      if (!image::ReadFileBytes(line.substr(b + 1), variant, error)) {
        std::fprintf(stderr, "smmreset-cost: image variant %s: %s\n", line.substr(0, a).c_str(), error.c_str());
        return 2;
      }
      Figure f{"image variant " + line.substr(0, a) + " file bytes", variant.size(), {}, false, "not checked", false};
      figures.push_back(f);
      variants.push_back({f, line.substr(a + 1, b - a - 1)});
    }
  }
  // The probe's other figures: "NAME VALUE" lines (the SMRAM held, and the
  // driver stack's peak use per step).
  std::vector<Figure> smram, stack;
  if (!figures_path.empty()) {
    std::ifstream in(figures_path);
    if (!in) {
      std::fprintf(stderr, "smmreset-cost: cannot read %s\n", figures_path.c_str());
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find_last_of(' ');
      if (space == std::string::npos) continue;
      Figure f;
      f.name = line.substr(0, space);
      f.value = std::strtoull(line.c_str() + space + 1, nullptr, 10);
      if (f.name.rfind("stack bytes", 0) == 0) f.goal = sim::Runner::DefaultStackSize;
      figures.push_back(f);
      (f.name.rfind("stack bytes", 0) == 0 ? stack : smram).push_back(f);
    }
  }

  std::map<std::string, uint64_t> baseline;
  bool have_baseline = false;
  if (!baseline_path.empty()) {
    std::ifstream in(baseline_path);
    if (!in || !perf::ParseBaseline(in, &baseline, &error)) {
      std::fprintf(stderr, "smmreset-cost: %s: %s\n", baseline_path.c_str(), in ? error.c_str() : "cannot be read");
      return 2;
    }
    have_baseline = true;
  }
  const std::vector<perf::Verdict> verdicts = perf::CheckAgainstBaseline(figures, baseline);

  int failures = 0;
  std::printf("%-44s %10s %10s %8s  %-16s %s\n", "figure", "value", "baseline", "change", "goal", "");
  for (size_t i = 0; i < figures.size(); i++) {
    const Figure& f = figures[i];
    const perf::Verdict& v = verdicts[i];
    std::string base = "-", change, verdict;
    if (have_baseline) {
      if (!v.baseline) {
        if (f.in_baseline) verdict = "NOT IN THE BASELINE";
      } else {
        base = std::to_string(*v.baseline);
        const double pct = *v.baseline ? 100.0 * (double(f.value) - double(*v.baseline)) / double(*v.baseline) : 0.0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f%%", pct);
        change = buf;
        if (v.fails) verdict = "GREW MORE THAN 10%";
      }
      if (v.fails) failures++;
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
    if (!variants.empty()) {
      md << "\n| Image variant | Settings | File bytes |\n|---|---|---:|\n";
      for (const auto& [f, settings] : variants)
        md << "| " << f.name.substr(14, f.name.size() - 25) << " | " << settings << " | " << f.value << " |\n";
    }
    md << "\n| SMRAM | Bytes |\n|---|---:|\n";
    md << "| the image, loaded (size of image: headers and sections at 4 KiB) | " << pe.size_of_image << " |\n";
    for (const Figure& f : smram) md << "| " << f.name << " | " << f.value << " |\n";
    if (!stack.empty()) {
      md << "\n| Driver stack (image engine, peak of the step, the simulator's frames included) | Bytes |\n"
            "|---|---:|\n";
      for (const Figure& f : stack) md << "| " << f.name.substr(12) << " | " << f.value << " |\n";
    }
  }
  if (!write_baseline.empty()) {
    std::ofstream out(write_baseline);
    perf::WriteBaseline(out, figures);
  }
  // The figures the docs give, checked against this run (or rewritten from it).
  std::map<std::string, uint64_t> measured;
  for (const Figure& f : figures) measured[f.name] = f.value;
  if (const int wrong = perf::CheckDocFigures(docs, measured, write_docs)) {
    std::fprintf(stderr, "smmreset-cost: %d figure(s) of the docs differ from this run; "
                         "perf/cost.sh BUILD --write-baseline rewrites them\n", wrong);
    failures += wrong;
  }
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
  if (mode == "probe") return Probe(argc > 3 && std::string(argv[2]) == "--figures" ? argv[3] : nullptr);
  if (mode == "report") return Report(argc, argv);
  if (mode == "stack" && argc > 3 && std::string(argv[2]) == "--figures") return Stack(argv[3]);
  std::fprintf(stderr,
               "usage: smmreset-cost probe [--figures FILE]   (under valgrind --tool=callgrind)\n"
               "       smmreset-cost stack --figures FILE     (natively: the driver stack's peak use)\n"
               "       smmreset-cost report --image FILE [--figures FILE] [--baseline FILE]\n"
               "                            [--write-baseline FILE] [--markdown FILE] [--variants FILE]\n"
               "                            [--docs FILE]... [--write-docs] DUMP...\n");
  return 2;
}
