#include "tools/cli/cli.h"

#include <fstream>
#include <sstream>
#include <string>

#include "tools/cli/options.h"
#include "tools/lib/builtin_scenarios.h"
#include "tools/lib/input_file.h"
#include "tools/lib/report.h"
#include "tools/lib/timeline.h"

namespace cli {

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    err << "smmreset-sim: " << error << "\n(smmreset-sim --help lists the options)\n";
    return ExitBadInput;
  }
  if (o.help) {
    out << HelpText();
    return ExitCompleted;
  }

  scenario::Script script;
  if (!scenario::LoadScenario(o.scenario, &script, &error)) {
    err << "smmreset-sim: " << error << '\n';
    return ExitBadInput;
  }
  if (o.print_scenario) {
    std::string text;
    if (scenario::BuiltinScenarioText(o.scenario, &text, &error)) {
      out << text;
    } else {
      for (const scenario::Step& s : script.steps) out << s.text << '\n';
    }
    return ExitCompleted;
  }

  if (o.image_file && !scenario::CheckInputFile(*o.image_file, "image file", &error)) {
    err << "smmreset-sim: --image " << error << '\n';
    return ExitBadInput;
  }

  scenario::RunOptions run;
  run.engine = o.engine;
  run.time_limit_ms = o.time_limit_ms;
  run.pcd = o.pcd;
  run.pm = o.pm;
  run.pm1_control = o.pm1_control;
  run.settings = o.settings;
  run.driver_path = o.image_file.value_or("");
  sim::EngineKind engine;
  if (!scenario::ChooseEngine(script, run, &engine, &error)) {
    err << "smmreset-sim: " << error << '\n';
    return ExitBadInput;
  }

  // Output files are opened before the run, so a bad path runs nothing.
  std::ofstream trace_file, timeline_file;
  const bool json_to_stdout = o.trace_file && *o.trace_file == "-";
  if (o.trace_file && !json_to_stdout) {
    trace_file.open(*o.trace_file);
    if (!trace_file) {
      err << "smmreset-sim: cannot write " << *o.trace_file << '\n';
      return ExitBadInput;
    }
  }
  if (o.timeline_file) {
    timeline_file.open(*o.timeline_file);
    if (!timeline_file) {
      err << "smmreset-sim: cannot write " << *o.timeline_file << '\n';
      return ExitBadInput;
    }
  }

  std::ostringstream failures;
  run.messages = &failures;
  scenario::RunResult r = scenario::Run(script, run);
  if (r.exit_status == ExitBadInput) {
    err << "smmreset-sim: " << r.error << '\n';
    return ExitBadInput;
  }

  const std::vector<sim::Event>& events = r.platform->trace.Events();
  std::ostream& summary = json_to_stdout ? err : out;
  if (json_to_stdout) {
    r.platform->trace.WriteJsonLines(out);
  } else if (!o.quiet) {
    report::WriteReadableTrace(events, r.platform->machine, out);
  }
  report::WriteSummary(r, summary);
  if (trace_file.is_open()) r.platform->trace.WriteJsonLines(trace_file);
  if (timeline_file.is_open()) report::WriteTimeline(events, timeline_file);
  if (!failures.str().empty()) {
    summary << '\n';
    err << failures.str();
  }
  return r.exit_status;
}

}  // namespace cli
