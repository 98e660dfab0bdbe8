// smmreset-sim sweep: the options, the progress line, the summary of broken
// invariants and the replay files.
#include "tools/cli/sweep_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_syntax.h"
#include "tools/sweep/sweep.h"

namespace cli {
namespace {

// Printed to out for --help and to err after an unknown option. The cap of 8 workers repeats
// DefaultJobs and the file names and exit statuses repeat SweepMain, so a change there has to be
// made here too.
const char* const kSweepUsage =
    "usage: smmreset-sim sweep [--jobs N] [--out DIR] [SCENARIO...]\n"
    "Runs each scenario (a scenario file, or a built-in one: \"reset cold\" as one\n"
    "argument; without any, every built-in one as the test suite sweeps them) once\n"
    "cleanly and once per platform call it made with that call failing, once only\n"
    "and from then on, with the shipped settings and with assertion stops off, on\n"
    "the hosted engines. Every run must keep the sweep's invariants: no fault or\n"
    "time limit, published pointers at live memory, no event closed twice, lock\n"
    "boxes whole, no SMM callout after SMM ready-to-lock, the boot-script and\n"
    "S3-save records consistent. Each broken invariant is named with the first\n"
    "run that breaks it, written to DIR (default .) as sweep-broken-N.scn to\n"
    "replay with smmreset-sim FILE.\n"
    "  --jobs N   worker processes (default: the processors online, at most 8)\n"
    "  --out DIR  where the replay files go\n"
    "Exit status: 0 every invariant held, 1 one was broken, 2 bad input, 4 a\n"
    "replay file could not be written.\n";

// A problem's kind: its text with the numbers (event seq, addresses) left
// out, so the same invariant broken in many runs is one line.
std::string KindOf(const std::string& problem) {
  // Each number, decimal or 0x hex, becomes a single N: "event 12 at 0x7f00" and "event 9 at 0x80"
  // both give "event N at N". Digits inside a word go as well, so "S3" turns into "SN"; that does
  // no harm because the result serves as a map key and is not printed.
  std::string kind;
  for (size_t i = 0; i < problem.size(); ++i) {
    const bool digit = problem[i] >= '0' && problem[i] <= '9';
    if (!digit) {
      kind += problem[i];
      continue;
    }
    // Steps over the prefix to the first hex digit; the loop below then stops on the number's last
    // character, and the for loop's own ++i moves past it.
    if (problem.compare(i, 2, "0x") == 0) i += 2;
    while (i + 1 < problem.size() && std::isxdigit(static_cast<unsigned char>(problem[i + 1]))) ++i;
    kind += 'N';
  }
  return kind;
}

unsigned DefaultJobs() {
  // sysconf returns -1 when it cannot tell, which gives one worker; 6 processors give 6, 32 give
  // 8.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1 : online > 8 ? 8 : static_cast<unsigned>(online);
}

std::vector<std::string> Words(const std::string& arg) {
  std::vector<std::string> words;
  std::string w;
  // The added space ends the last word, so no flush is needed after the loop. Runs of spaces make
  // no empty words: "reset  cold" gives "reset" and "cold".
  for (char c : arg + ' ') {
    if (c != ' ') {
      w += c;
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  return words;
}

// A broken invariant: the runs that break it and the first of them.
struct Broken {
  std::string problem;  // as the first run tells it
  size_t runs = 0;
  // A whole copy, since the replay text and the description are made from it after the sweep has
  // ended.
  sweep::RunReport first;
};

}  // namespace

// Works in three stages: every argument is checked before anything runs, the sweep then feeds
// on_run, which groups problems by kind, and last the groups are printed and their replay files
// written.
int SweepMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::ostream* progress) {
  unsigned jobs = DefaultJobs();
  std::string dir = ".";
  std::vector<sweep::Target> targets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    const size_t eq = arg.find('=');
    // "--jobs=4" is split into the name "--jobs" and a value; an argument without the leading "--"
    // stays whole, so a scenario path may contain '='.
    const std::string name = arg.compare(0, 2, "--") == 0 && eq != std::string::npos ? arg.substr(0, eq) : arg;
    // Fetches the option's value: the text after '=' if the name was split off, otherwise the next
    // argument, which also advances i so the loop does not read it again. False when no argument
    // is left.
    auto take = [&]() {
      if (eq != std::string::npos && name != arg) return value = arg.substr(eq + 1), true;
      if (i + 1 >= argc) return false;
      return value = argv[++i], true;
    };
    if (name == "--help" || name == "-h") {
      out << kSweepUsage;
      return ExitCompleted;
    } else if (name == "--jobs") {
      uint64_t n = 0;
      // The range is checked on the 64-bit number, before the cast to unsigned below could cut it.
      if (!take() || !scenario::ParseScenarioNumber(value, &n) || n < 1 || n > 256) {
        err << "smmreset-sim sweep: --jobs takes a number of workers from 1 to 256, not \""
            << scenario::Shown(value) << "\"\n";
        return ExitBadInput;
      }
      jobs = static_cast<unsigned>(n);
    } else if (name == "--out") {
      if (!take()) {
        err << "smmreset-sim sweep: --out needs a directory\n";
        return ExitBadInput;
      }
      dir = value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "smmreset-sim sweep: unknown option " << scenario::Shown(arg) << "\n" << kSweepUsage;
      return ExitBadInput;
    } else {
      sweep::Target t;
      std::string error;
      scenario::Script script;
      // Parsed here so that a malformed scenario ends the command before any run; the script is
      // needed just for the engine check below.
      if (!sweep::TargetOf(Words(arg), &t, &error) ||
          !scenario::Parse(t.text, t.name, &script, &error)) {
        err << "smmreset-sim sweep: " << error << '\n';
        return ExitBadInput;
      }
      // The sweep runs the hosted engines; a scenario only the image can run is refused now.
      scenario::RunOptions hosted;
      hosted.engine = t.changes_settings ? sim::EngineKind::HostedSettings : sim::EngineKind::Hosted;
      sim::EngineKind engine;
      // Only success or failure counts here; the engine chosen is not used further.
      if (!scenario::ChooseEngine(script, hosted, &engine, &error)) {
        err << "smmreset-sim sweep: " << t.name << ": the sweep runs the hosted engines: " << error << '\n';
        return ExitBadInput;
      }
      targets.push_back(std::move(t));
    }
  }
  if (targets.empty()) targets = sweep::BuiltinTargets();

  std::map<std::string, Broken> broken;  // by kind
  // Kept beside the map because the map iterates in alphabetical order of kind.
  std::vector<std::string> order;        // kinds as first met, in run order
  size_t runs = 0, broken_runs = 0;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  sweep::Options options;
  options.jobs = jobs;
  // Captures this function's locals by reference, so it must not be called after SweepMain
  // returns.
  options.on_run = [&](const sweep::RunReport& r) {
    ++runs;
    // Adds one per run, however many problems that run has.
    broken_runs += !r.problems.empty();
    for (const std::string& p : r.problems) {
      auto [it, added] = broken.try_emplace(KindOf(p));
      if (added) order.push_back(it->first);
      ++it->second.runs;
      // The lowest run index wins, not the earliest report: if run 9 is reported before run 4, run
      // 4 replaces it as the example.
      if (it->second.runs == 1 || r.index < it->second.first.index) {
        it->second.problem = p;
        it->second.first = r;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // At most one update every 100 ms, and none in the first 100 ms because last begins at start.
    if (progress && now - last >= std::chrono::milliseconds(100)) {
      last = now;
      const double seconds = std::chrono::duration<double>(now - start).count();
      char line[120];
      std::snprintf(line, sizeof line, "\rsweep: %zu runs, %.0f a second, %zu broken ", runs,
                    seconds > 0 ? static_cast<double>(runs) / seconds : 0.0, broken_runs);
      *progress << line << std::flush;
    }
  };
  std::string error;
  const bool swept = sweep::Sweep(targets, options, &error);
  // Returns to the line's start and erases it, so the summary or error does not follow leftover
  // progress text.
  if (progress) *progress << "\r\033[K" << std::flush;
  if (!swept) {
    err << "smmreset-sim sweep: " << error << '\n';
    return ExitBadInput;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  out << "fault sweep: " << runs << " runs of " << targets.size() << (targets.size() == 1 ? " scenario" : " scenarios")
      << " in " << took << " with " << jobs << (jobs == 1 ? " worker" : " workers") << ", " << broken_runs
      << " broken\n";
  // Broken invariants in the order of the first run that broke each.
  std::sort(order.begin(), order.end(),
            [&](const std::string& a, const std::string& b) { return broken[a].first.index < broken[b].first.index; });
  int status = order.empty() ? ExitCompleted : ExitExpectationFailed;
  // Kinds first broken by the same run share one replay file.
  std::map<size_t, std::string> files;  // a run's replay file, by run index
  for (const std::string& kind : order) {
    const Broken& b = broken[kind];
    const sweep::Target& t = targets[b.first.target];
    out << "broken: " << scenario::Shown(b.problem, 200) << "\n  in " << b.runs << (b.runs == 1 ? " run" : " runs")
        << ", first " << sweep::Describe(t, b.first) << '\n';
    // The lookup inserts the entry before files.size() is read, so numbering starts at 1.
    std::string& file = files[b.first.index];
    if (file.empty()) {
      file = dir + "/sweep-broken-" + std::to_string(files.size()) + ".scn";
      OutputFile replay;
      // The file gets its name only in Commit; leaving earlier lets the destructor remove the
      // temporary one.
      if (!replay.Open(file, &error) || !(replay.Stream() << sweep::ReplayText(t, b.first)) ||
          !replay.Commit(&error)) {
        err << "smmreset-sim sweep: " << error << '\n';
        // Replaces status 1, and the loop goes on so the remaining kinds are still reported.
        status = ExitWriteFailed;
        // Not empty, so another kind with this same first run does not try the write again.
        file = "(not written)";
        continue;
      }
    }
    out << "  replay: smmreset-sim " << file << '\n';
  }
  return status;
}

}  // namespace cli
