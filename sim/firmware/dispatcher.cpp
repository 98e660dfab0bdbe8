/*
 * Loads firmware files in repeated passes until a pass loads nothing or the run stops. Dispatch
 * prepares the report and the done flags, then hands both to Rounds, whose Run asks Ready about
 * each waiting file and calls Load for those that pass. Load in turn pulls in the files ordered
 * before and after the one it loads, so one pass may go several loads deep. The file list, the
 * done flags and the report entries share one index, which must stay the same throughout. Files
 * still waiting at a normal end get a reason from Left.
 */
#include "sim/firmware/dispatcher.h"

#include <cstring>

#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace sim {
namespace {

// Holds references only, so the arguments must outlive it. Dispatch creates one for a single Run.
class Rounds {
 public:
  Rounds(Firmware& fw, const std::vector<DispatchFile>& files, const DispatchHooks& hooks, std::vector<bool>& done,
         DispatchReport& report)
      : fw_(fw), files_(files), hooks_(hooks), done_(done), report_(report) {}

  // A file at index 0 that needs a protocol installed by file 1 fails its turn in round 1, loads
  // in round 2, and round 3 finds nothing and ends the loop. The loop is finite because Load marks
  // its file done before anything else, so a round that counts as loaded uses up at least one
  // file.
  void Run() {
    for (unsigned round = 1; !report_.stopped; round++) {
      bool loaded = false;
      for (size_t i = 0; i < files_.size() && !report_.stopped; i++) {
        if (done_[i] || !Ready(i)) continue;
        Load(i, round);
        loaded = true;
      }
      if (!loaded) break;
    }
    if (report_.stopped) return;
    for (size_t i = 0; i < files_.size(); i++) {
      if (!done_[i]) Left(i);
    }
  }

 private:
  bool Installed(World world, const EFI_GUID& g) const {
    return fw_.HasProtocol(World::Dxe, g) || (world == World::Smm && fw_.HasProtocol(World::Smm, g));
  }

  bool Ready(size_t i) const {
    const DispatchFile& f = files_[i];
    if (!f.depex) return true;
    // Orderings are loaded from Ordered when their target loads, not on their own turn.
    if (f.depex->OnRequest() || f.depex->Ordering()) return false;
    return EvaluateDepex(*f.depex, [&](const EFI_GUID& g) { return Installed(f.world, g); });
  }

  // Files ordered BEFORE or AFTER file i that still wait.
  void Ordered(size_t i, uint8_t opcode, unsigned round) {
    for (size_t j = 0; j < files_.size() && !report_.stopped; j++) {
      const std::optional<Depex>& e = files_[j].depex;
      // The done check comes fresh for each file, because a Load earlier in this loop may have
      // taken later files with it.
      if (done_[j] || !e || !e->Ordering() || e->ops[0].opcode != opcode) continue;
      // Load looks for files ordered around j as well, so chains resolve by recursion: with C
      // before B and B before A, loading A loads C, then B, then A.
      if (GuidEqual(e->ops[0].guid, files_[i].name)) Load(j, round);
    }
  }

  void Load(size_t i, unsigned round) {
    done_[i] = true;  // first, so an ordering that names itself cannot loop
    Ordered(i, EFI_DEP_BEFORE, round);
    // A stop inside a BEFORE file ends here, before file i gets its dispatch event; its entry
    // stays not dispatched.
    if (report_.stopped) return;
    const DispatchFile& f = files_[i];
    fw_.GetTrace().Add(Event("dispatch")
                           .Str("file", GuidRegistryForm(f.name))
                           .Str("name", DispatchFileName(f))
                           .Str("world", WorldName(f.world))
                           .Int("round", round));
    DispatchEntry& entry = report_.files[i];
    std::string error;
    // A refused load leaves the file marked done, so later rounds do not try it again.
    if (hooks_.load(i, &error)) {
      entry.dispatched = true;
      entry.round = round;
    } else {
      entry.load_error = error;
      entry.reason = "cannot be loaded: " + error;
      Note(f, "", entry.reason);
    }
    if (hooks_.stopped()) {
      report_.stopped = true;
      return;
    }
    Ordered(i, EFI_DEP_AFTER, round);
  }

  // Run calls this only after a normal end, since a stopped run says nothing about what a file was
  // waiting for.
  void Left(size_t i) {
    const DispatchFile& f = files_[i];
    DispatchEntry& entry = report_.files[i];
    const Depex& e = *f.depex;  // a file without an expression is always ready
    std::string waits;
    if (e.OnRequest()) {
      entry.reason = "waits for a schedule request";
    } else if (e.Ordering()) {
      entry.reason = std::string("is to load ") + (e.ops[0].opcode == EFI_DEP_BEFORE ? "before" : "after") +
                     " file " + GuidName(e.ops[0].guid) + ", which was not dispatched";
    }
    // An ordering pushes nothing, so this loop leaves its reason alone. A file with SOR keeps the
    // reason set above but still lists its absent protocols.
    for (const EFI_GUID& g : e.Pushed()) {
      if (Installed(f.world, g)) continue;
      entry.waits_for.push_back(g);
      waits += (waits.empty() ? "" : " ") + GuidName(g);
    }
    // No absent protocol means the expression itself is false, as with PUSH a, NOT, END when a is
    // installed.
    if (entry.reason.empty()) {
      entry.reason = waits.empty() ? "its dependency expression is false" : "waits for " + waits;
    }
    Note(f, waits, entry.reason);
  }

  void Note(const DispatchFile& f, const std::string& waits, const std::string& reason) {
    fw_.GetTrace().Add(Event("not-dispatched")
                           .Str("file", GuidRegistryForm(f.name))
                           .Str("name", DispatchFileName(f))
                           .Str("world", WorldName(f.world))
                           .Str("waits_for", waits)
                           .Str("reason", reason));
  }

  Firmware& fw_;
  const std::vector<DispatchFile>& files_;
  const DispatchHooks& hooks_;
  std::vector<bool>& done_;
  DispatchReport& report_;
};

}  // namespace

// True for a report with no files.
bool DispatchReport::AllDispatched() const {
  for (const DispatchEntry& e : files) {
    if (!e.dispatched) return false;
  }
  return true;
}

std::string DispatchFileName(const DispatchFile& f) { return f.ui.empty() ? GuidRegistryForm(f.name) : f.ui; }

DispatchReport Dispatch(Firmware& fw, const std::vector<DispatchFile>& files, const DispatchHooks& hooks,
                        std::vector<bool>* done) {
  std::vector<bool> local;
  if (done == nullptr) done = &local;
  // Flags from an earlier call are kept and files added since then start as not done. The caller
  // must therefore keep earlier files at the same indexes.
  done->resize(files.size(), false);
  DispatchReport report;
  report.files.resize(files.size());
  for (size_t i = 0; i < files.size(); i++) report.files[i].dispatched = (*done)[i];
  Rounds(fw, files, hooks, *done, report).Run();
  return report;
}

}  // namespace sim
