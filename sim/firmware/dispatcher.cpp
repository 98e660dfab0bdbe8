#include "sim/firmware/dispatcher.h"

#include <cstring>
#include <unordered_map>

#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace sim {
namespace {

// The files ordered BEFORE and AFTER each file, found once: GUID to the
// waiting files' indexes, in volume order.
class Orderings {
 public:
  explicit Orderings(const std::vector<DispatchFile>& files) {
    for (size_t j = 0; j < files.size(); j++) {
      const std::optional<Depex>& e = files[j].depex;
      if (!e || !e->Ordering()) continue;
      List& l = by_target_[Key(e->ops[0].guid)];
      (e->ops[0].opcode == EFI_DEP_BEFORE ? l.before : l.after).push_back(j);
    }
  }
  // Files to load just before (or after) a file of this name.
  const std::vector<size_t>& Of(const EFI_GUID& name, uint8_t opcode) const {
    auto it = by_target_.find(Key(name));
    if (it == by_target_.end()) return none_;
    return opcode == EFI_DEP_BEFORE ? it->second.before : it->second.after;
  }

 private:
  struct List {
    std::vector<size_t> before, after;
  };
  static std::string Key(const EFI_GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }
  std::unordered_map<std::string, List> by_target_;
  std::vector<size_t> none_;
};

// At most this many absent protocols are named in a line; the rest are
// counted, so one expression cannot make a line of megabytes.
constexpr size_t NamedWaits = 8;

class Rounds {
 public:
  Rounds(Firmware& fw, const std::vector<DispatchFile>& files, const DispatchHooks& hooks, std::vector<bool>& done,
         DispatchReport& report)
      : fw_(fw), files_(files), hooks_(hooks), done_(done), report_(report), orderings_(files) {}

  void Run() {
    for (unsigned round = 1; !Ended(); round++) {
      bool loaded = false;
      for (size_t i = 0; i < files_.size() && !Ended(); i++) {
        if (done_[i] || !Ready(i)) continue;
        Load(i, round);
        loaded = true;
      }
      if (!loaded) break;
    }
    for (size_t i = 0; i < files_.size() && !Ended(); i++) {
      if (!done_[i]) Left(i);
    }
  }

 private:
  // The run stopped during a load, or the dispatcher's own work passed the
  // time limit; checked in every loop over the files.
  bool Ended() {
    if (!report_.stopped && hooks_.time_up && hooks_.time_up()) report_.stopped = report_.time_up = true;
    return report_.stopped;
  }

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

  // Loads file i with the files ordered before and after it, each of those
  // with its own, depth first, on a stack of our own: a chain of orderings
  // as long as the volume allows never deepens the host stack.
  void Load(size_t i, unsigned round) {
    struct Frame {
      size_t file;
      bool loaded;  // its own load is done: its AFTER files are next
      size_t next;  // in the list of the current kind
    };
    std::vector<Frame> stack{{i, false, 0}};
    done_[i] = true;  // first, so an ordering that names itself cannot loop
    while (!stack.empty() && !Ended()) {
      Frame& top = stack.back();
      const std::vector<size_t>& list =
          orderings_.Of(files_[top.file].name, top.loaded ? EFI_DEP_AFTER : EFI_DEP_BEFORE);
      while (top.next < list.size() && done_[list[top.next]]) top.next++;
      if (top.next < list.size()) {
        const size_t j = list[top.next++];
        done_[j] = true;
        stack.push_back({j, false, 0});
      } else if (!top.loaded) {
        top.loaded = true;
        top.next = 0;
        LoadOne(top.file, round);
      } else {
        stack.pop_back();
      }
    }
  }

  void LoadOne(size_t i, unsigned round) {
    const DispatchFile& f = files_[i];
    fw_.GetTrace().Add(Event("dispatch")
                           .Str("file", GuidRegistryForm(f.name))
                           .Str("name", DispatchFileName(f))
                           .Str("world", WorldName(f.world))
                           .Int("round", round));
    DispatchEntry& entry = report_.files[i];
    std::string error;
    if (hooks_.load(i, &error)) {
      entry.dispatched = true;
      entry.round = round;
    } else {
      entry.load_error = error;
      entry.reason = "cannot be loaded: " + error;
      Note(f, "", entry.reason);
    }
    if (hooks_.stopped()) report_.stopped = true;
  }

  void Left(size_t i) {
    const DispatchFile& f = files_[i];
    DispatchEntry& entry = report_.files[i];
    const Depex& e = *f.depex;  // a file without an expression is always ready
    if (e.OnRequest()) {
      entry.reason = "waits for a schedule request";
    } else if (e.Ordering()) {
      entry.reason = std::string("is to load ") + (e.ops[0].opcode == EFI_DEP_BEFORE ? "before" : "after") +
                     " file " + GuidName(e.ops[0].guid) + ", which was not dispatched";
    }
    for (const EFI_GUID& g : e.Pushed()) {
      if (!Installed(f.world, g)) entry.waits_for.push_back(g);
    }
    std::string waits;
    for (size_t k = 0; k < entry.waits_for.size() && k < NamedWaits; k++)
      waits += (k ? " " : "") + GuidName(entry.waits_for[k]);
    if (entry.waits_for.size() > NamedWaits)
      waits += " and " + std::to_string(entry.waits_for.size() - NamedWaits) + " more";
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
  const Orderings orderings_;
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
