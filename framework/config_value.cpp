// Dynamic configuration values through the PCD protocol. In SMM the instance
// in the SMM protocol database is preferred; the boot-services instance
// serves outside SMM and, in SMM, whenever the SMM one cannot be found until
// SMM ready-to-lock. From then on that instance, like everything outside
// SMRAM, belongs to code that is no longer trusted: SMM code calling it
// would run whatever the owner of that memory put there.
#include "framework/config_value.h"

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/protocols.h"

// Filled by the constructor in this order; all four are converted when a
// runtime image switches to virtual addresses. Only mPcd serves gets and sets.
static VOID* mFirmwarePcd = NULL;
static EFI_PCD_PROTOCOL* mPcd = NULL;
static VOID* mFirmwarePcdInfo = NULL;
static VOID* mGetPcdInfo = NULL;

// This layer's own SMST, set only in SMM; it serves only to find mSmmPcd.
static EFI_SMM_SYSTEM_TABLE2* mConfigSmst = NULL;
// The PCD protocol of the SMM database, kept once found.
static EFI_PCD_PROTOCOL* mSmmPcd = NULL;

// The layer learns of SMM ready-to-lock through a notification of its own.
static VOID* mSmmReadyToLockRegistration = NULL;
static BOOLEAN mSmmReadyToLockSeen = FALSE;
// Set as DriverEntryPoint returns.
static BOOLEAN mStartUpEnded = FALSE;

static EFI_EVENT mVirtualAddressChangeEvent = NULL;
// The destructor closes the event only when this image created it.
static BOOLEAN mVirtualAddressChangeEventCreated = FALSE;

static VOID EFIAPI ConfigValueVirtualAddressChange(EFI_EVENT, VOID*) {
  (void)mRuntimeServices->ConvertPointer(0, &mFirmwarePcd);
  (void)mRuntimeServices->ConvertPointer(0, reinterpret_cast<VOID**>(&mPcd));
  (void)mRuntimeServices->ConvertPointer(0, &mFirmwarePcdInfo);
  (void)mRuntimeServices->ConvertPointer(0, &mGetPcdInfo);
}

static EFI_STATUS EFIAPI ConfigValueSmmReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  mSmmReadyToLockSeen = TRUE;
  return EFI_SUCCESS;
}

// TRUE when the image's code is runtime code, so it lives on after the
// switch to virtual addresses.
static bool IsRuntimeImage(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
  EFI_STATUS Status = mBootServices->HandleProtocol(ImageHandle, &guids::LoadedImageProtocol,
                                                    reinterpret_cast<VOID**>(&LoadedImage));
  return !EfiError(Status) && LoadedImage != NULL &&
         LoadedImage->ImageCodeType == EfiRuntimeServicesCode;
}

EFI_STATUS ConfigValueConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  (void)mBootServices->LocateProtocol(&guids::FirmwarePcdProtocol, NULL, &mFirmwarePcd);
  (void)mBootServices->LocateProtocol(&guids::PcdProtocol, NULL, reinterpret_cast<VOID**>(&mPcd));
  (void)mBootServices->LocateProtocol(&guids::FirmwarePcdInfoProtocol, NULL, &mFirmwarePcdInfo);
  (void)mBootServices->LocateProtocol(&guids::GetPcdInfoProtocol, NULL, &mGetPcdInfo);

  BOOLEAN InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = NULL;
  if (mBootServices->LocateProtocol(&guids::SmmBase2Protocol, NULL,
                                    reinterpret_cast<VOID**>(&SmmBase2)) == EFI_SUCCESS) {
    (void)SmmBase2->InSmm(SmmBase2, &InSmm);
  }

  if (InSmm) {
    EFI_STATUS Status = SmmBase2->GetSmstLocation(SmmBase2, &mConfigSmst);
    if (EfiError(Status)) {
      mConfigSmst = NULL;
      return Status;
    }
    if (mConfigSmst != NULL) {
      (void)mConfigSmst->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, ConfigValueSmmReadyToLock,
                                                   &mSmmReadyToLockRegistration);
    }
    return Status;
  }

  if (IsRuntimeImage(ImageHandle)) {
    EFI_STATUS Status = mBootServices->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConfigValueVirtualAddressChange, NULL,
        &guids::EventGroupVirtualAddressChange, &mVirtualAddressChangeEvent);
    // A warning may come without an event: then there is nothing to close.
    mVirtualAddressChangeEventCreated = !EfiError(Status) && mVirtualAddressChangeEvent != NULL;
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigValueDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  if (mConfigSmst != NULL && mSmmReadyToLockRegistration != NULL) {
    (void)mConfigSmst->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, NULL,
                                                 &mSmmReadyToLockRegistration);
  }
  if (mConfigSmst == NULL && IsRuntimeImage(ImageHandle) && mVirtualAddressChangeEventCreated) {
    (void)mBootServices->CloseEvent(mVirtualAddressChangeEvent);
  }
  return EFI_SUCCESS;
}

void ConfigValueStartUpEnded(void) { mStartUpEnded = TRUE; }

// TRUE once code running in SMM may call nothing outside SMRAM. A layer
// that cannot tell when SMM ready-to-lock comes (no SMST of its own, or its
// notification could not be registered) in an image running in SMM takes
// every call after start-up as coming after it.
static bool OutsideCallsBarred() {
  if (mConfigSmst != NULL && mSmmReadyToLockRegistration != NULL) {
    return mSmmReadyToLockSeen != FALSE;
  }
  return mSmst != NULL && mStartUpEnded;
}

static EFI_PCD_PROTOCOL* BootServicesPcd() {
  if (mPcd == NULL) {
    (void)mBootServices->LocateProtocol(&guids::PcdProtocol, NULL, reinterpret_cast<VOID**>(&mPcd));
  }
  return mPcd;
}

// The instance every get and set goes through; NULL when there is none.
static EFI_PCD_PROTOCOL* ChoosePcd() {
  if (mConfigSmst != NULL) {
    if (mSmmPcd != NULL) {
      return mSmmPcd;
    }
    EFI_PCD_PROTOCOL* Found = NULL;
    if (mConfigSmst->SmmLocateProtocol(&guids::PcdProtocol, NULL,
                                       reinterpret_cast<VOID**>(&Found)) == EFI_SUCCESS) {
      mSmmPcd = Found;
      return mSmmPcd;
    }
    // Not in the SMM database (yet): the next call looks again.
  }
  if (OutsideCallsBarred()) {
    return NULL;
  }
  return BootServicesPcd();
}

UINT64 ConfigGet64(const EFI_GUID* TokenSpace, UINTN Token) {
  EFI_PCD_PROTOCOL* Pcd = ChoosePcd();
  return Pcd != NULL ? Pcd->Get64(TokenSpace, Token) : 0;
}

UINT64 ConfigGet64InDxe(const EFI_GUID* TokenSpace, UINTN Token) {
  EFI_PCD_PROTOCOL* Pcd = BootServicesPcd();
  return Pcd != NULL ? Pcd->Get64(TokenSpace, Token) : 0;
}

BOOLEAN ConfigGetBool(const EFI_GUID* TokenSpace, UINTN Token) {
  EFI_PCD_PROTOCOL* Pcd = ChoosePcd();
  return Pcd != NULL ? Pcd->GetBool(TokenSpace, Token) : FALSE;
}

EFI_STATUS ConfigSet64(const EFI_GUID* TokenSpace, UINTN Token, UINT64 Value) {
  EFI_PCD_PROTOCOL* Pcd = ChoosePcd();
  return Pcd != NULL ? Pcd->Set64(TokenSpace, Token, Value) : EFI_NOT_FOUND;
}

UINT64 ConfigSet64Value(const EFI_GUID* TokenSpace, UINTN Token, UINT64 Value) {
  (void)ConfigSet64(TokenSpace, Token, Value);  // this form reports nothing
  return Value;
}
