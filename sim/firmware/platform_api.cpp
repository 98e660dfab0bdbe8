// The platform API: what the outside modules of a scenario do to the
// firmware, traced with "by":"platform", never counted or injected.
#include "sim/firmware/firmware_impl.h"

namespace sim {

namespace {

// A platform installation into the DXE or the SMM database. It runs
// notifications: a begin/end pair around them, and no record of ours alive
// across them.
EFI_HANDLE PlatformInstall(Firmware::Impl& fw, const char* service, bool smm, const EFI_GUID& guid,
                           void* iface, EFI_HANDLE handle) {
  // Added to the trace before the installation, so events from notifications fall between begin
  // and end. The handle shown is the one passed in, which is null when a new one is wanted.
  fw.trace.Add(fw.Call(service, true)
                   .Str("edge", "begin").Str("protocol", GuidName(guid))
                   .Hex("interface", reinterpret_cast<uint64_t>(iface))
                   .Hex("handle", reinterpret_cast<uint64_t>(handle)));
  // handle is this function's own copy. Install updates it in place, and the end event and the
  // return value then use the result.
  EFI_STATUS s = fw.Install(smm ? fw.smm_db : fw.dxe_db, &handle, &guid, iface);
  Event e = fw.Call(service, true);
  e.Str("edge", "end").Str("protocol", GuidName(guid));
  e.Hex("handle", reinterpret_cast<uint64_t>(handle));
  fw.Finish(e, s, false);
  // The caller sees a failure only as a null handle; the status itself is in the trace.
  return EfiError(s) ? nullptr : handle;
}

// A platform pool allocation from the DXE or the SMRAM arena.
void* PlatformPool(Firmware::Impl& fw, const char* service, bool smm, EFI_MEMORY_TYPE type,
                   uint64_t size) {
  Event e = fw.Call(service, true);
  e.Str("memory_type", MemoryTypeName(type)).Int("size", size);
  // The limit of all ones means no address ceiling. The final true sets platform allocations apart
  // from the service calls in shared_services.cpp, which pass false.
  void* p = fw.Allocate(smm, false, type, size, ~0ull, true);
  e.Hex("buffer", reinterpret_cast<uint64_t>(p));
  fw.Finish(e, p ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES, false);
  return p;
}

}  // namespace

EFI_HANDLE FirmwarePlatformApi::PlatformInstallProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE handle) {
  return PlatformInstall(*impl_, "InstallProtocolInterface", false, guid, iface, handle);
}

EFI_HANDLE FirmwarePlatformApi::PlatformInstallSmmProtocol(const EFI_GUID& guid, void* iface,
                                                EFI_HANDLE handle) {
  return PlatformInstall(*impl_, "SmmInstallProtocolInterface", true, guid, iface, handle);
}

void* FirmwarePlatformApi::PlatformAllocatePool(EFI_MEMORY_TYPE type, uint64_t size) {
  return PlatformPool(*impl_, "AllocatePool", false, type, size);
}

void* FirmwarePlatformApi::PlatformAllocateSmram(uint64_t size) {
  return PlatformPool(*impl_, "SmmAllocatePool", true, EfiRuntimeServicesData, size);
}

bool FirmwarePlatformApi::PlatformFree(void* buffer) {
  FirmwareState& fw = *impl_;
  uint64_t a = reinterpret_cast<uint64_t>(buffer);
  // The address decides the arena, so one function frees both kinds of platform memory and picks
  // the service name to match.
  bool smm = fw.smram.Contains(a, 1);
  bool freed = false;
  {
    Event e = fw.Call(smm ? "SmmFreePool" : "FreePool", true);
    e.Hex("buffer", a);
    // An empty string means the block was freed; otherwise the text says what was wrong, and the
    // status becomes EFI_INVALID_PARAMETER.
    std::string fault = fw.Free(smm, false, a, 0);
    if (!fault.empty()) e.Fault(fault);
    // Reported separately from the fault, so a free can succeed and still carry an overrun.
    if (!fw.pool_overrun.empty()) e.Fault("pool overrun: " + fw.pool_overrun);
    fw.Finish(e, fault.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER, false);
    freed = fault.empty();
  }
  // May not return, so it runs after the block above has ended the event's life.
  fw.StopOnPoolOverrun();
  return freed;
}

void FirmwarePlatformApi::PlatformSetPcd64(const EFI_GUID& space, uint64_t token, uint64_t value) {
  FirmwareState& fw = *impl_;
  Event e = fw.Call("PcdSet64", true);
  e.Str("token_space", GuidName(space)).Hex("token", token);
  if (const PcdName* n = FindPcdByKey(space, token)) e.Str("name", n->name);
  e.Hex("value", value);
  // Writes the store directly, so this works even when neither PCD protocol is installed.
  fw.PcdSet(space, token, value);
  fw.Finish(e, EFI_SUCCESS, false);
}

void FirmwarePlatformApi::PlatformSetPcdBool(const EFI_GUID& space, uint64_t token, bool value) {
  FirmwareState& fw = *impl_;
  Event e = fw.Call("PcdSetBool", true);
  e.Str("token_space", GuidName(space)).Hex("token", token);
  if (const PcdName* n = FindPcdByKey(space, token)) e.Str("name", n->name);
  e.Bool("value", value);
  fw.PcdSet(space, token, value ? 1 : 0);
  fw.Finish(e, EFI_SUCCESS, false);
}

bool FirmwarePlatformApi::PlatformSetPcdByName(const std::string& name, uint64_t value) {
  const PcdName* n = FindPcdByName(name);
  // An unknown name changes nothing and leaves no trace event.
  if (!n) return false;
  // The name table's flag picks the setter. A value of 5 for ColdResetIsFullReset is stored as 1,
  // while 5 for S3SaveCommBufferAddress stays 5.
  if (n->boolean)
    PlatformSetPcdBool(*n->space, n->token, value != 0);
  else
    PlatformSetPcd64(*n->space, n->token, value);
  return true;
}

void FirmwarePlatformApi::RegisterCommunicateHandler(const EFI_GUID& guid, CommunicateHandler handler) {
  for (auto& h : impl_->comm_handlers) {
    // One handler per GUID: registering again replaces the old one in its place, so a test can
    // swap in a different handler later.
    if (GuidEqual(h.first, guid)) {
      h.second = std::move(handler);
      return;
    }
  }
  impl_->comm_handlers.emplace_back(guid, std::move(handler));
}

EFI_STATUS FirmwarePlatformApi::PlatformInstallConfigurationTable(const EFI_GUID& guid, void* table) {
  FirmwareState& fw = *impl_;
  Event e = fw.Call("InstallConfigurationTable", true);
  e.Str("guid", GuidName(guid)).Hex("table", reinterpret_cast<uint64_t>(table));
  // Goes to the UEFI table list; the SMM configuration tables are a separate list that this does
  // not touch.
  EFI_STATUS s = fw.SetConfig(fw.uefi_config, guid, table);
  fw.Finish(e, s, false);
  return s;
}

}  // namespace sim
