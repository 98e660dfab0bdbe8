// The names fault injection knows: every service that asks the fault plan
// whether to fail (Firmware::Impl::Inject).
#include "sim/firmware/firmware.h"

namespace sim {

// Supplies the service names a fault rule can use, and stores and matches the rules of a
// FaultPlan. The list is built once, on the first call, and later calls return a reference to the
// same vector. FailOnce and FailFrom append rules, and Match searches them in that order by exact
// name. Match keeps no count of its own: the caller passes the number of the call.
const std::vector<std::string>& InjectableServices() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v = {
        "allocation",
        // Boot and runtime services.
        "AllocatePages", "FreePages", "AllocatePool", "FreePool", "CreateEvent", "CreateEventEx", "SignalEvent",
        "CloseEvent", "RaiseTPL", "RestoreTPL", "InstallProtocolInterface", "UninstallProtocolInterface",
        "HandleProtocol", "LocateProtocol", "RegisterProtocolNotify", "InstallConfigurationTable", "ConvertPointer",
        // The SMM system table.
        "SmmAllocatePages", "SmmFreePages", "SmmAllocatePool", "SmmFreePool", "SmmInstallProtocolInterface",
        "SmmUninstallProtocolInterface", "SmmHandleProtocol", "SmmLocateProtocol", "SmmRegisterProtocolNotify",
        "SmmInstallConfigurationTable",
        // Platform protocols.
        "InSmm", "GetSmstLocation", "GetCapabilities", "Communicate", "SxRegister", "SxUnRegister",
        "SwRegister", "SwUnRegister"};
    // Both PCD instances.
    for (const char* prefix : {"Pcd", "SmmPcd"})
      for (const char* op : {"Get8", "Get16", "Get32", "Get64", "GetBool", "Set8", "Set16", "Set32", "Set64", "SetBool"})
        v.push_back(std::string(prefix) + op);
    return v;
  }();
  return names;
}

void FaultPlan::FailOnce(const std::string& service, uint64_t nth, EFI_STATUS status) {
  rules_.push_back({service, nth, false, status});
}
void FaultPlan::FailFrom(const std::string& service, uint64_t nth, EFI_STATUS status) {
  rules_.push_back({service, nth, true, status});
}
bool FaultPlan::Match(const std::string& service, uint64_t nth, EFI_STATUS* status) const {
  for (const FaultRule& r : rules_) {
    if (r.service != service) continue;
    // With nth 3, a FailOnce rule matches call 3 alone, a FailFrom rule calls 3, 4, 5 and on.
    if (nth == r.nth || (r.persistent && nth > r.nth)) {
      *status = r.status;
      // The earliest added rule that matches decides the status; without a match *status is left
      // as it was.
      return true;
    }
  }
  return false;
}

}  // namespace sim
