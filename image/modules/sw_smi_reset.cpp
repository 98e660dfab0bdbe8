// SwSmiReset: a small SMM module through which the operating system resets
// the machine. It registers one software-SMI command value per reset type;
// writing that value to the software-SMI command port (0xB2) runs its
// handler in SMM, which calls SmmResetProtocol.ResetSystem with the type.
//
//   0xC0  cold reset      0xC1  warm reset      0xC2  shutdown (power-off)
//
// The reset protocol is looked up at load; when it is not installed yet the
// module asks to be told when it is, and until then a command does nothing
// and its handler returns EFI_NOT_READY. The same source builds the module's
// PE image and its hosted shared object; it reaches the firmware only
// through the tables it is given.
#include "reset/smm_reset_protocol.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace {

struct ResetCommand {
  UINTN SwSmiValue;
  EFI_RESET_TYPE Type;
};
constexpr ResetCommand kResetCommands[] = {
    {0xC0, EfiResetCold},
    {0xC1, EfiResetWarm},
    {0xC2, EfiResetShutdown},
};

SmmResetProtocol* mSmmReset = nullptr;

EFI_STATUS EFIAPI OnSmmResetInstalled(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (void)Protocol, (void)Handle;
  if (mSmmReset == nullptr) mSmmReset = static_cast<SmmResetProtocol*>(Interface);
  return EFI_SUCCESS;
}

// Context is the register context the handler was registered with.
EFI_STATUS EFIAPI OnResetCommand(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize) {
  (void)DispatchHandle, (void)CommBuffer, (void)CommBufferSize;
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  if (mSmmReset == nullptr) return EFI_NOT_READY;
  const UINTN Value = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(Context)->SwSmiInputValue;
  for (const ResetCommand& Command : kResetCommands) {
    if (Command.SwSmiValue == Value) {
      // A cold or warm reset does not return; a shutdown returns once the
      // machine is off.
      mSmmReset->ResetSystem(Command.Type, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  VOID* Interface = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&guids::SmmBase2Protocol, nullptr, &Interface);
  if (EfiError(Status) || Interface == nullptr) return EFI_NOT_FOUND;
  auto* SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  if (EfiError(Status) || Smst == nullptr) return EFI_UNSUPPORTED;

  Interface = nullptr;
  Status = Smst->SmmLocateProtocol(&guids::SmmSwDispatch2Protocol, nullptr, &Interface);
  if (EfiError(Status) || Interface == nullptr) return EFI_NOT_FOUND;
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);

  // A value another module already holds leaves that reset type out; the
  // others still work.
  EFI_HANDLE DispatchHandles[sizeof kResetCommands / sizeof kResetCommands[0]] = {};
  UINTN Registered = 0;
  for (UINTN Index = 0; Index < sizeof kResetCommands / sizeof kResetCommands[0]; Index++) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {kResetCommands[Index].SwSmiValue};
    if (!EfiError(SwDispatch->Register(SwDispatch, OnResetCommand, &Context, &DispatchHandles[Index]))) Registered++;
    else DispatchHandles[Index] = nullptr;
  }
  if (Registered == 0) return EFI_OUT_OF_RESOURCES;

  Interface = nullptr;
  Status = Smst->SmmLocateProtocol(&guids::SmmResetProtocol, nullptr, &Interface);
  if (!EfiError(Status) && Interface != nullptr) {
    mSmmReset = static_cast<SmmResetProtocol*>(Interface);
    return EFI_SUCCESS;
  }
  VOID* Registration = nullptr;
  Status = Smst->SmmRegisterProtocolNotify(&guids::SmmResetProtocol, OnSmmResetInstalled, &Registration);
  if (!EfiError(Status)) return EFI_SUCCESS;
  // A failed start-up leaves no handler behind that points into this image.
  for (EFI_HANDLE DispatchHandle : DispatchHandles)
    if (DispatchHandle != nullptr) (void)SwDispatch->UnRegister(SwDispatch, DispatchHandle);
  return Status;
}
