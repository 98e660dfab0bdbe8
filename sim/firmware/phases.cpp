// Boot phases: what the platform installs or signals at each.
#include <cstring>

#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"

namespace sim {

namespace {
// One table serves both directions, so the name printed in the trace is also the name ParsePhase
// accepts.
struct PhaseNameEntry {
  Phase phase;
  const char* name;
};
// A new phase needs a row here as well as a case in RunPhase. Without the row it prints as "?" and
// cannot be parsed.
const PhaseNameEntry kPhaseNames[] = {
    {Phase::EndOfDxe, "end-of-dxe"},
    {Phase::DxeSmmReadyToLock, "dxe-smm-ready-to-lock"},
    {Phase::SmmReadyToLock, "smm-ready-to-lock"},
    {Phase::ReadyToBoot, "ready-to-boot"},
    {Phase::ExitBootServices, "exit-boot-services"},
    {Phase::LegacyBoot, "legacy-boot"},
    {Phase::S3Entry, "s3-entry"},
    {Phase::EndOfS3Resume, "end-of-s3-resume"},
    {Phase::VirtualAddressChange, "virtual-address-change"},
};
}  // namespace

const char* PhaseName(Phase p) {
  for (const PhaseNameEntry& e : kPhaseNames)
    if (e.phase == p) return e.name;
  return "?";
}

bool ParsePhase(const std::string& name, Phase* out) {
  for (const PhaseNameEntry& e : kPhaseNames) {
    if (name == e.name) {
      *out = e.phase;
      return true;
    }
  }
  // On an unknown name *out keeps its old value, so callers must test the result first.
  return false;
}

void FirmwareControl::RunPhase(Phase phase) {
  FirmwareState& fw = *impl_;
  fw.trace.Add(Event("phase").Str("name", PhaseName(phase)));
  // Popped at the end of the function. Whatever runs in between is nested under this phase, so a
  // case must break out of the switch and not return.
  fw.path_stack.push_back(std::string("phase ") + PhaseName(phase));
  fw.firmware_runs = true;
  // The platform's own installations carry no interface of substance.
  auto install = [&](Database& db, const EFI_GUID& guid) {
    // A fresh null handle for each installation keeps phase protocols off each other's handles.
    // What matters is the notifications the installation triggers, not the null interface.
    EFI_HANDLE h = nullptr;
    (void)fw.Install(db, &h, &guid, nullptr);
  };
  switch (phase) {
    case Phase::EndOfDxe:
      install(fw.smm_db, guids::SmmEndOfDxeProtocol);
      break;
    case Phase::DxeSmmReadyToLock:
      install(fw.dxe_db, guids::DxeSmmReadyToLockProtocol);
      break;
    case Phase::SmmReadyToLock:
      // Installed before the flag below is set, so the notifications for this protocol still run
      // with SMM unlocked.
      install(fw.smm_db, guids::SmmReadyToLockProtocol);
      // From here on SMM code may no longer call out to boot services.
      fw.smm_locked = true;
      break;
    case Phase::ReadyToBoot:
      fw.SignalGroup(guids::EventGroupReadyToBoot, 0);
      break;
    case Phase::ExitBootServices:
      // The event group is signalled before the SMM protocol is installed, so boot-services
      // handlers run ahead of the SMM notifications.
      fw.SignalGroup(guids::EventGroupExitBootServices, EVT_SIGNAL_EXIT_BOOT_SERVICES);
      install(fw.smm_db, guids::SmmExitBootServicesProtocol);
      break;
    case Phase::LegacyBoot:
      install(fw.smm_db, guids::SmmLegacyBootProtocol);
      break;
    case Phase::S3Entry: {
      // The count is taken once, so a registration added by a handler waits for the next S3 entry.
      size_t count = fw.sx_registrations.size();
      for (size_t i = 0; i < count; ++i) {
        // A copy, because a handler that registers another callback may make the vector
        // reallocate. The live flag is read only when its turn comes, so a registration dropped by
        // an earlier handler is skipped.
        SxRegistration r = fw.sx_registrations[i];
        if (!r.live || r.context.Type != SxS3 || r.context.Phase != SxEntry) continue;
        fw.trace.Add(HandlerEvent("begin", World::Smm, "sx-dispatch")
                         .Hex("function", reinterpret_cast<uint64_t>(r.function))
                         .Hex("dispatch_handle", reinterpret_cast<uint64_t>(r.dispatch_handle)));
        // The context lives in firmware memory for the handler's call.
        auto* ctx = static_cast<EFI_SMM_SX_REGISTER_CONTEXT*>(fw.smram.TakeZero(sizeof r.context));
        *ctx = r.context;
        fw.path_stack.push_back("sx-dispatch s3-entry");
        fw.HandlerCodeRuns(World::Smm);
        // The handler gets the copied context, so its changes to it do not reach the registration.
        EFI_STATUS s = r.function(r.dispatch_handle, ctx, nullptr, nullptr);
        fw.HandlerCodeReturned();
        fw.path_stack.pop_back();
        // A second event instead of an update of the first: the begin event is already in the
        // trace, and anything the handler did comes between the two.
        Event e = HandlerEvent("end", World::Smm, "sx-dispatch");
        e.Hex("function", reinterpret_cast<uint64_t>(r.function)).Hex("status", s);
        fw.trace.Add(e);
      }
      break;
    }
    case Phase::EndOfS3Resume:
      install(fw.smm_db, guids::SmmEndOfS3ResumeProtocol);
      break;
    case Phase::VirtualAddressChange:
      fw.SignalGroup(guids::EventGroupVirtualAddressChange, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
      break;
  }
  fw.path_stack.pop_back();
  fw.firmware_runs = false;
  // Called last, once the path and the flag no longer describe the phase.
  fw.TellWhoRuns();
}

}  // namespace sim
