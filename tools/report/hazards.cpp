// The hazards of a run, grouped by handler and by platform requirement.
#include "tools/report/hazards.h"

#include <map>
#include <string>
#include <vector>

#include "tools/report/report_style.h"
#include "tools/report/report_text.h"

namespace report {
namespace {

// Sorts a run's SMM callouts and DXE accesses to SMRAM into groups and prints them as the hazards
// section. WriteHazards feeds each event to HazardGroups::Add, callouts first, with the scenario's
// verdict on whether it is allowed. Write comes last, because its headline needs the final totals.
// Groups stay in the order they first appeared, which fixes the order of the printed lines.
constexpr size_t kEventsShown = 12;  // the rest are in the trace

// One printed line. Hole, path and requirement together are the key; the counts in `kinds` add up
// to events.size(), and `allowed` is never above it.
struct HazardGroup {
  std::string hole;         // "SMM callouts" or "SMRAM from DXE"
  std::string path;         // the handlers running
  std::string requirement;  // README, Platform requirements
  std::vector<std::pair<std::string, size_t>> kinds;  // "read" 15, in order of first use
  std::vector<uint64_t> events;
  size_t allowed = 0;
};

class HazardGroups {
 public:
  void Add(const std::string& hole, const std::string& path, const std::string& requirement, const std::string& kind,
           uint64_t seq, bool allowed) {
    // Points into groups_, so it holds only until the next emplace_back, which may move the
    // groups.
    HazardGroup* g = nullptr;
    for (HazardGroup& candidate : groups_)
      if (candidate.hole == hole && candidate.path == path && candidate.requirement == requirement) g = &candidate;
    if (!g) g = &groups_.emplace_back(HazardGroup{hole, path, requirement, {}, {}, 0});
    bool counted = false;
    for (auto& [k, n] : g->kinds)
      if (k == kind) counted = (++n, true);
    if (!counted) g->kinds.emplace_back(kind, 1);
    g->events.push_back(seq);
    // The bool adds 0 or 1.
    g->allowed += allowed;
    total_++;
    allowed_ += allowed;
  }

  void Write(const std::string& smram_lock, std::ostream& out) const {
    out << "hazards:       ";
    // Returning here also keeps a run with no hazards from reading as "all allowed", since 0 == 0
    // below.
    if (!total_) {
      out << "none where SMRAM is locked (no SMM callout, no DXE access to SMRAM after SMM ready-to-lock)\n";
      return;
    }
    out << Toned(allowed_ == total_ ? Tone::Quiet : Tone::Warn, std::to_string(total_)) << " where SMRAM is locked ("
        << smram_lock << "), " << (allowed_ == total_ ? "all" : std::to_string(allowed_))
        << " allowed by the scenario, by README requirement:\n";
    // A heading is printed only when it differs from the group just before. Two requirements under
    // one handler share it if adjacent; if another handler's group sits between them, the heading
    // comes again.
    std::string last;
    for (const HazardGroup& g : groups_) {
      const std::string heading = g.hole + " in " + Escaped(g.path);
      if (heading != last) out << "  " << heading << ":\n";
      last = heading;
      out << "    " << g.events.size() << " under \"" << g.requirement << "\" (";
      for (size_t i = 0; i < g.kinds.size(); i++)
        out << (i ? ", " : "") << g.kinds[i].first << ' ' << g.kinds[i].second;
      out << "), ";
      // A group is created together with its first event, so equal counts here mean at least one
      // event, never an empty group.
      if (g.allowed == g.events.size()) out << Toned(Tone::Quiet, "allowed");
      else if (g.allowed) out << Toned(Tone::Warn, std::to_string(g.events.size() - g.allowed) + " not allowed");
      else out << Toned(Tone::Warn, "not allowed");
      out << ":";
      // With 15 events the first 12 numbers are listed, then "and 3 more".
      for (size_t i = 0; i < g.events.size() && i < kEventsShown; i++) out << " #" << g.events[i];
      if (g.events.size() > kEventsShown) out << " and " << g.events.size() - kEventsShown << " more";
      out << '\n';
    }
  }

 private:
  std::vector<HazardGroup> groups_;
  size_t total_ = 0, allowed_ = 0;
};

}  // namespace

void WriteHazards(const scenario::RunResult& run, std::ostream& out) {
  const sim::Firmware& fw = run.platform->firmware;
  HazardGroups groups;
  for (const sim::Callout& c : fw.Callouts())
    groups.Add("SMM callouts", c.path, "The PCD protocol in the SMM database", c.service, c.seq,
               scenario::HoleAllowed(run.allows, "callout", c.service, c.path));
  for (const sim::SmramAccess& a : fw.SmramAccesses()) {
    // Running the hand-off's code and writing its record need SMRAM open to
    // DXE; the reads of the driver's data and the arguments are the others.
    const char* requirement = a.kind == "code" || a.kind == "write" ? "SMRAM open to DXE code until ready-to-boot"
                                                                     : "Every other DXE access to SMRAM the design makes";
    groups.Add("SMRAM from DXE", a.path, requirement, a.kind, a.seq,
               scenario::HoleAllowed(run.allows, "smram-from-dxe", a.kind, a.path));
  }
  groups.Write("smram-lock " + std::string(sim::SmramLockName(fw.GetSmramLock())), out);
}

}  // namespace report
