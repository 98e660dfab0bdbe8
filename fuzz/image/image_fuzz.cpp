// The shipped image under libFuzzer: each input is decoded into a scenario
// (input_script.h) and run in this process on the image engine with the
// guarded pool, so the driver's own bytes meet it at native speed. What
// guides the fuzzer is the image's coverage: the breakpoints of the block
// coverage report each site's first hit into libFuzzer's extra counters,
// and a site once reached is not planted again, so a run costs a trap only
// where it goes somewhere new. The oracles are the fault sweep's invariants
// (tools/sweep/invariants.h). A run that breaks one is written as a
// scenario file beside libFuzzer's artefacts, then the target aborts.
//
//   smmreset_image_fuzz CORPUS_DIR SEED_DIR       fuzz (libFuzzer's flags apply)
//   smmreset_image_fuzz --print-scenario FILE     the scenario an input runs
//   smmreset_image_fuzz --write-seeds DIR         seeds from every built-in
//                                                  scenario and scenario file
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "fuzz/image/input_script.h"
#include "fuzz/image/line_mutator.h"
#include "fuzz/image/seeds.h"
#include "image/engine/coverage.h"
#include "sim/signals/fault_signals.h"
#include "tools/platform/paths.h"
#include "tools/scenario/scenario.h"
#include "tools/sweep/invariants.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// The image's sites, then one counter per outcome (every run sets one, so
// libFuzzer always sees what a seed reaches). Read by libFuzzer only, through
// the section: external, so no store to it is optimised away.
constexpr size_t kSiteCounters = 16384;
constexpr size_t kOutcomeCounters = 16;
extern "C" {
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t SmmResetImageCounters[kSiteCounters + kOutcomeCounters];
}

namespace {
std::string mArtifactPrefix;
constexpr unsigned kRunTimeLimitMs = 5000;

size_t mSitesReached = 0;

void OnSiteHit(size_t site) {
  SmmResetImageCounters[site % kSiteCounters] = 1;
  ++mSitesReached;
}

// How far this process's runs reached, for the figures in fuzz/README.md.
void TellSitesReached() {
  std::fprintf(stderr, "smmreset_image_fuzz: %zu of %zu coverage sites reached\n", mSitesReached,
               image::CoverageSiteCount());
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DebugFileOf(const std::string& image) {
  const size_t dot = image.find_last_of('.');
  return (dot == std::string::npos ? image : image.substr(0, dot)) + ".debug";
}

// Writes the finding as a scenario file that replays it and returns its name.
std::string WriteFinding(const fuzz_image::DecodedScript& script, const std::vector<std::string>& problems) {
  std::vector<std::string> comments = {"found by smmreset_image_fuzz: `smmreset-sim FILE` replays it", "broken:"};
  for (const std::string& p : problems) comments.push_back("  " + p);
  const std::string text = fuzz_image::ReplayText(script, comments);
  const std::string name = mArtifactPrefix + "finding-" + std::to_string(std::hash<std::string>{}(text)) + ".scn";
  std::ofstream(name) << text;
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    if (arg == "--print-scenario" && i + 1 < *argc) {
      const std::string bytes = ReadFile((*argv)[i + 1]);
      std::cout << fuzz_image::ReplayText(
          fuzz_image::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      std::exit(0);
    }
    if (arg == "--write-seeds" && i + 1 < *argc) std::exit(fuzz_image::WriteSeeds((*argv)[i + 1]) ? 0 : 1);
    if (arg.rfind("-artifact_prefix=", 0) == 0) mArtifactPrefix = arg.substr(17);
  }
  std::string error;
  if (!image::StartCoverage(DebugFileOf(tools::ImagePath()), error)) {
    std::fprintf(stderr, "smmreset_image_fuzz: no coverage of the image: %s\n", error.c_str());
    std::exit(1);
  }
  image::SetCoverageHitListener(OnSiteHit);
  std::atexit(TellSitesReached);
  // The fault signals stay installed from run to run (for the process's life).
  static sim::FaultSignalsHeld* held = new sim::FaultSignalsHeld();
  (void)held;
  std::fprintf(stderr, "smmreset_image_fuzz: %zu coverage sites in %s\n", image::CoverageSiteCount(),
               tools::ImagePath().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_image::DecodedScript decoded = fuzz_image::Decode(data, size);
  scenario::Script script;
  std::string error;
  if (!scenario::Parse(fuzz_image::ReplayText(decoded), "<input>", &script, &error)) {
    std::fprintf(stderr, "smmreset_image_fuzz: a decoded input does not parse: %s\n", error.c_str());
    std::abort();
  }
  scenario::RunOptions options;
  options.time_limit_ms = kRunTimeLimitMs;
  std::ostringstream failures;
  options.messages = &failures;
  std::vector<std::string> problems;
  {
    scenario::RunResult r = scenario::Run(script, options);
    if (r.exit_status == scenario::ExitBadInput) return 0;  // the platform refused the set-up: nothing ran
    SmmResetImageCounters[kSiteCounters + static_cast<size_t>(r.Outcome()) % kOutcomeCounters] = 1;
    sweep::RunChecks checks;
    checks.loads_in_smm = !decoded.loads_outside_smm;
    checks.whole_boot_state = false;  // the input may change the platform the exact state assumes
    problems = sweep::Problems(r, checks);
  }
  if (problems.empty()) return 0;
  const std::string file = WriteFinding(decoded, problems);
  std::fprintf(stderr, "smmreset_image_fuzz: %zu invariant(s) broken, replay: smmreset-sim %s\n", problems.size(),
               file.c_str());
  for (const std::string& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
  std::abort();
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  return fuzz_image::MutateLines(data, size, max_size, seed, LLVMFuzzerMutate);
}
