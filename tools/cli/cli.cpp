// smmreset-sim's command line: options, the run, the report.
#include "tools/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "image/engine/coverage.h"
#include "tools/cli/lists.h"
#include "tools/cli/options.h"
#include "tools/cli/output_file.h"
#include "tools/cli/watched_run.h"
#include "tools/cli/sweep_command.h"
#include "tools/cli/trace_diff.h"
#include "tools/cli/version.h"
#include "tools/platform/input_file.h"
#include "tools/platform/paths.h"
#include "tools/platform/volume_file.h"
#include "tools/report/event_decoder.h"
#include "tools/report/summary.h"
#include "tools/report/timeline.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario_syntax.h"

namespace cli {
namespace {

// The debug file the build writes beside an image: SmmReset.efi's is SmmReset.debug.
std::string DebugFileOf(const std::string& image) {
  const size_t dot = image.find_last_of('.');
  const size_t slash = image.find_last_of('/');
  // A dot counts only after the last slash: for out.d/SmmReset the dot is in the directory name,
  // so the result is out.d/SmmReset.debug, not out.debug.
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? image.substr(0, dot) : image) + ".debug";
}

// The scenario's words as the tracefile's test name ("reset cold").
std::string ScenarioName(const Options& o) {
  std::string name;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the word is kept whole;
  // dir/my.txt becomes my.txt.
  for (const std::string& word : o.scenario) name += (name.empty() ? "" : " ") + word.substr(word.find_last_of('/') + 1);
  return name.empty() ? "boot" : name;
}

// No file is named for two outputs, or for an output and an input (which the
// output would overwrite); compared by identity, not by spelling.
bool DistinctFiles(const Options& o, const scenario::Script& script, bool standard_output, std::string* error) {
  // Each entry pairs the words used in the error message with the identity that is compared.
  std::vector<std::pair<std::string, FileIdentity>> outputs, inputs;
  // A trace to "-" has no path to look up; it is covered by the standard output entry below.
  if (o.trace_file && *o.trace_file != "-") outputs.emplace_back("--trace " + *o.trace_file, IdentityOf(*o.trace_file));
  if (o.timeline_file) outputs.emplace_back("--timeline " + *o.timeline_file, IdentityOf(*o.timeline_file));
  if (o.coverage_file) outputs.emplace_back("--coverage " + *o.coverage_file, IdentityOf(*o.coverage_file));
  struct stat st {};
  // Catches a shell redirection to a file that is also named as an output or input, as in --trace
  // run.json > run.json. Only a regular file counts, so a terminal or a pipe is never a clash.
  if (standard_output && fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    FileIdentity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    outputs.emplace_back("the standard output", id);
  }
  // A name starting with '<' is taken for a label, not a path, so there is no file to protect.
  if (!script.file.empty() && script.file[0] != '<') inputs.emplace_back("the scenario " + script.file, IdentityOf(script.file));
  if (o.image_file) inputs.emplace_back("--image " + *o.image_file, IdentityOf(*o.image_file));
  if (o.volume_file) inputs.emplace_back("--volume " + *o.volume_file, IdentityOf(*o.volume_file));
  for (const scenario::Step& s : script.steps)
    if (s.kind == scenario::StepKind::Volume) inputs.emplace_back("the volume " + s.str, IdentityOf(s.str));
  // Starting j at i + 1 compares each pair of outputs once. Inputs are compared with outputs but
  // not with each other, since reading one file twice overwrites nothing.
  for (size_t i = 0; i < outputs.size(); i++) {
    for (size_t j = i + 1; j < outputs.size(); j++) {
      if (outputs[i].second == outputs[j].second) {
        *error = outputs[i].first + " and " + outputs[j].first + " name the same file: each output needs its own";
        return false;
      }
    }
    for (const auto& input : inputs) {
      if (outputs[i].second == input.second) {
        *error = outputs[i].first + " names the same file as " + input.first + ", which it would overwrite";
        return false;
      }
    }
  }
  return true;
}

// The status, or ExitWriteFailed with a message when standard output could
// not take everything written to it.
int Flushed(std::ostream& out, std::ostream& err, int status) {
  // Cleared first so that the reason given below cannot be a stale errno from some earlier,
  // unrelated call.
  errno = 0;
  out.flush();
  // The stream keeps its error state, so a write that failed long before this flush is noticed
  // here too.
  if (out) return status;
  // The command's own standard output keeps the reason of the write that failed.
  const auto* fd = dynamic_cast<const FdBuffer*>(out.rdbuf());
  // The buffer's own errno comes first because later calls may have changed the global one; EIO
  // stands in when neither holds a reason.
  const int reason = fd && fd->Errno() ? fd->Errno() : errno ? errno : EIO;
  err << "smmreset-sim: cannot write the standard output (" << std::strerror(reason) << ")\n";
  return ExitWriteFailed;
}


// The run and what the command writes of it.
int RunAndReport(const Options& o, const scenario::Script& script, scenario::RunOptions run,
                 const report::Style& style, OutputFile& trace_file, OutputFile& timeline_file,
                 OutputFile& coverage_file, std::ostream& out, std::ostream& err) {
  std::string error;
  // With --trace - the standard output carries JSON lines alone, so the summary moves to err to
  // keep that output parseable.
  const bool json_to_stdout = o.trace_file && *o.trace_file == "-";
  // In the process that runs the image (the watched child): the listings'
  // threads and the breakpoints' hits live there.
  if (o.coverage_file &&
      !image::StartCoverage(DebugFileOf(run.driver_path.empty() ? tools::ImagePath() : run.driver_path), error)) {
    err << "smmreset-sim: --coverage: " << error << '\n';
    return ExitBadInput;
  }
  // Messages are collected during the run and written after the summary, so they do not land in
  // the middle of the report.
  std::ostringstream failures;
  run.messages = &failures;
  scenario::RunResult r = scenario::Run(script, run);
  // This return has to stay ahead of everything below, which dereferences r.platform. It also
  // leaves before any output file is committed.
  if (r.exit_status == ExitBadInput) {
    err << "smmreset-sim: " << r.error << '\n';
    return ExitBadInput;
  }

  // A reference into the trace that r's platform holds, so it is usable only while r lives.
  const std::vector<sim::Event>& events = r.platform->trace.Events();
  std::ostream& summary = json_to_stdout ? err : out;
  // --quiet drops only the readable trace: JSON on the standard output and the summary are written
  // regardless.
  if (json_to_stdout) {
    r.platform->trace.WriteJsonLines(out);
  } else if (!o.quiet) {
    report::WriteReadableTrace(*r.platform, out, style);
  }
  report::WriteSummary(r, summary, style);
  // Starts as the run's own status; a failed write replaces it with ExitWriteFailed but does not
  // return, so the remaining outputs are still attempted.
  int status = r.exit_status;
  if (o.trace_file && !json_to_stdout) {
    r.platform->trace.WriteJsonLines(trace_file.Stream());
    if (!trace_file.Commit(&error)) {
      err << "smmreset-sim: --trace: " << error << '\n';
      status = ExitWriteFailed;
    }
  }
  if (o.timeline_file) {
    report::WriteTimeline(events, timeline_file.Stream(), report::TimelineClockOf(*r.platform));
    if (!timeline_file.Commit(&error)) {
      err << "smmreset-sim: --timeline: " << error << '\n';
      status = ExitWriteFailed;
    }
  }
  if (o.coverage_file) {
    // A report that could not be written is not committed; both failures end in the same status.
    if (!image::WriteCoverage(coverage_file.Stream(), ScenarioName(o), error)) {
      err << "smmreset-sim: --coverage: " << error << '\n';
      status = ExitWriteFailed;
    } else if (!coverage_file.Commit(&error)) {
      err << "smmreset-sim: --coverage: " << error << '\n';
      status = ExitWriteFailed;
    }
  }
  if (!failures.str().empty()) {
    summary << '\n';
    err << failures.str();
  }
  // Flushed comes last so that a full disk or closed pipe on the standard output overrides even a
  // completed run's status.
  return Flushed(out, err, status);
}

}  // namespace

// Work is ordered so that cheap refusals come first: subcommands, then options that only print,
// then the scenario and input files, the engine choice, the clash check, and only then the opening
// of outputs and the run.
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Dropping one argument makes the subcommand's name its argv[0], so its own options start at
  // index 1 as they do here.
  if (argc > 1 && std::string(argv[1]) == "diff") return Flushed(out, err, DiffMain(argc - 1, argv + 1, out, err));
  if (argc > 1 && std::string(argv[1]) == "sweep") {
    // The progress line only on the command's own terminal.
    std::ostream* progress = &err == &std::cerr && isatty(STDERR_FILENO) ? &err : nullptr;
    return Flushed(out, err, SweepMain(argc - 1, argv + 1, out, err, progress));
  }
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    err << "smmreset-sim: " << scenario::CutQuoted(error) << "\n(smmreset-sim --help lists the options)\n";
    return ExitBadInput;
  }
  if (o.help) {
    out << HelpText();
    return Flushed(out, err, ExitCompleted);
  }
  if (o.version) {
    out << "smmreset-sim " << ProjectVersion() << " (commit " << BuildCommit() << ")\n";
    return Flushed(out, err, ExitCompleted);
  }
  if (o.list) {
    if (!WriteList(*o.list, out, &error)) {
      err << "smmreset-sim: " << error << '\n';
      return ExitBadInput;
    }
    return Flushed(out, err, ExitCompleted);
  }

  scenario::Script script;
  // Loaded before --print-scenario is handled, so a scenario that cannot be loaded is refused
  // instead of printed.
  if (!scenario::LoadScenario(o.scenario, &script, &error)) {
    err << "smmreset-sim: " << error << '\n';
    return ExitBadInput;
  }
  if (o.print_scenario) {
    std::string text;
    // A built-in scenario is printed as its original text; for any other, this call fails and the
    // text of the parsed steps is printed instead.
    if (scenario::BuiltinScenarioText(o.scenario, &text, &error)) {
      out << text;
    } else {
      for (const scenario::Step& s : script.steps) out << s.text << '\n';
    }
    return Flushed(out, err, ExitCompleted);
  }

  if (o.image_file && !sim::CheckInputFile(*o.image_file, "image file", &error)) {
    err << "smmreset-sim: --image " << error << '\n';
    return ExitBadInput;
  }

  if (o.volume_file && !sim::CheckInputFile(*o.volume_file, "volume file", &error)) {
    err << "smmreset-sim: --volume " << error << '\n';
    return ExitBadInput;
  }

  scenario::RunOptions run;
  run.engine = o.engine;
  run.time_limit_ms = o.time_limit_ms;
  if (o.gdb_port) {
    sim::SetQemuDebuggerPort(*o.gdb_port);
    // Only a missing limit is replaced; one given on the command line still applies under gdb.
    if (!run.time_limit_ms) run.time_limit_ms = 0;  // a run stopped in gdb is not too slow
  }
  run.smram_lock = o.smram_lock;
  run.pool = o.pool;
  run.board = o.board;
  run.msrs = o.msrs;
  run.strict = o.strict;
  run.stack_bytes = o.stack_bytes;
  run.pcd = o.pcd;
  run.pm = o.pm;
  run.pm1_control = o.pm1_control;
  run.settings = o.settings;
  run.driver_path = o.image_file.value_or("");
  run.volume_path = o.volume_file.value_or("");
  // Must run before ChooseEngine, which is given these paths. Clearing driver_path also makes
  // --coverage fall back to the default image's debug file.
  if (!run.driver_path.empty() && sim::IsFirmwareFile(run.driver_path)) {
    run.volume_path = run.driver_path;  // a firmware file: dispatched, not loaded as a PE image
    run.driver_path.clear();
  }
  sim::EngineKind engine;
  if (!scenario::ChooseEngine(script, run, &engine, &error)) {
    err << "smmreset-sim: " << error << '\n';
    return ExitBadInput;
  }

  // Output files are created before the run, so a bad path runs nothing.
  const bool json_to_stdout = o.trace_file && *o.trace_file == "-";
  std::string named_twice;
  // The cast is null when a caller passes some other kind of stream, such as a string stream; the
  // process's real standard output then takes no part in the clash check.
  const auto* out_fd = dynamic_cast<const FdBuffer*>(out.rdbuf());
  // Runs ahead of the first Open, so a clash is refused before any output file is touched.
  if (!DistinctFiles(o, script, out_fd && out_fd->Fd() == STDOUT_FILENO, &named_twice)) {
    err << "smmreset-sim: " << named_twice << '\n';
    return ExitBadInput;
  }
  // Tests the engine actually chosen, not the --engine option, because the choice also depends on
  // the script and the run's settings.
  if (o.coverage_file && engine != sim::EngineKind::Image) {
    err << "smmreset-sim: --coverage records the shipped image's code as the image engine runs it (--engine image)\n";
    return ExitBadInput;
  }
  OutputFile trace_file, timeline_file, coverage_file;
  if (o.trace_file && !json_to_stdout && !trace_file.Open(*o.trace_file, &error)) {
    err << "smmreset-sim: --trace: " << error << '\n';
    return ExitWriteFailed;
  }
  if (o.timeline_file && !timeline_file.Open(*o.timeline_file, &error)) {
    err << "smmreset-sim: --timeline: " << error << '\n';
    return ExitWriteFailed;
  }

  if (o.coverage_file && !coverage_file.Open(*o.coverage_file, &error)) {
    err << "smmreset-sim: --coverage: " << error << '\n';
    return ExitWriteFailed;
  }

  // Image code shares the process it runs in: the image engine runs in a
  // child this process watches, unless a debugger wants it here.
  // Colour is asked of the command's own summary stream, in this process.
  report::Style style;
  // Picks the same stream RunAndReport will use for the summary; one without a descriptor gets no
  // colour.
  const auto* summary_fd = dynamic_cast<const FdBuffer*>((json_to_stdout ? err : out).rdbuf());
  style.colour = summary_fd && report::ColourWanted(summary_fd->Fd());
  // The parameters deliberately hide Main's streams: WatchedRun may hand the body others. The
  // captures are references, which holds because the body is called before Main returns.
  auto body = [&](std::ostream& out, std::ostream& err) {
    return RunAndReport(o, script, run, style, trace_file, timeline_file, coverage_file, out, err);
  };
  // This flush is for the command's own streams after the watched run; the direct call below needs
  // none, as RunAndReport ends with its own.
  if (engine == sim::EngineKind::Image && !RunInProcess()) return Flushed(out, err, WatchedRun(out, err, body));
  return body(out, err);
}

}  // namespace cli
