// Software SMIs: the software-SMI dispatch protocol in the SMM database, and
// the run of the handlers registered for a command value when the machine
// reports that value written to the software-SMI command port.
#include "sim/firmware/firmware_impl.h"
#include "sim/trace/hex.h"
#include "uefi/guids.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

// The command port is eight bits wide.
constexpr UINTN MaximumSwiValue = 0xFF;
// A registration's value of (UINTN)-1 asks for any free value.
constexpr UINTN AnySwiValue = ~UINTN(0);

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

bool ValueInUse(const Impl& fw, UINTN value) {
  for (const SwRegistration& r : fw.sw_registrations)
    if (r.live && r.value == value) return true;
  return false;
}

EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                             EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                             EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle) {
  (void)This;
  Impl& fw = *gFirmware;
  Event e = fw.Call("SwRegister", false);
  e.Hex("function", U(reinterpret_cast<const void*>(DispatchFunction)));
  if (RegisterContext) e.Hex("sw_value", RegisterContext->SwSmiInputValue);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SwRegister", false, &s);
  if (!inj) {
    UINTN value = RegisterContext ? RegisterContext->SwSmiInputValue : 0;
    if (RegisterContext && value == AnySwiValue) {
      // The lowest free value; 0 is left alone, as many platforms write it
      // to the port for nothing in particular.
      value = 0;
      for (UINTN v = 1; v <= MaximumSwiValue && value == 0; v++)
        if (!ValueInUse(fw, v)) value = v;
    }
    if (!DispatchFunction || !RegisterContext || !DispatchHandle || value > MaximumSwiValue) {
      s = EFI_INVALID_PARAMETER;
    } else if (value == 0 && RegisterContext->SwSmiInputValue == AnySwiValue) {
      s = EFI_OUT_OF_RESOURCES;
    } else if (ValueInUse(fw, value)) {
      e.Fault("command value already registered");
      s = EFI_INVALID_PARAMETER;
    } else {
      SwRegistration r;
      r.dispatch_handle = fw.smram.TakeZero(16);
      r.function = DispatchFunction;
      r.value = value;
      fw.sw_registrations.push_back(r);
      RegisterContext->SwSmiInputValue = value;
      *DispatchHandle = r.dispatch_handle;
      e.Hex("assigned", value).Hex("dispatch_handle", U(r.dispatch_handle));
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle) {
  (void)This;
  return UnRegisterDispatch("SwUnRegister", gFirmware->sw_registrations, DispatchHandle);
}

}  // namespace

void Firmware::Impl::InstallSwDispatch() {
  sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(smram.TakeZero(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL)));
  sw->Register = SwRegister;
  sw->UnRegister = SwUnRegister;
  sw->MaximumSwiValue = MaximumSwiValue;
  EFI_HANDLE h = nullptr;
  (void)Install(smm_db, &h, &guids::SmmSwDispatch2Protocol, sw);
}

void FirmwareControl::SoftwareSmi(uint8_t command, uint8_t data) {
  FirmwareState& fw = *impl_;
  fw.trace.Add(Event("smi").Str("edge", "entry").Str("kind", "software").Int("command", command).Int("data", data));
  fw.path_stack.push_back("smi " + HexNumber(command, 2, HexLetters::Upper));
  fw.world_stack.push_back(World::Smm);
  fw.firmware_runs = true;
  uint64_t ran = 0;
  // Handlers registered by a handler wait for the next SMI.
  const size_t count = fw.sw_registrations.size();
  for (size_t i = 0; i < count; ++i) {
    const SwRegistration r = fw.sw_registrations[i];
    if (!r.live || r.value != command) continue;
    ++ran;
    fw.trace.Add(HandlerEvent("begin", World::Smm, "sw-dispatch")
                     .Hex("function", U(reinterpret_cast<const void*>(r.function)))
                     .Hex("dispatch_handle", U(r.dispatch_handle)));
    // The register context and the SMI's own context live in SMRAM for the call.
    auto* ctx = static_cast<EFI_SMM_SW_REGISTER_CONTEXT*>(fw.smram.TakeZero(sizeof(EFI_SMM_SW_REGISTER_CONTEXT)));
    ctx->SwSmiInputValue = r.value;
    auto* sw_context = static_cast<EFI_SMM_SW_CONTEXT*>(fw.smram.TakeZero(sizeof(EFI_SMM_SW_CONTEXT)));
    sw_context->SwSmiCpuIndex = 0;
    sw_context->CommandPort = command;
    sw_context->DataPort = data;
    UINTN size = sizeof(EFI_SMM_SW_CONTEXT);
    fw.HandlerCodeRuns(World::Smm);
    EFI_STATUS s = r.function(r.dispatch_handle, ctx, sw_context, &size);
    fw.HandlerCodeReturned();
    fw.trace.Add(HandlerEvent("end", World::Smm, "sw-dispatch")
                     .Hex("function", U(reinterpret_cast<const void*>(r.function)))
                     .Hex("status", s));
  }
  fw.world_stack.pop_back();
  fw.path_stack.pop_back();
  fw.firmware_runs = false;
  fw.TellWhoRuns();
  fw.trace.Add(Event("smi").Str("edge", "exit").Str("kind", "software").Int("command", command).Int("handlers", ran));
}

const std::vector<SwRegistration>& FirmwareQueries::SwRegistrations() const { return impl_->sw_registrations; }

}  // namespace sim
