// The simulated platform as tests and smmreset-sim use it.
#include "tools/platform/platform.h"

#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "sim/engine/hosted_engine.h"
#include "sim/trace/hex.h"
#include "tools/platform/paths.h"

namespace sim {
namespace {

constexpr uint16_t SoftwareSmiCommandPort = 0xB2;

// The interface record of SmmResetProtocol as other SMM code sees it.
struct ResetProtocolInterface {
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
};

// The hosted copies' machine table: each access is bracketed for the
// runner (time-limit safe point; a stop the machine asks for takes effect
// once the machine's frames have returned).
template <typename F>
auto Access(void* context, F f) {
  Platform* p = static_cast<Platform*>(context);
  p->runner.EnterAccess();
  const HostedMachineOps& m = *p->machine.HostedOps();
  if constexpr (std::is_void_v<decltype(f(m))>) {
    f(m);
    p->runner.LeaveAccess();
  } else {
    auto v = f(m);
    p->runner.LeaveAccess();
    return v;
  }
}

uint32_t OpsIoRead(void* c, uint16_t port, unsigned width) {
  return Access(c, [&](const HostedMachineOps& m) { return m.IoRead(m.Context, port, width); });
}
void OpsIoWrite(void* c, uint16_t port, unsigned width, uint32_t v) {
  Access(c, [&](const HostedMachineOps& m) { m.IoWrite(m.Context, port, width, v); });
}
uint32_t OpsMmioRead(void* c, uint64_t a, unsigned width) {
  return Access(c, [&](const HostedMachineOps& m) { return m.MmioRead(m.Context, a, width); });
}
void OpsMmioWrite(void* c, uint64_t a, unsigned width, uint32_t v) {
  Access(c, [&](const HostedMachineOps& m) { m.MmioWrite(m.Context, a, width, v); });
}
uint64_t OpsMsrRead(void* c, uint32_t msr) {
  return Access(c, [&](const HostedMachineOps& m) { return m.MsrRead(m.Context, msr); });
}
void OpsMsrWrite(void* c, uint32_t msr, uint64_t v) {
  Access(c, [&](const HostedMachineOps& m) { m.MsrWrite(m.Context, msr, v); });
}
uint64_t OpsCr4Read(void* c) {
  return Access(c, [&](const HostedMachineOps& m) { return m.Cr4Read(m.Context); });
}
void OpsCr4Write(void* c, uint64_t v) {
  Access(c, [&](const HostedMachineOps& m) { m.Cr4Write(m.Context, v); });
}
uint64_t OpsDrRead(void* c, unsigned r) {
  return Access(c, [&](const HostedMachineOps& m) { return m.DrRead(m.Context, r); });
}
void OpsDrWrite(void* c, unsigned r, uint64_t v) {
  Access(c, [&](const HostedMachineOps& m) { m.DrWrite(m.Context, r, v); });
}
void OpsCpuid(void* c, CpuidRegisters* regs) {
  Access(c, [&](const HostedMachineOps& m) { m.Cpuid(m.Context, regs); });
}
uint64_t OpsReadTsc(void* c) {
  return Access(c, [&](const HostedMachineOps& m) { return m.ReadTsc(m.Context); });
}
void OpsPause(void* c) {
  Access(c, [&](const HostedMachineOps& m) { m.Pause(m.Context); });
}
void OpsDebuggerTrap(void* c, uint32_t edx, uint32_t eax, uint32_t ebx) {
  Access(c, [&](const HostedMachineOps& m) { m.DebuggerTrap(m.Context, edx, eax, ebx); });
}

// A loaded module's user-interface name: the name it was loaded by (a
// volume's file, "SmmReset.efi"), the driver's or the SwSmiReset module's
// for their built forms, else its file's name without the extension.
std::string ModuleName(const std::string& name, const std::string& path) {
  auto without_extension = [](std::string n) {
    n = n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
    const size_t dot = n.rfind('.');
    return dot == std::string::npos || dot == 0 ? n : n.substr(0, dot);
  };
  if (!name.empty()) return without_extension(name);
  if (path.empty() || path == tools::ImagePath() || path == tools::HostedDriverPath() || path == tools::HostedSettingsDriverPath())
    return "SmmReset";
  if (path == tools::SwSmiResetModulePath(true) || path == tools::SwSmiResetModulePath(false)) return "SwSmiReset";
  return without_extension(path);
}

[[maybe_unused]] bool FileExists(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

}  // namespace

Platform::Platform()
    : machine(trace), firmware(trace), pool_guard(firmware), smram_guard(firmware), outside_writes(firmware) {
  Init();
}

Platform::Platform(const FirmwareOptions& firmware_options)
    : machine(trace),
      firmware(trace, firmware_options),
      pool_guard(firmware),
      smram_guard(firmware),
      outside_writes(firmware) {
  Init();
}

Platform::~Platform() {
  Finish();
  // The copies go first (they may still be bound to the machine), the last
  // loaded first, so each leaves the fault-signal dispatcher before what it
  // relies on is gone; the firmware, the machine and the trace follow in
  // reverse declaration order.
  while (!copies_.empty()) copies_.pop_back();
  engine_state_.reset();
}

void Platform::Init() {
  ops_ = HostedMachineOps{this,        OpsIoRead,  OpsIoWrite, OpsMmioRead,  OpsMmioWrite,
                          OpsMsrRead,  OpsMsrWrite, OpsCr4Read, OpsCr4Write, OpsDrRead,
                          OpsDrWrite,  OpsCpuid,    OpsReadTsc, OpsPause,    OpsDebuggerTrap};
  trace.SetAnnotator([this](Event& e) { Annotate(e); });
  trace.SetAddressWriter([this](uint64_t address, uint64_t seq) {
    const LoadedObject* o = ObjectAt(address, seq);
    if (!o || o->image) return std::string();
    return o->name + "+" + HexNumber(address - o->base);
  });
  machine.SetStopHandler([this](Outcome outcome, const std::string& why) {
    stop_reason_ = why;
    // Inside an access the stop waits for the machine to return; outside a
    // run it does nothing and the machine keeps the outcome.
    runner.RequestStop(outcome);
  });
  machine.SetSmiHandler([this](uint8_t command, uint8_t data) { OnSmi(command, data); });
  // Each service the driver calls is a time-limit safe point at its entry.
  firmware.SetSafePoint([this] { runner.CheckTimeLimit(); });
  firmware.SetStopHandler([this](const std::string& reason) {
    stop_reason_ = reason;
    runner.RequestStop(Outcome::Fault);
  });
  runner.SetAccessHook([this](bool inside) { smram_guard.MachineAccess(inside); });
  smram_guard.KeepClosed(&pool_guard);
  smram_guard.AddRange(firmware.SmramBase(), firmware.SmramSize(),
                       {{firmware.SmramBase(), firmware.SmramSize(), PROT_READ | PROT_WRITE, ""}});
  if (firmware.GetPoolMode() == PoolMode::Guarded) outside_writes.Start();
}

Outcome Platform::Step(const std::function<void()>& fn, bool in_smm) {
  if (!stopped_ && machine.StoppedWith()) stopped_ = machine.StoppedWith();
  if (stopped_) return *stopped_;
  if (runner.Running()) {
    // A step inside a step (a nested call) runs at once, on this stack, and
    // gives the outer step its world back; a stop inside it ends the outer run.
    const bool outer_in_smm = in_smm_;
    in_smm_ = in_smm;
    firmware.SetInSmm(in_smm);
    fn();
    in_smm_ = outer_in_smm;
    firmware.SetInSmm(outer_in_smm);
    return Outcome::Returned;
  }
  Outcome outcome = runner.Run([&] {
    in_smm_ = in_smm;
    firmware.SetInSmm(in_smm);
    fn();
  });
  in_smm_ = false;
  firmware.SetInSmm(false);
  firmware.TakeControl();
  if (outcome != Outcome::Returned) {
    stopped_ = outcome;
    if (outcome == Outcome::TimeLimit && stop_reason_.empty())
      stop_reason_ = "the run passed the time limit of " + std::to_string(runner.TimeLimitMs()) + " ms";
    // A fault the image engine found: its own report says what and where.
    if (outcome == Outcome::Fault && stop_reason_.empty() && !trace.Events().empty() &&
        trace.Events().back().op == "image-fault") {
      const Event& e = trace.Events().back();
      stop_reason_ = e.Text("exception") + " at " + e.Text("at") + ": " + e.fault;
    }
    // A touch of the guarded pool's closed pages: its event names the allocation.
    if (outcome == Outcome::Fault && stop_reason_.empty() && !trace.Events().empty() &&
        trace.Events().back().op == "pool-guard")
      stop_reason_ = "pool guard: " + trace.Events().back().fault;
  }
  return outcome;
}

LoadedCopy& Platform::Load(const LoadOptions& options) {
  copies_.emplace_back();
  LoadedCopy& c = copies_.back();
  c.engine = options.engine;
  if (options.engine == EngineKind::Qemu) outside_writes.Stop();  // its SMM code runs in the guest
  if (!stopped_ && machine.StoppedWith()) stopped_ = machine.StoppedWith();
  if (stopped_) {
    c.outcome = *stopped_;
    c.error = std::string("refused: the platform stopped with ") + OutcomeName(*stopped_);
    return c;
  }
  CopyRequest request;
  request.machine = &machine;
  request.firmware = &firmware;
  request.runner = &runner;
  request.hosted_ops = &ops_;
  request.platform_state = &engine_state_;
  request.path = options.path.empty() ? DefaultDriverPath(options.engine) : options.path;
  request.name = options.name;
  switch (options.engine) {
    case EngineKind::Hosted:
      c.copy = LoadHostedCopy(request, &c.error);
      break;
    case EngineKind::HostedSettings:
      request.settings = &options.settings;
      c.copy = LoadHostedCopy(request, &c.error);
      break;
    case EngineKind::Image:
      c.copy = LoadImageCopy(request, &c.error);
      break;
    case EngineKind::Qemu:
      c.copy = LoadQemuCopy(request, &c.error);
      break;
  }
  if (!c.copy) {
    c.status = EFI_LOAD_ERROR;
    return c;
  }
  const uint64_t base = reinterpret_cast<uint64_t>(c.copy->ImageBase());
  const std::string module = ModuleName(options.name, request.path);
  const size_t object = objects_.size();
  if (base)
    NoteLoadedObject({"copy" + std::to_string(copies_.size()), base, c.copy->ImageSize(),
                      options.symbols.empty() ? request.path : options.symbols, RunsImage(options.engine),
                      trace.Events().size(), module, copies_.size()});
  // Where the copy starts: what it does from here on is its own.
  trace.Add(Event("load")
                .Int("copy", copies_.size())
                .Str("module", module)
                .Hex("base", base));
  c.image_handle = firmware.CreateImageHandle(options.code_type, c.copy->ImageBase(), c.copy->ImageSize());
  if (options.in_smm) {
    const uint64_t base = reinterpret_cast<uint64_t>(c.copy->ImageBase());
    firmware.DeclareSmramImage(base, c.copy->ImageSize());
    const std::vector<GuardedPart> parts = c.copy->GuardedParts();
    if (parts.empty()) {
      firmware.AddUnprotectedSmramCode(base, c.copy->ImageSize());
    } else {
      smram_guard.AddRange(base, c.copy->ImageSize(), parts);
    }
  }
  DriverEntry entry = c.copy->EntryPoint();
  EFI_SYSTEM_TABLE* system_table = firmware.SystemTable();
  const size_t running = running_.size();
  running_.push_back(base ? object : kNoObject);
  c.outcome = Step(
      [&] {
        c.status = entry(c.image_handle, system_table);
        c.returned = true;
      },
      options.in_smm);
  running_.resize(running);
  if (c.returned && EfiError(c.status) && options.unload_on_error) Unload(c, copies_.size());
  return c;
}

void Platform::Unload(LoadedCopy& c, size_t number) {
  const uint64_t base = reinterpret_cast<uint64_t>(c.copy->ImageBase());
  smram_guard.RemoveRange(base);  // its pages are the unloaded range's now
  const EFI_STATUS status = c.status;
  std::string error;
  c.unloaded = UnloadCopy(std::move(c.copy), &runner,
                          [this, number, status](const UnloadedTouch& t) { OnUnloadedTouch(number, status, t); },
                          &error);
  firmware.ForgetImageHandle(c.image_handle);
  Event e("unload");
  e.Int("copy", number).Hex("status", status).Hex("base", base);
  if (!c.unloaded) e.Fault(error);
  trace.Add(std::move(e));
}

void Platform::OnUnloadedTouch(size_t number, EFI_STATUS status, const UnloadedTouch& t) {
  stop_reason_ = std::string(t.access) + " of " + HexNumber(t.address) + " in copy " + std::to_string(number) +
                 ", unloaded after its entry returned " + HexNumber(status);
  trace.Add(Event("unloaded-copy-access")
                .Int("copy", number)
                .Str("access", t.access)
                .Hex("address", t.address)
                .Hex("instruction", t.instruction)
                .Fault(stop_reason_));
}

size_t Platform::UnloadedCopyAt(uint64_t addr) const {
  for (size_t i = 0; i < copies_.size(); i++)
    if (copies_[i].unloaded && copies_[i].unloaded->Contains(addr)) return i + 1;
  return 0;
}

Outcome Platform::Phase(sim::Phase phase) {
  return Step([&] { firmware.RunPhase(phase); }, false);
}

Outcome Platform::Run(std::function<void()> fn, bool in_smm) { return Step(fn, in_smm); }

Outcome Platform::CallResetSystem(uint32_t type) {
  return Step(
      [&] {
        VOID* iface = nullptr;
        reset_locate_status_ = firmware.Smst()->SmmLocateProtocol(&guids::SmmResetProtocol, nullptr, &iface);
        if (EfiError(reset_locate_status_) || !iface) return;
        static_cast<ResetProtocolInterface*>(iface)->ResetSystem(static_cast<EFI_RESET_TYPE>(type), EFI_SUCCESS,
                                                                 0, nullptr);
      },
      true);
}

Outcome Platform::WriteSoftwareSmi(uint8_t command) {
  return Step([&] { machine.IoWrite(SoftwareSmiCommandPort, 8, command); }, false);
}

void Platform::OnSmi(uint8_t command, uint8_t data) {
  if (runner.InAccess()) {
    // A copy's own write: its handlers would run inside that copy's trapped
    // instruction, where neither engine can run more driver code.
    stop_reason_ = "an SMI raised by a loaded copy's own port write is not simulated";
    trace.Add(Event("smi").Str("edge", "entry").Str("kind", "software").Int("command", command).Int("data", data)
                  .Fault(stop_reason_));
    runner.RequestStop(Outcome::Fault);
    return;
  }
  // In SMM, nested in the step that wrote the port. A reset inside leaves
  // through the runner past this frame, so the action holds nothing that
  // needs freeing: the values wait in members, the lambda holds one pointer.
  smi_command_ = command;
  smi_data_ = data;
  (void)Run([this] { firmware.SoftwareSmi(smi_command_, smi_data_); }, true);
}

void Platform::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!stopped_ && machine.StoppedWith()) stopped_ = machine.StoppedWith();
  Event end("end");
  end.Str("outcome", OutcomeName(Result()));
  if (!stop_reason_.empty()) end.Str("why", stop_reason_);
  trace.Add(std::move(end));
}

Outcome Platform::Result() const {
  if (std::optional<Outcome> o = Stopped()) return *o;
  return not_dispatched_ ? Outcome::NotDispatched : Outcome::Returned;
}

void Platform::Annotate(Event& e) {
  if (e.op == "handler") {
    const std::string edge = e.Text("edge");
    if (edge == "begin") {
      const LoadedObject* o = e.Find("function") ? ObjectAt(e.Num("function"), trace.Events().size()) : nullptr;
      running_.push_back(o ? static_cast<size_t>(o - objects_.data()) : kNoObject);
    } else if (edge == "end" && !running_.empty()) {
      running_.pop_back();
    }
    return;
  }
  if (e.op != "call" || e.Find("by") || running_.empty() || running_.back() == kNoObject) return;
  const LoadedObject& o = objects_[running_.back()];
  if (o.module.empty()) return;
  e.Str("module", o.module);
  if (o.copy) e.Int("copy", o.copy);
}

const LoadedObject* Platform::ObjectAt(uint64_t address, uint64_t seq) const {
  for (size_t i = objects_.size(); i-- > 0;) {
    const LoadedObject& o = objects_[i];
    if (o.from_seq <= seq && address >= o.base && address - o.base < o.size) return &o;
  }
  return nullptr;
}

bool ImageEngineAvailable() {
  return FileExists(tools::ImagePath());
}

std::string DefaultDriverPath(EngineKind kind) {
  switch (kind) {
    case EngineKind::Hosted: return tools::HostedDriverPath();
    case EngineKind::HostedSettings: return tools::HostedSettingsDriverPath();
    case EngineKind::Image:
    case EngineKind::Qemu: return tools::ImagePath();
  }
  return "";
}

namespace {

struct SettingField {
  const char* name;
  size_t offset;
  size_t size;
};
#define SMMRESET_SETTING(n) {#n, offsetof(BuildSettingsTable, n), sizeof(BuildSettingsTable::n)}
const SettingField kSettings[] = {
    SMMRESET_SETTING(RequiredFirmwareRevision), SMMRESET_SETTING(UnloadHandlerCount),
    SMMRESET_SETTING(PortStreamPort),           SMMRESET_SETTING(AssertStopEnable),
    SMMRESET_SETTING(MaxAsciiStringLength),     SMMRESET_SETTING(MaxUcs2StringLength),
    SMMRESET_SETTING(PciExpressBaseAddress),    SMMRESET_SETTING(DebugPrintEnable),
    SMMRESET_SETTING(DebugPrintFilter),         SMMRESET_SETTING(DebuggerOutputEnable),
    SMMRESET_SETTING(PortStreamOutputEnable),   SMMRESET_SETTING(DebuggerOutputForce),
    SMMRESET_SETTING(SerialOutputEnable),       SMMRESET_SETTING(SerialBaseAddress),
    SMMRESET_SETTING(SerialModemStatusCheck),
};
#undef SMMRESET_SETTING
static_assert(sizeof(kSettings) / sizeof(kSettings[0]) == 15, "every build setting has a name");

}  // namespace

bool SetBuildSetting(BuildSettingsTable& table, const std::string& name, uint64_t value) {
  for (const SettingField& f : kSettings) {
    if (name != f.name) continue;
    if (f.size < 8 && (value >> (8 * f.size)) != 0) return false;
    // Little-endian: the low bytes of value are the field's bytes.
    std::memcpy(reinterpret_cast<char*>(&table) + f.offset, &value, f.size);
    return true;
  }
  return false;
}

const std::vector<std::string>& BuildSettingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const SettingField& f : kSettings) v.push_back(f.name);
    return v;
  }();
  return names;
}

}  // namespace sim
