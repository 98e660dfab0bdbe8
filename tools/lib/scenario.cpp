// The scenario runner: builds the platform the steps describe, runs the
// driver and the boot on it and checks the expectations as it goes.
#include "tools/lib/scenario.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "s3/boot_script_layout.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/outside_boot_script.h"
#include "sim/firmware/outside_s3_save.h"
#include "tools/lib/builtin_scenarios.h"
#include "tools/lib/report.h"
#include "tools/lib/scenario_error_stop.h"
#include "tools/lib/scenario_lockbox.h"
#include "uefi/guids.h"

namespace scenario {

// Without a platform, as after a refused engine choice, and for a platform that has not stopped,
// the outcome is Returned.
sim::Outcome RunResult::Outcome() const {
  if (!platform) return sim::Outcome::Returned;
  return platform->Stopped().value_or(sim::Outcome::Returned);
}

// PlaceAddress resolves these names with its own chain of comparisons, so a name added here needs
// a branch there. Without one, Resolve sees address 0 and reports that the place does not exist.
const std::vector<std::string>& PlaceNames() {
  static const std::vector<std::string> names = {
      "s3-save-record",    "s3-save-table",     "comm-buffer",  "boot-script-record", "boot-script-smm-record",
      "boot-script-table", "lock-box-registry", "heap-registry", "restore-buffer"};
  return names;
}

// Reads only when the whole range lies in SMRAM, in one firmware allocation or in one loaded
// copy's image. A range that runs from one allocation into its neighbour is refused. On failure
// *out is left empty, and a size of 0 counts as a failure.
bool ReadSimMemory(const sim::Platform& platform, uint64_t addr, uint64_t size, std::vector<uint8_t>* out) {
  out->clear();
  // The second test refuses a range that wraps: 16 bytes at 0xFFFFFFFFFFFFFFF8 end at 8, which is
  // below the start. The comparisons in `inside` rely on this.
  if (size == 0 || addr + size < addr) return false;
  auto inside = [&](uint64_t start, uint64_t length) { return addr >= start && addr + size <= start + length; };
  bool owned = platform.firmware.InSmram(addr, size);
  for (const sim::Allocation& a : platform.firmware.Allocations()) {
    if (owned) break;
    owned = inside(a.address, a.size);
  }
  // An entry whose load failed has a null `copy` and owns no memory, hence the test before the
  // image's base is asked for.
  for (const sim::LoadedCopy& c : platform.Copies()) {
    if (owned) break;
    owned = c.copy && inside(reinterpret_cast<uint64_t>(c.copy->ImageBase()), c.copy->ImageSize());
  }
  if (!owned) return false;
  // Copied with a call that reports an unreadable page (a gap between a
  // loaded copy's segments) instead of faulting.
  std::vector<uint8_t> bytes(size);
  iovec local{bytes.data(), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  // The fallback works because write() given an unreadable address returns an error, where a plain
  // copy would raise a signal. Any other failure of process_vm_readv falls to the size comparison
  // below, as does a short read.
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Not allowed here: a pipe checks the address just as well.
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = true;
    // Each chunk is read back before the next is written, so the pipe never holds more than 4096
    // bytes and the write does not block with nobody reading. 10000 bytes go as 4096, 4096 and
    // 1808. When a write falls short, && skips the read, which would otherwise wait for bytes that
    // never come.
    for (uint64_t done = 0; ok && done < size;) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 4096));
      ok = write(fds[1], static_cast<const uint8_t*>(remote.iov_base) + done, chunk) == ssize_t(chunk) &&
           read(fds[0], bytes.data() + done, chunk) == ssize_t(chunk);
      done += chunk;
    }
    close(fds[0]);
    close(fds[1]);
    if (!ok) return false;
  } else if (n != static_cast<ssize_t>(size)) {
    return false;
  }
  *out = std::move(bytes);
  return true;
}

namespace {

// Puts the value together from the highest byte down, as little-endian memory holds it: bytes 10
// 32 00 00 00 00 00 00 give 0x3210. Unreadable memory gives 0, which PlaceAddress passes on and
// Resolve reports as a place that does not exist.
uint64_t ReadU64(const sim::Platform& p, uint64_t addr) {
  std::vector<uint8_t> b;
  if (!ReadSimMemory(p, addr, 8, &b)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

}  // namespace

// False means there is no platform or the name is unknown. A known place that does not exist yet
// returns true with *address 0, so callers have to test the address too. The answer is worked out
// afresh on each call, because records appear and move as the driver runs.
bool PlaceAddress(const RunResult& run, const std::string& name, uint64_t* address) {
  *address = 0;
  if (!run.platform) return false;
  const sim::Firmware& fw = run.platform->firmware;
  auto pcd = [&](const char* n) {
    const sim::PcdName* p = sim::FindPcdByName(n);
    return p ? fw.GetPcd64(*p->space, p->token) : 0;
  };
  if (name == "s3-save-record") {
    *address = pcd("S3SavePrivateDataAddress");
  } else if (name == "s3-save-table") {
    // The tables are reached through their records: the S3-save table's pointer is read at offset
    // 8 of its record, the boot script table's at offset 0. A record address of 0 is not followed.
    uint64_t record = pcd("S3SavePrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record + 8) : 0;
  } else if (name == "comm-buffer") {
    *address = pcd("S3SaveCommBufferAddress");
  } else if (name == "boot-script-record") {
    *address = pcd("BootScriptPrivateDataAddress");
  } else if (name == "boot-script-smm-record") {
    *address = pcd("BootScriptSmmPrivateDataAddress");
  } else if (name == "boot-script-table") {
    uint64_t record = pcd("BootScriptPrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record) : 0;
  } else if (name == "lock-box-registry") {
    *address = sim::LockBoxRegistryAddress(fw);
  } else if (name == "heap-registry") {
    *address = reinterpret_cast<uint64_t>(fw.FindDxeProtocol(guids::HeapRegistryProtocol));
  } else if (name == "restore-buffer") {
    *address = run.restore_buffer;
  } else {
    return false;
  }
  return true;
}

namespace {

// The comma operator stores the kind and yields true. For an unknown name *k keeps its value, so
// ChooseEngine sets a default before it calls this.
bool ParseEngine(const std::string& s, sim::EngineKind* k) {
  if (s == "hosted") return *k = sim::EngineKind::Hosted, true;
  if (s == "image") return *k = sim::EngineKind::Image, true;
  if (s == "hosted-settings") return *k = sim::EngineKind::HostedSettings, true;
  return false;
}

// The prefix is a literal, so std::uppercase touches only the digits: 255 gives "0xFF". Nothing is
// padded, so 1 gives "0x1".
std::string Hex(uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << std::uppercase << v;
  return o.str();
}

std::string Where(const Script& script, const Step& s) { return script.file + ":" + std::to_string(s.line); }

// Carries one script through one platform. Steps that describe tables the driver finds at load
// time are gathered in members until FirstLoad hands them over; register steps act on the machine
// at once. It holds references, so the script, the options and the result must outlive it.
class Runner {
 public:
  Runner(const Script& script, const RunOptions& options, RunResult& r) : script_(script), options_(options), r_(r) {}

  void Go();

 private:
  sim::Platform& P() { return *r_.platform; }
  void Apply(const Step& s);
  void FirstLoad();
  void Load(const Step& s);
  void Check(const Step& s);
  void Fail(const Step& s, const std::string& difference);
  void BadInput(const Step& s, const std::string& message);
  bool Resolve(const Step& s, const std::string& place, uint64_t offset, uint64_t* address);
  LockBoxModule* Module(const Step& s);
  void SetStatus(EFI_STATUS st) {
    status_ = st;
    have_status_ = true;
  }

  const Script& script_;
  const RunOptions& options_;
  RunResult& r_;
  bool stop_ = false;  // bad input met while running: nothing more runs
  // Set once the first copy has been loaded. FirstLoad depends on it, so SMRAM, HOB, boot script
  // and S3-save steps must come before the first load step to reach the firmware.
  bool loaded_ = false;
  size_t cursor_ = 0;  // index of the first event the next "expect event" looks at
  EFI_STATUS status_ = EFI_SUCCESS;
  // Kept apart from status_ because EFI_SUCCESS is itself a status a step can give, so no value of
  // status_ could mean "none yet".
  bool have_status_ = false;

  BuildSettingsTable settings_ = ShippedBuildSettings;
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_;
  sim::HobListBuilder hobs_;
  bool have_hobs_ = false;
  std::optional<sim::OutsideBootScriptOptions> boot_script_;
  std::optional<sim::OutsideS3SaveOptions> s3_;
  std::vector<std::vector<uint8_t>> hob_contents_;
};

// A failed expectation does not end the run: later steps still run and are checked. Only the first
// failure is kept in the result, while each one is written to the message stream if there is one.
// Run turns a non-empty failure into the exit status.
void Runner::Fail(const Step& s, const std::string& difference) {
  std::string text = Where(script_, s) + ": expectation failed: " + s.text + "\n  " + difference;
  if (r_.failure.empty()) {
    r_.failure = text;
    r_.failed_line = s.line;
  }
  if (options_.messages) *options_.messages << text << '\n';
}

// Unlike Fail, this ends the run: Go sees stop_ after the current step and returns without calling
// Finish. The caller must still leave its own step after calling it.
void Runner::BadInput(const Step& s, const std::string& message) {
  r_.error = Where(script_, s) + ": " + message;
  r_.exit_status = ExitBadInput;
  stop_ = true;
}

// Turns a place and an offset into an address. With an empty place the offset is the value itself,
// so plain numbers take the same path: "" with 0x20 gives 0x20, and a place at 0x1000 with 8 gives
// 0x1008. On false the failure has already been recorded, so callers just return.
bool Runner::Resolve(const Step& s, const std::string& place, uint64_t offset, uint64_t* address) {
  if (place.empty()) {
    *address = offset;
    return true;
  }
  uint64_t base = 0;
  PlaceAddress(r_, place, &base);
  if (base == 0) {
    Fail(s, "the place " + place + " does not exist (its address is 0)");
    return false;
  }
  *address = base + offset;
  return true;
}

// Opens the module on first use and keeps it in the result, so later steps work with the same one.
// The shared_ptr is made from a LockBoxModule pointer and so deletes it as that type, and the cast
// back relies on r_.module being filled here. On null, BadInput has already been called.
LockBoxModule* Runner::Module(const Step& s) {
  if (!r_.module) {
    std::string error;
    std::unique_ptr<LockBoxModule> m = LockBoxModule::Open(&error);
    if (!m) {
      BadInput(s, "the other SMM module is not available: " + error);
      return nullptr;
    }
    r_.module = std::shared_ptr<LockBoxModule>(m.release());
  }
  return static_cast<LockBoxModule*>(r_.module.get());
}

// Has to run before the first p.Load, since the driver looks for these tables while it loads. What
// no step described is not touched. The boot script and S3-save objects go into the result, so
// they last beyond this runner.
void Runner::FirstLoad() {
  sim::Platform& p = P();
  if (!smram_.empty()) p.firmware.SetSmramDescriptors(smram_);
  if (have_hobs_) p.firmware.PublishHobList(hobs_);
  if (boot_script_) {
    r_.boot_script = std::make_shared<sim::OutsideBootScript>(p.firmware, *boot_script_);
    r_.boot_script->PublishBeforeLoad();
  }
  if (s3_) {
    r_.s3_save = std::make_shared<sim::OutsideS3Save>(p.firmware, *s3_);
    r_.s3_save->InstallBeforeLoad();
  }
}

void Runner::Load(const Step& s) {
  sim::Platform& p = P();
  if (!loaded_) FirstLoad();
  sim::LoadOptions o;
  o.engine = r_.engine;
  o.in_smm = !s.flag;
  o.settings = settings_;
  o.path = options_.driver_path;
  // One step can load several copies, all with the same options. stop_ is tested as well, so bad
  // input ends the loop.
  for (uint64_t i = 0; i < s.n[0] && !stop_; i++) {
    sim::LoadedCopy& c = p.Load(o);
    // No copy on a platform that has stopped is an outcome of the run, not bad input, so only the
    // other case is reported as a driver that cannot be loaded.
    if (!c.copy && !p.Stopped()) {
      BadInput(s, "cannot load the driver: " + c.error);
      return;
    }
    // A copy whose entry did not return has no status to give, so "expect status" still sees the
    // one before it.
    if (c.returned) SetStatus(c.status);
    if (!loaded_) {
      loaded_ = true;
      // The module that fills the S3-save table does so once the driver
      // has published the record.
      if (r_.s3_save && s3_->fill_table) r_.s3_save->FillTable();
    }
  }
}

// Carries out one step in script order. Kinds without a case of their own reach the default and go
// to Check, so a new action needs a case here or it is silently ignored there.
void Runner::Apply(const Step& s) {
  sim::Platform& p = P();
  switch (s.kind) {
    case StepKind::Engine:
    case StepKind::Setting:
    case StepKind::ProtocolAbsent:
    case StepKind::TimeLimit:
      break;  // taken before the platform was built
    case StepKind::Pm: p.machine.PmRegister(static_cast<uint8_t>(s.n[0])) = static_cast<uint8_t>(s.n[1]); break;
    case StepKind::Pm1Control: p.machine.Pm1Control() = static_cast<uint16_t>(s.n[0]); break;
    case StepKind::Msr:
      if (s.flag) p.machine.EraseMsr(static_cast<uint32_t>(s.n[0]));
      else p.machine.SetMsr(static_cast<uint32_t>(s.n[0]), s.n[1]);
      break;
    case StepKind::Cpuid:
      p.machine.SetCpuid(static_cast<uint32_t>(s.n[0]), static_cast<uint32_t>(s.n[1]), static_cast<uint32_t>(s.n[2]),
                         static_cast<uint32_t>(s.n[3]), static_cast<uint32_t>(s.n[4]));
      break;
    case StepKind::Dr: p.machine.Dr(static_cast<unsigned>(s.n[0])) = s.n[1]; break;
    case StepKind::Cr4: p.machine.Cr4() = s.n[0]; break;
    case StepKind::Pcd: p.firmware.PlatformSetPcdByName(s.words[0], s.n[0]); break;
    case StepKind::Smram: {
      EFI_SMRAM_DESCRIPTOR d{};
      d.PhysicalStart = s.n[0];
      d.CpuStart = s.n[1];
      d.PhysicalSize = s.n[2];
      d.RegionState = s.n[3];
      smram_.push_back(d);
      break;
    }
    case StepKind::HobHeap: {
      // The block has the size the step names and starts as zeros, with the step's bytes copied
      // over its start: size 16 with 4 bytes leaves 12 zeros. The step may not hold more bytes
      // than that size.
      std::vector<uint8_t> contents(s.n[1], 0);
      std::copy(s.bytes.begin(), s.bytes.end(), contents.begin());
      hobs_.Heap(static_cast<uint32_t>(s.n[0]), contents, static_cast<uint8_t>(s.n[2]), static_cast<uint8_t>(s.n[3]));
      have_hobs_ = true;
      break;
    }
    case StepKind::HobGuid:
      hobs_.Guid(s.guid, s.bytes.data(), s.bytes.size());
      have_hobs_ = true;
      break;
    case StepKind::HobRaw:
      hobs_.Raw(s.bytes.data(), s.bytes.size());
      have_hobs_ = true;
      break;
    case StepKind::DebuggerHeader: {
      sim::DebuggerHeaderFields f;
      f.enabled = static_cast<uint8_t>(s.n[0]);
      f.buffered = static_cast<uint8_t>(s.n[1]);
      f.buffer_size = static_cast<uint16_t>(s.n[2]);
      f.count = static_cast<uint16_t>(s.n[3]);
      f.filter = s.n[4];
      hobs_.Heap(sim::DebuggerOutputHeaderHandle, sim::BuildDebuggerOutputHeader(f), 0, 1);
      have_hobs_ = true;
      break;
    }
    // Each such step builds fresh options and replaces those of an earlier one; nothing is merged.
    case StepKind::BootScriptRecord: {
      sim::OutsideBootScriptOptions o;
      if (s.flag) {
        o.table = false;
      } else {
        o.table_length = static_cast<uint32_t>(s.n[0]);
        o.table_pages = static_cast<uint16_t>(s.n[1]);
      }
      boot_script_ = o;
      break;
    }
    case StepKind::S3SaveTable:
    case StepKind::CommBuffer:
    case StepKind::NoCommBuffer: {
      // The first of these steps starts with everything off, and each step then switches only its
      // own part. A table step followed by a no-buffer step gives a filled table with neither
      // buffer nor handler; of several buffer steps the last one counts.
      if (!s3_) {
        s3_ = sim::OutsideS3SaveOptions{};
        s3_->fill_table = false;
        s3_->comm_buffer = false;
        s3_->handler = false;
      }
      if (s.kind == StepKind::S3SaveTable) {
        s3_->fill_table = true;
        if (!s.words.empty() && s.words[0] == "bad-signature") s3_->signature = 0x54335342u;  // "BS3T"
        if (!s.words.empty() && s.words[0] == "bad-marker") s3_->boundary = 0x01558845u;
      } else {
        s3_->comm_buffer = s3_->handler = s.kind == StepKind::CommBuffer;
      }
      break;
    }
    case StepKind::Fail: {
      sim::FaultRule rule;
      rule.service = s.words[0];
      rule.nth = s.n[0];
      rule.status = s.n[1];
      rule.persistent = s.flag;
      p.firmware.Faults().Add(rule);
      break;
    }
    case StepKind::SimulatorCpuid: p.machine.config.simulator_cpuid = s.flag; break;
    case StepKind::ErrorStopCycles: p.machine.config.error_stop_cycles = static_cast<unsigned>(s.n[0]); break;
    case StepKind::Load: Load(s); break;
    case StepKind::Phase: {
      enum sim::Phase ph;
      sim::ParsePhase(s.words[0], &ph);
      p.Phase(ph);
      break;
    }
    case StepKind::Reset:
      // A stopped platform runs no more code, so the step is passed over and status_ keeps its
      // earlier value. The expectations after it are still checked.
      if (p.Stopped()) break;
      p.CallResetSystem(static_cast<uint32_t>(s.n[0]));
      SetStatus(p.ResetLocateStatus());
      break;
    case StepKind::ErrorStop: {
      if (p.Stopped()) break;
      const sim::LoadedCopy* copy = nullptr;
      // Takes the last copy that really loaded; entries of failed loads have no `copy`.
      for (const sim::LoadedCopy& c : p.Copies())
        if (c.copy) copy = &c;
      if (!copy) break;
      std::string error;
      ErrorStopFunction fn = FindHostedErrorStop(*copy, sim::DefaultDriverPath(copy->engine), &error);
      if (!fn) {
        BadInput(s, error);
        break;
      }
      const uint32_t code = static_cast<uint32_t>(s.n[0]);
      // The function's result is dropped and no status is set, so an "expect status" after this
      // step still compares the status of an earlier one.
      p.Run([&] { (void)fn(code); }, true);
      break;
    }
    case StepKind::LockBoxSave: {
      // The module is opened before the stop is looked at, so a missing module is bad input even
      // when the platform has already stopped.
      LockBoxModule* m = Module(s);
      if (!m || p.Stopped()) break;
      // A length of 0 still gets a one-byte buffer, so a null pointer here means only that SMRAM
      // is full. Save is given the step's own length, 0 included.
      void* buffer = p.firmware.PlatformAllocateSmram(std::max<uint64_t>(s.n[0], 1));
      if (!buffer) {
        BadInput(s, "the other module's buffer of " + std::to_string(s.n[0]) + " bytes does not fit in SMRAM");
        break;
      }
      std::fill_n(static_cast<uint8_t*>(buffer), std::max<uint64_t>(s.n[0], 1), 0);
      std::copy(s.bytes.begin(), s.bytes.end(), static_cast<uint8_t*>(buffer));
      // Stays EFI_NOT_STARTED if Save ends without writing a status, and that value is then
      // recorded as the step's status.
      EFI_STATUS st = EFI_NOT_STARTED;
      m->Save(p, s.guid, buffer, s.n[0], &st);
      SetStatus(st);
      break;
    }
    case StepKind::LockBoxSetAttributes: {
      LockBoxModule* m = Module(s);
      if (!m || p.Stopped()) break;
      EFI_STATUS st = EFI_NOT_STARTED;
      m->SetAttributes(p, s.guid, s.n[0], &st);
      SetStatus(st);
      break;
    }
    case StepKind::LockBoxRestore: {
      LockBoxModule* m = Module(s);
      if (!m || p.Stopped()) break;
      EFI_STATUS st = EFI_NOT_STARTED;
      if (s.flag) {
        // A local copy, because Restore gets a pointer to the length and may change it while the
        // step itself is const.
        uint64_t length = s.n[0];
        void* buffer = p.firmware.PlatformAllocateSmram(std::max<uint64_t>(length, 1));
        if (!buffer) {
          BadInput(s, "the other module's buffer of " + std::to_string(length) + " bytes does not fit in SMRAM");
          break;
        }
        std::fill_n(static_cast<uint8_t*>(buffer), std::max<uint64_t>(length, 1), 0);
        // Recorded before the call, so the place "restore-buffer" can be checked even when the
        // restore fails. A later restore with a buffer replaces it.
        r_.restore_buffer = reinterpret_cast<uint64_t>(buffer);
        m->Restore(p, s.guid, buffer, &length, &st);
      } else {
        m->Restore(p, s.guid, nullptr, nullptr, &st);
      }
      SetStatus(st);
      break;
    }
    default:
      Check(s);
      break;
  }
}

std::string EventText(const sim::Event& e) { return sim::Trace::JsonLine(e); }

// Compares the state at this point of the script and reports differences through Fail. It leaves
// the platform as it is; only a matched "expect event" changes anything here, by moving cursor_.
void Runner::Check(const Step& s) {
  sim::Platform& p = P();
  const std::vector<sim::Event>& events = p.trace.Events();
  switch (s.kind) {
    case StepKind::ExpectEvent:
    case StepKind::ExpectNoEvent: {
      sim::Expect want(s.str);
      for (const EventValue& f : s.fields) {
        if (f.key == "fault") {
          want.Fault(f.value);
          continue;
        }
        if (f.place.empty()) {
          want.F(f.key, f.value);
          continue;
        }
        uint64_t a = 0;
        if (!Resolve(s, f.place, f.offset, &a)) return;
        want.F(f.key, sim::ExpectValue(a));
      }
      // The size of the trace stands for "not found". The search starts at cursor_, so expected
      // events must come in script order but may have others between them. A match at event 5
      // moves the cursor to 6. "Expect no event" searches the same stretch, up to the last event
      // so far, and leaves the cursor alone.
      size_t found = events.size();
      for (size_t i = cursor_; i < events.size(); i++) {
        if (want.Matches(events[i])) {
          found = i;
          break;
        }
      }
      if (s.kind == StepKind::ExpectNoEvent) {
        if (found != events.size()) Fail(s, "unexpected event #" + std::to_string(found) + ": " + EventText(events[found]));
        return;
      }
      if (found != events.size()) {
        cursor_ = found + 1;
        return;
      }
      std::string d = "no event " + want.Describe() +
                      (cursor_ == 0 ? std::string(" in the trace")
                                    : " after event #" + std::to_string(cursor_ - 1) + ", the previous match") +
                      " (" + std::to_string(events.size() - cursor_) + " events looked at)";
      // The closest events of that op: the most expected fields matching.
      std::vector<std::pair<int, size_t>> close;
      // Scores each event of the wanted op by how many expected fields match. Scores are stored
      // negated so that an ascending sort puts the best first, and the stable sort keeps ties in
      // trace order: events 7, 9 and 12 with scores 2, 3 and 2 are shown as 9, 7, 12.
      for (size_t i = cursor_; i < events.size(); i++) {
        if (events[i].op != s.str) continue;
        int score = 0;
        for (const auto& [key, value] : want.fields) {
          const sim::Field* f = events[i].Find(key);
          score += f && value.Matches(*f);
        }
        close.emplace_back(-score, i);
      }
      std::stable_sort(close.begin(), close.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = 0; k < close.size() && k < 3; k++) d += "\n  closest: " + EventText(events[close[k].second]);
      if (close.empty()) d += "\n  no event of op \"" + s.str + "\" there";
      Fail(s, d);
      return;
    }
    case StepKind::ExpectStatus:
      if (!have_status_) return Fail(s, "no step so far gave a status");
      if (status_ != s.n[0])
        Fail(s, "status " + report::StatusName(status_) + ", expected " + report::StatusName(s.n[0]));
      return;
    case StepKind::ExpectOutcome: {
      std::string got = sim::OutcomeName(p.Stopped().value_or(sim::Outcome::Returned));
      if (got != s.words[0]) {
        std::string why = p.StopReason().empty() ? "" : " (" + p.StopReason() + ")";
        Fail(s, "outcome " + got + why + ", expected " + s.words[0]);
      }
      return;
    }
    case StepKind::ExpectMemory: {
      uint64_t a = 0;
      if (!Resolve(s, s.words[0], s.n[0], &a)) return;
      std::vector<uint8_t> got;
      if (!ReadSimMemory(p, a, s.bytes.size(), &got))
        return Fail(s, Hex(a) + " .. +" + std::to_string(s.bytes.size()) + " is not memory the simulator owns");
      // Stops at the first byte that differs but prints both ranges whole, so the reader sees the
      // surroundings of the difference.
      for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != s.bytes[i]) {
          std::string g, w;
          for (size_t j = 0; j < got.size(); j++) {
            g += (j ? " " : "") + Hex(got[j]);
            w += (j ? " " : "") + Hex(s.bytes[j]);
          }
          return Fail(s, "byte " + std::to_string(i) + " at " + Hex(a + i) + " differs\n  got:      " + g +
                             "\n  expected: " + w);
        }
      }
      return;
    }
    case StepKind::ExpectField: {
      const report::RecordField* f = report::FindRecordField(s.words[0]);
      uint64_t a = 0;
      if (!Resolve(s, f->record, f->offset, &a)) return;
      std::vector<uint8_t> got;
      if (!ReadSimMemory(p, a, f->width, &got))
        return Fail(s, std::string("the record ") + f->record + " is not memory the simulator owns");
      uint64_t v = 0;
      // Builds the value from the last byte to the first, since the fields are little-endian:
      // bytes 34 12 give 0x1234. This holds for widths up to 8 bytes.
      for (size_t i = got.size(); i-- > 0;) v = (v << 8) | got[i];
      if (v != s.n[0]) Fail(s, s.words[0] + " is " + Hex(v) + ", expected " + Hex(s.n[0]));
      return;
    }
    case StepKind::ExpectPost:
      if (p.machine.PostDisplay() != s.n[0])
        Fail(s, "the POST display shows " + Hex(p.machine.PostDisplay()) + ", expected " + Hex(s.n[0]));
      return;
    case StepKind::ExpectDebug: {
      std::string got = report::DebugText(p.machine, s.words[0]);
      // An empty expected text asks for a back-end that received nothing. It needs its own case
      // because find("") succeeds on any text.
      bool ok = s.str.empty() ? got.empty() : got.find(s.str) != std::string::npos;
      if (!ok) {
        std::string shown;
        // Control and non-ASCII bytes are escaped so that the message stays on one line. Hex does
        // not pad, so byte 1 shows as \x1.
        for (char c : got) {
          if (c == '\n') shown += "\\n";
          else if (c == '\r') shown += "\\r";
          else if (c < 0x20 || c > 0x7E) shown += "\\x" + Hex(static_cast<uint8_t>(c)).substr(2);
          else shown += c;
        }
        Fail(s, "the " + s.words[0] + " back-end got \"" + shown + "\"");
      }
      return;
    }
    case StepKind::ExpectLockBox:
    case StepKind::ExpectNoLockBox:
    case StepKind::ExpectLockBoxCount: {
      std::vector<sim::LockBoxView> boxes = report::LockBoxes(p);
      if (s.kind == StepKind::ExpectLockBoxCount) {
        if (boxes.size() != s.n[0])
          Fail(s, std::to_string(boxes.size()) + " boxes in the shared list, expected " + std::to_string(s.n[0]));
        return;
      }
      const sim::LockBoxView* box = sim::FindLockBox(boxes, s.guid);
      if (s.kind == StepKind::ExpectNoLockBox) {
        if (box) Fail(s, "the box " + sim::GuidName(s.guid) + " exists");
        return;
      }
      if (!box) return Fail(s, "no box " + sim::GuidName(s.guid) + " (" + std::to_string(boxes.size()) + " boxes)");
      // Words come in pairs of key and place, with one number per pair as the offset: the pair at
      // words 2 and 3 uses n[1], hence i / 2. A key other than "length" or "attributes" compares
      // the buffer address.
      for (size_t i = 0; i + 1 < s.words.size(); i += 2) {
        const std::string& key = s.words[i];
        uint64_t want = 0;
        if (!Resolve(s, s.words[i + 1], s.n[i / 2], &want)) return;
        uint64_t got = key == "length" ? box->length : key == "attributes" ? box->attributes : box->buffer;
        if (got != want) return Fail(s, "the box's " + key + " is " + Hex(got) + ", expected " + Hex(want));
      }
      return;
    }
    case StepKind::ExpectMessages:
      if (p.firmware.Messages().size() != s.n[0])
        Fail(s, std::to_string(p.firmware.Messages().size()) + " SMM messages sent, expected " +
                    std::to_string(s.n[0]));
      return;
    default:
      return;
  }
}

// Goes through the script twice: first for what must be known before the platform is built or a
// driver loaded, then to apply the steps in order. Finish is reached even when expectations
// failed, but not after bad input.
void Runner::Go() {
  sim::FirmwareOptions fo;
  unsigned time_limit = sim::Runner::DefaultTimeLimitMs;
  // The position of these steps does not matter: a setting written after a load step applies to
  // that load too. When the time limit is given more than once, the last one holds.
  for (const Step& s : script_.steps) {
    if (s.kind == StepKind::Setting) sim::SetBuildSetting(settings_, s.words[0], s.n[0]);
    if (s.kind == StepKind::TimeLimit) time_limit = static_cast<unsigned>(s.n[0]);
    if (s.kind != StepKind::ProtocolAbsent) continue;
    const std::string& n = s.words[0];
    if (n == "smm-base2") fo.smm_base2 = false;
    if (n == "smm-access2") fo.smm_access2 = false;
    if (n == "smm-communication") fo.smm_communication = false;
    if (n == "sx-dispatch2") fo.sx_dispatch2 = false;
    if (n == "smbus") fo.smbus = false;
    if (n == "pcd-dxe") fo.pcd_dxe = false;
    if (n == "pcd-smm") fo.pcd_smm = false;
    if (n == "pcd-others") fo.pcd_others = false;
    if (n == "hob-list") fo.hob_list = false;
  }
  // Applied after the script's own settings, so the caller's value wins for the same name. The
  // time limit below works the same way.
  for (const auto& [name, value] : options_.settings) sim::SetBuildSetting(settings_, name, value);
  if (options_.time_limit_ms) time_limit = *options_.time_limit_ms;

  r_.platform = std::make_unique<sim::Platform>(fo);
  sim::Platform& p = P();
  p.runner.SetTimeLimitMs(time_limit);
  // These values go in before the first step, so here the order is the reverse of the settings: a
  // script step that sets the same PCD or register replaces the caller's value.
  for (const auto& [name, value] : options_.pcd) p.firmware.PlatformSetPcdByName(name, value);
  for (const auto& [reg, value] : options_.pm) p.machine.PmRegister(reg) = value;
  if (options_.pm1_control) p.machine.Pm1Control() = *options_.pm1_control;

  for (const Step& s : script_.steps) {
    Apply(s);
    if (stop_) return;
  }
  p.Finish();
}

}  // namespace

// The caller's engine comes first, then the script's, then the image engine if it is available,
// else the hosted one. Changed build settings and error-stop steps then limit the choice. On false
// *engine is left unset and *error says why.
bool ChooseEngine(const Script& script, const RunOptions& options, sim::EngineKind* engine, std::string* error) {
  std::optional<sim::EngineKind> chosen = options.engine;
  const Step* engine_step = nullptr;
  const Step* setting_step = nullptr;
  const Step* error_stop_step = nullptr;
  for (const Step& s : script.steps) {
    // The last engine step counts, while the first setting and the first error-stop step are kept,
    // as their lines are quoted in the messages.
    if (s.kind == StepKind::Engine) engine_step = &s;
    if (s.kind == StepKind::Setting && !setting_step) setting_step = &s;
    if (s.kind == StepKind::ErrorStop && !error_stop_step) error_stop_step = &s;
  }
  if (!chosen && engine_step) {
    sim::EngineKind k = sim::EngineKind::Hosted;
    ParseEngine(engine_step->words[0], &k);
    chosen = k;
  }
  const bool settings = setting_step || !options.settings.empty();
  if (settings) {
    if (chosen && *chosen == sim::EngineKind::Image) {
      *error = (setting_step ? Where(script, *setting_step) + ": this scenario" : std::string("--setting")) +
               " changes build settings: it runs on the hosted settings engine only (the image has the shipped "
               "settings)";
      return false;
    }
    // Also replaces an explicit choice of the plain hosted engine; only the image engine conflicts
    // with changed settings.
    chosen = sim::EngineKind::HostedSettings;
  }
  if (!chosen) chosen = sim::ImageEngineAvailable() ? sim::EngineKind::Image : sim::EngineKind::Hosted;
  // Applies to an image engine taken by default as well, so a script with an error-stop step has
  // to name a hosted engine wherever the image engine is available.
  if (error_stop_step && *chosen == sim::EngineKind::Image) {
    *error = Where(script, *error_stop_step) +
             ": the error-stop step calls the driver's ErrorStop directly, which only a hosted engine allows "
             "(run it with --engine hosted)";
    return false;
  }
  // Only an image engine that was asked for can get here unavailable, since the default checks
  // first. With a driver path given the test is passed over, and a driver that cannot be loaded is
  // reported by the load step.
  if (*chosen == sim::EngineKind::Image && options.driver_path.empty() && !sim::ImageEngineAvailable()) {
    *error = "the image engine is not available (this build has no image engine, or " +
             sim::DefaultDriverPath(sim::EngineKind::Image) + " was not built)";
    return false;
  }
  *engine = *chosen;
  return true;
}

// The exit status follows a fixed order: bad input, failed expectation, fault or time limit,
// completed. A fault with a failed expectation therefore counts as the failed expectation, and a
// fault the script expected still gives ExitFaultOrTimeLimit.
RunResult Run(const Script& script, const RunOptions& options) {
  RunResult r;
  r.scenario = script.file;
  if (!ChooseEngine(script, options, &r.engine, &r.error)) {
    r.exit_status = ExitBadInput;
    return r;
  }
  Runner runner(script, options, r);
  runner.Go();
  if (r.exit_status == ExitBadInput) return r;
  const sim::Outcome o = r.Outcome();
  if (!r.failure.empty()) {
    r.exit_status = ExitExpectationFailed;
  } else if (o == sim::Outcome::Fault || o == sim::Outcome::TimeLimit) {
    r.exit_status = ExitFaultOrTimeLimit;
  } else {
    r.exit_status = ExitCompleted;
  }
  return r;
}

// Failed expectations, faults and time limits still count as success here, since the trace up to
// that point is what the caller wants. Only a scenario that cannot be read or run gives false, and
// *trace is then not touched. The engine passed in overrides the scenario's engine step.
bool RunScenarioTrace(const std::vector<std::string>& scenario, sim::EngineKind engine,
                      std::vector<sim::Event>* trace, std::string* error) {
  Script script;
  if (!LoadScenario(scenario, &script, error)) return false;
  RunOptions options;
  options.engine = engine;
  RunResult r = Run(script, options);
  if (r.exit_status == ExitBadInput) {
    *error = r.error;
    return false;
  }
  *trace = r.platform->trace.Events();
  return true;
}

}  // namespace scenario
