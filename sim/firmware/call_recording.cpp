// Recording of firmware calls: the call event from its start to its end,
// with what it tells of SMM callouts and SMRAM handed to a service.
#include <iterator>
#include <utility>
#include <vector>

#include "sim/firmware/firmware_impl.h"

namespace sim {

World Firmware::Impl::CurrentWorld() const {
  if (!world_stack.empty()) return world_stack.back();
  return in_smm ? World::Smm : World::Dxe;
}

std::string Firmware::Impl::Path() const {
  std::string p;
  for (const std::string& s : path_stack) p += (p.empty() ? "" : " > ") + s;
  if (p.empty()) p = CurrentWorld() == World::Smm ? "smm code outside a handler" : "dxe code outside a handler";
  return p;
}

std::string Firmware::Impl::SmramWhat(uint64_t address) const {
  auto it = live_by_address.upper_bound(address);
  if (it != live_by_address.begin()) {
    const Allocation& a = allocations[std::prev(it)->second];
    if (address - a.address < (a.size ? a.size : 1)) {
      return std::string(a.pages ? "SMRAM pages" : "SMM pool buffer") + " of " + std::to_string(a.size) + " bytes";
    }
  }
  // The firmware's records that SMM code reaches: the SMST, the SMM
  // protocols' interfaces (a call through one reads its member).
  auto in = [address](const void* record, uint64_t size) {
    return record != nullptr && address - reinterpret_cast<uint64_t>(record) < size;
  };
  if (in(smst, sizeof *smst)) return "the SMST";
  if (in(pcd_smm, sizeof *pcd_smm)) return "the SMM PCD protocol's interface";
  if (in(sx, sizeof *sx)) return "the Sx dispatch protocol's interface";
  if (in(smm_config.array, smm_config.capacity * sizeof(EFI_CONFIGURATION_TABLE))) return "the SMM configuration table";
  return "the firmware's SMM records";
}

Event Firmware::Impl::Call(const char* service, bool platform) const {
  // The firmware has control: SMRAM is open while its service runs.
  if (!platform) DxeCodeRuns(false);
  if (platform) firmware_ran_before_platform_call = firmware_runs;
  firmware_runs = true;
  TellWhoRuns();
  if (!platform && safe_point) safe_point();
  Event e("call");
  e.Str("world", WorldName(CurrentWorld()));
  e.Str("service", service);
  if (platform) e.Str("by", "platform");
  return e;
}

bool Firmware::Impl::Inject(const char* service, bool allocation, EFI_STATUS* status) {
  bool hit = faults.Match(service, ++counts[service], status);
  if (allocation) {
    uint64_t n = ++counts["allocation"];
    if (!hit) hit = faults.Match("allocation", n, status);
  }
  return hit;
}

void Firmware::Impl::AppendOutcome(Event& e, EFI_STATUS status, bool injected, bool caller_fault) const {
  if (caller_fault && !injected && status == EFI_INVALID_PARAMETER && e.fault.empty())
    e.Fault("invalid parameter");
  e.Hex("status", status);
  if (injected) e.Bool("injected", true);
  if (smm_locked) e.Bool("smm_locked", true);
}

bool Firmware::Impl::IsCallout(ServiceTable table) const {
  return smm_locked && CurrentWorld() == World::Smm && OutsideSmram(table);
}

std::vector<std::pair<std::string, uint64_t>> Firmware::Impl::SmramArguments(const Event& e) const {
  std::vector<std::pair<std::string, uint64_t>> arguments;
  if (!smm_locked || !InDxeHandler()) return arguments;
  for (const Field& f : e.fields)
    if (f.kind == FieldKind::Hex && f.key != "status" && smram.Contains(f.num, 1)) arguments.push_back({f.key, f.num});
  return arguments;
}

void Firmware::Impl::NoteSmramArguments(const std::string& service,
                                        const std::vector<std::pair<std::string, uint64_t>>& arguments) {
  for (const auto& [key, address] : arguments) {
    SmramAccess a;
    a.kind = "argument";
    a.address = address;
    a.size = 1;
    a.what = service + " " + key + " in " + SmramWhat(address);
    RecordSmramAccess(a, nullptr);
  }
}

void Firmware::Impl::Finish(Event& e, EFI_STATUS status, bool injected, bool caller_fault) {
  AppendOutcome(e, status, injected, caller_fault);
  const bool platform = e.Find("by") != nullptr;
  const std::string service = e.Text("service");
  const ServiceTable table = TableOfService(service);
  const bool callout = !platform && IsCallout(table);
  if (callout) e.Bool("callout", true).Str("path", Path());
  // Scanned before the call is recorded, noted after it, so each access
  // follows its call in the trace.
  const auto arguments = platform ? std::vector<std::pair<std::string, uint64_t>>{} : SmramArguments(e);
  const uint64_t seq = trace.Add(e);
  if (callout) callouts.push_back({seq, service, ServiceTableName(table), Path()});
  NoteSmramArguments(service, arguments);
  // The service returns to its caller: DXE code again inside a DXE handler.
  if (!platform) DxeCodeRuns(InDxeHandler());
  firmware_runs = platform && firmware_ran_before_platform_call;
  TellWhoRuns();
}

EFI_STATUS Firmware::Impl::Unexpected(const char* service) {
  ++counts[service];
  {
    Event e = Call(service, false);
    e.Fault("unexpected service");
    Finish(e, EFI_UNSUPPORTED, false);
  }
  // The stop leaves through this frame: the reason is kept by the firmware.
  stop_reason = std::string("unexpected service ") + service;
  if (stop) stop(stop_reason);
  return EFI_UNSUPPORTED;
}

Event HandlerEvent(const char* edge, World world, const char* kind) {
  Event e("handler");
  e.Str("edge", edge);
  e.Str("world", WorldName(world));
  e.Str("kind", kind);
  return e;
}

}  // namespace sim
