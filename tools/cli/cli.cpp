#include "tools/cli/cli.h"

#include <fstream>
#include <string>

#include "tools/cli/options.h"
#include "tools/cli/report.h"
#include "tools/lib/platform.h"

namespace cli {
namespace {

const char* ResetTypeName(uint32_t type) {
  switch (type) {
    case 0: return "cold";
    case 1: return "warm";
    case 2: return "shutdown";
  }
  return nullptr;
}

void WriteSummary(const sim::Platform& p, const sim::LoadedCopy& copy, const Options& o, std::ostream& out) {
  const sim::Outcome outcome = p.Stopped().value_or(sim::Outcome::Returned);
  out << "\nengine:        " << sim::EngineKindName(copy.engine) << '\n';
  if (o.command == Options::Command::Reset) {
    const char* n = ResetTypeName(o.reset_type);
    out << "reset type:    " << o.reset_type << (n ? std::string(" (") + n + ")" : "") << '\n';
  }
  out << "outcome:       " << sim::OutcomeName(outcome);
  if (!p.StopReason().empty()) out << " (" << p.StopReason() << ")";
  out << '\n';
  out << "image status:  ";
  if (copy.returned) {
    out << StatusName(copy.status);
  } else if (!copy.error.empty()) {
    out << "not loaded: " << copy.error;
  } else {
    out << "none (the entry did not return)";
  }
  out << '\n';
  if (o.command == Options::Command::Reset && copy.returned && EfiError(p.ResetLocateStatus()))
    out << "reset call:    SmmResetProtocol not found (" << StatusName(p.ResetLocateStatus()) << ")\n";
  char display[16];
  std::snprintf(display, sizeof display, "0x%08X", p.machine.PostDisplay());
  out << "POST display:  " << display << '\n';
}

}  // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    err << "smmreset-sim: " << error << "\n(smmreset-sim --help lists the options)\n";
    return ExitBadInput;
  }
  if (o.help) {
    out << HelpText;
    return ExitCompleted;
  }

  sim::LoadOptions load;
  if (!o.settings.empty()) {
    load.engine = sim::EngineKind::HostedSettings;
    for (const auto& [name, value] : o.settings) sim::SetBuildSetting(load.settings, name, value);
  } else if (o.engine) {
    load.engine = *o.engine;
  } else {
    load.engine = sim::ImageEngineAvailable() ? sim::EngineKind::Image : sim::EngineKind::Hosted;
  }
  if (load.engine == sim::EngineKind::Image && !sim::ImageEngineAvailable()) {
    err << "smmreset-sim: the image engine is not available in this build (or the image was not built)\n";
    return ExitNotRun;
  }

  std::ofstream trace_file;
  const bool json_to_stdout = o.trace_file && *o.trace_file == "-";
  if (o.trace_file && !json_to_stdout) {
    trace_file.open(*o.trace_file);
    if (!trace_file) {
      err << "smmreset-sim: cannot write " << *o.trace_file << '\n';
      return ExitBadInput;
    }
  }

  sim::Platform p;
  if (o.time_limit_ms) p.runner.SetTimeLimitMs(*o.time_limit_ms);
  for (const auto& [name, value] : o.pcd) p.firmware.PlatformSetPcdByName(name, value);
  for (const auto& [reg, value] : o.pm) p.machine.PmRegister(reg) = value;
  if (o.pm1_control) p.machine.Pm1Control() = *o.pm1_control;

  sim::LoadedCopy& copy = p.Load(load);
  if (!copy.copy) {
    err << "smmreset-sim: " << copy.error << '\n';
    return ExitNotRun;
  }
  if (o.command == Options::Command::Reset) p.CallResetSystem(o.reset_type);
  p.Finish();

  const auto& events = p.trace.Events();
  if (json_to_stdout) {
    p.trace.WriteJsonLines(out);
    WriteSummary(p, copy, o, err);
  } else {
    WriteReadableTrace(events, p.machine, out);
    WriteSummary(p, copy, o, out);
    if (trace_file.is_open()) p.trace.WriteJsonLines(trace_file);
  }

  const sim::Outcome outcome = p.Stopped().value_or(sim::Outcome::Returned);
  if (outcome == sim::Outcome::Fault || outcome == sim::Outcome::TimeLimit) return ExitFaultOrTime;
  return ExitCompleted;
}

}  // namespace cli
