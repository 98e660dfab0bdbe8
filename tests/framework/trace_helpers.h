// Small helpers of the platform-based start-up and configuration tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"

namespace spine_test {

inline std::vector<sim::Event> Since(const sim::Platform& p, size_t mark) {
  return std::vector<sim::Event>(p.trace.Events().begin() + mark, p.trace.Events().end());
}

// Driver calls of these services (platform set-up calls left out).
inline sim::OpFilter Services(std::set<std::string> names) {
  return sim::OpFilter::Where([names](const sim::Event& e) {
    return e.op == "call" && e.Text("by") != "platform" && names.count(e.Text("service")) != 0;
  });
}

// Every event the firmware or machine marked as a caller's mistake.
inline std::vector<std::string> Faults(const sim::Platform& p) {
  std::vector<std::string> found;
  for (const sim::Event& e : p.trace.Events()) {
    if (!e.fault.empty()) found.push_back(sim::Trace::JsonLine(e));
  }
  return found;
}

// Index of the first event matching row (or the end).
inline size_t IndexOf(const sim::Platform& p, const sim::Expect& row, size_t from = 0) {
  const auto& events = p.trace.Events();
  for (size_t i = from; i < events.size(); i++) {
    if (row.Matches(events[i])) return i;
  }
  return events.size();
}

// The settings variant with assertion stops off, so a load that other
// libraries object to (no SMST, for one) still reaches the module entry.
inline sim::LoadOptions QuietSettings(bool in_smm, EFI_MEMORY_TYPE code_type = EfiRuntimeServicesCode) {
  sim::LoadOptions options;
  options.engine = sim::EngineKind::HostedSettings;
  options.in_smm = in_smm;
  options.code_type = code_type;
  options.settings.AssertStopEnable = FALSE;
  return options;
}

}  // namespace spine_test
