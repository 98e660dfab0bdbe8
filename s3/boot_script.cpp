// The S3 boot-script bootstrap: creates or adopts the two copies of
// BootScriptPrivateData (outside SMM and in SMRAM), and at the ready-to-lock
// and runtime events terminates the script table and saves it, its address
// and the record into lock boxes. The flags kept in the shared records make
// each piece of work happen once, whichever module's handler runs first.
//
// The record and its table outside SMM are written by other modules, so SMM
// code terminates and saves a table only when the record describes a sound
// one, and takes an outside record that lies in SMRAM as absent.
#include "framework/config_value.h"
#include "framework/firmware_services.h"
#include "framework/library_hooks.h"
#include "framework/memory_ops.h"
#include "framework/services.h"
#include "s3/boot_script_area.h"
#include "s3/lock_box.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS OutsideRecordMaxAddress = 0xFFFFFFFF;

// The record the handlers work on: the copy outside SMM until SMM
// ready-to-lock switches it to the SMRAM copy. NULL while absent.
BOOT_SCRIPT_PRIVATE_DATA* mCurrentRecord = NULL;
BOOT_SCRIPT_PRIVATE_DATA* mSmramRecord = NULL;
// This library's own SMST, set only when GetSmstLocation succeeds here.
EFI_SMM_SYSTEM_TABLE2* mBootScriptSmst = NULL;

BOOLEAN mOutsideRecordCreated = FALSE;
EFI_PHYSICAL_ADDRESS mOutsideRecordAddress = 0;  // what this module allocated
BOOLEAN mSmramRecordCreated = FALSE;

EFI_EVENT mDxeReadyToLockEvent = NULL;
VOID* mDxeReadyToLockRegistration = NULL;
VOID* mExitBootServicesRegistration = NULL;
VOID* mLegacyBootRegistration = NULL;
VOID* mSmmReadyToLockRegistration = NULL;

BOOT_SCRIPT_PRIVATE_DATA* RecordAt(UINT64 Address) {
  return reinterpret_cast<BOOT_SCRIPT_PRIVATE_DATA*>(static_cast<UINTN>(Address));
}

UINT8* TableBytes(const BOOT_SCRIPT_PRIVATE_DATA* Record) {
  return reinterpret_cast<UINT8*>(static_cast<UINTN>(Record->TableAddress));
}

// In SMM the table area must lie wholly outside SMRAM.
BOOLEAN TableIsSound(const BOOT_SCRIPT_PRIVATE_DATA* Record) {
  return BootScriptTableIsSound(Record, mBootScriptSmst != NULL ? TRUE : FALSE);
}

// Appends the terminate entry and counts it in the header's length; the
// record's own length keeps its value.
void CloseTable(const BOOT_SCRIPT_PRIVATE_DATA* Record) {
  UINT8* Table = TableBytes(Record);
  CopyMem(Table + Record->TableLength, BOOT_SCRIPT_TERMINATE_ENTRY, BOOT_SCRIPT_TERMINATE_LENGTH);
  UINT32 HeaderLength = Record->TableLength + BOOT_SCRIPT_TERMINATE_LENGTH;
  CopyMem(Table + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, &HeaderLength, sizeof(HeaderLength));
}

bool InSmmByBase2() {
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&guids::SmmBase2Protocol, NULL,
                                                    reinterpret_cast<VOID**>(&SmmBase2));
  if (EfiError(Status) || SmmBase2 == NULL) {
    return false;
  }
  BOOLEAN InSmm = FALSE;
  (void)SmmBase2->InSmm(SmmBase2, &InSmm);
  return InSmm != FALSE;
}

EFI_SMM_BASE2_PROTOCOL* LocateSmmBase2() {
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&guids::SmmBase2Protocol, NULL,
                                                    reinterpret_cast<VOID**>(&SmmBase2));
  return EfiError(Status) ? NULL : SmmBase2;
}

// The DXE ready-to-lock work on the current record. That record may lie
// outside SMRAM, where another processor or a device can change it at any
// moment: *Copy receives it, read once, and only the copy is checked and
// read from then on; the writes (the terminate entry, the SMM-locked flag)
// still go to the table and the record. FALSE when there is no record.
BOOLEAN LockCurrentRecord(BOOT_SCRIPT_PRIVATE_DATA* Copy) {
  if (mCurrentRecord == NULL) {
    return FALSE;
  }
  CopyMem(Copy, mCurrentRecord, sizeof(*Copy));
  VOID* Interface = NULL;
  if (EfiError(mBootServices->LocateProtocol(&guids::DxeSmmReadyToLockProtocol, NULL, &Interface)) ||
      Copy->SmmLocked != 0) {
    return TRUE;
  }
  // An unsound table goes on as one with no address: it is neither
  // terminated nor saved, but the record is still locked and its address saved.
  BOOLEAN Sound = TableIsSound(Copy);
  if (Sound) {
    CloseTable(Copy);
  }
  mCurrentRecord->SmmLocked = 1;
  Copy->SmmLocked = 1;
  if (Sound) {
    (void)LockBoxSave(&guids::BootScriptTableBox, TableBytes(Copy),
                      static_cast<UINTN>(Copy->TablePages) * EFI_PAGE_SIZE);
    (void)LockBoxSetAttributes(&guids::BootScriptTableBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  }
  // Restored in place at S3 resume: the box keeps the record's own field.
  (void)LockBoxSave(&guids::BootScriptTableAddressBox, &mCurrentRecord->TableAddress,
                    sizeof(mCurrentRecord->TableAddress));
  (void)LockBoxSetAttributes(&guids::BootScriptTableAddressBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  return TRUE;
}

// Signalled once at creation (before the protocol exists, usually) and on
// each installation of the DXE-SMM ready-to-lock protocol.
VOID EFIAPI BootScriptDxeReadyToLock(EFI_EVENT, VOID*) {
  BOOT_SCRIPT_PRIVATE_DATA Copy;
  (void)LockCurrentRecord(&Copy);
}

// Moves SMM code over to the SMRAM copy, filling it from the outside copy
// (as read once, by the locking work) unless another module already has.
EFI_STATUS EFIAPI BootScriptSmmReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (mSmramRecord == mCurrentRecord) {
    return EFI_SUCCESS;
  }
  BOOT_SCRIPT_PRIVATE_DATA Outside;
  BOOLEAN HaveOutside = LockCurrentRecord(&Outside);  // terminate and save if no module has yet
  if (mSmramRecord == NULL) {
    return EFI_SUCCESS;  // no SMRAM copy: the current record stays where it is
  }
  if (mSmramRecord->TableAddress == 0 && HaveOutside) {
    CopyMem(mSmramRecord, &Outside, sizeof(*mSmramRecord));
    mSmramRecord->InSmm = 1;
  }
  mCurrentRecord = mSmramRecord;
  return EFI_SUCCESS;
}

// SMM exit boot services or legacy boot, whichever comes first: the table
// area is put back from its box, then the boot-time script and the record
// are saved.
// The record is read once here too: before SMM ready-to-lock it is still
// the one outside SMRAM.
EFI_STATUS EFIAPI BootScriptSmmRuntime(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (mSmramRecord == NULL || mCurrentRecord == NULL) {
    return EFI_SUCCESS;
  }
  BOOT_SCRIPT_PRIVATE_DATA Copy;
  CopyMem(&Copy, mCurrentRecord, sizeof(Copy));
  if (Copy.AtRuntime != 0) {
    return EFI_SUCCESS;
  }
  Copy.BootTimeLength = Copy.TableLength + BOOT_SCRIPT_TERMINATE_LENGTH;
  mCurrentRecord->BootTimeLength = Copy.BootTimeLength;
  (void)LockBoxRestore(&guids::BootScriptTableBox, NULL, NULL);
  if (TableIsSound(&Copy)) {
    (void)LockBoxSave(&guids::BootScriptBootTimeBox, TableBytes(&Copy), Copy.BootTimeLength);
  }
  mCurrentRecord->AtRuntime = 1;
  mCurrentRecord->Saving = 1;  // only the box's copy keeps it
  (void)LockBoxSave(&guids::BootScriptRecordBox, mCurrentRecord, sizeof(*mCurrentRecord));
  (void)LockBoxSetAttributes(&guids::BootScriptRecordBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  mCurrentRecord->Saving = 0;
  return EFI_SUCCESS;
}

// The copy for code outside SMM: one reserved page below 4 GiB, published
// only when the allocation succeeded.
void CreateOutsideRecord() {
  EFI_PHYSICAL_ADDRESS Address = OutsideRecordMaxAddress;
  EFI_STATUS Status = mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Address);
  if (EfiError(Status)) {
    return;  // no copy: nothing is zeroed or published, no event is created
  }
  mOutsideRecordCreated = TRUE;
  mOutsideRecordAddress = Address;
  (void)ConfigSet64(&guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken, Address);
  ZeroMem(RecordAt(Address), sizeof(BOOT_SCRIPT_PRIVATE_DATA));
  // The event's first signal comes from inside the call: the handler finds
  // the copy just created as its current record.
  mCurrentRecord = RecordAt(Address);
  mDxeReadyToLockEvent = CreateProtocolNotifyEvent(&guids::DxeSmmReadyToLockProtocol, TPL_CALLBACK,
                                                   BootScriptDxeReadyToLock, NULL,
                                                   &mDxeReadyToLockRegistration);
}

// The SMRAM copy, published and given the runtime handlers only when the
// pool allocation succeeded.
UINT64 CreateSmramRecord() {
  VOID* Buffer = NULL;
  EFI_STATUS Status = mBootScriptSmst->SmmAllocatePool(EfiRuntimeServicesData,
                                                       sizeof(BOOT_SCRIPT_PRIVATE_DATA), &Buffer);
  if (EfiError(Status) || Buffer == NULL) {
    return 0;
  }
  mSmramRecordCreated = TRUE;
  UINT64 Address = reinterpret_cast<UINTN>(Buffer);
  (void)ConfigSet64(&guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken, Address);
  ZeroMem(Buffer, sizeof(BOOT_SCRIPT_PRIVATE_DATA));
  (void)mBootScriptSmst->SmmRegisterProtocolNotify(&guids::SmmExitBootServicesProtocol,
                                                   BootScriptSmmRuntime, &mExitBootServicesRegistration);
  (void)mBootScriptSmst->SmmRegisterProtocolNotify(&guids::SmmLegacyBootProtocol, BootScriptSmmRuntime,
                                                   &mLegacyBootRegistration);
  return Address;
}

}  // namespace

EFI_STATUS BootScriptConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (!InSmmByBase2()) {
    UINT64 Outside = ConfigGet64(&guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken);
    if (Outside == 0) {
      CreateOutsideRecord();
      Outside = mOutsideRecordAddress;
    }
    mCurrentRecord = RecordAt(Outside);
    if (LocateSmmBase2() == NULL) {
      return EFI_SUCCESS;
    }
  }

  mCurrentRecord = RecordAt(ConfigGet64(&guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken));
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = LocateSmmBase2();
  if (SmmBase2 == NULL) {
    return EFI_SUCCESS;
  }
  if (EfiError(SmmBase2->GetSmstLocation(SmmBase2, &mBootScriptSmst)) || mBootScriptSmst == NULL) {
    mBootScriptSmst = NULL;
    return EFI_SUCCESS;  // not in SMM: the SMM part is not set up
  }
  // SMM code writes into the outside copy: one that lies in SMRAM is refused.
  if (mCurrentRecord != NULL &&
      BootScriptAreaTouchesSmram(reinterpret_cast<UINTN>(mCurrentRecord), sizeof(*mCurrentRecord))) {
    mCurrentRecord = NULL;
  }

  // Anyone may publish this value: a record that does not lie wholly in
  // SMRAM counts as absent, and this module makes its own. (One inside
  // SMRAM cannot be told from a record SMM code published.)
  UINT64 Smram = ConfigGet64(&guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken);
  if (Smram == 0 || !BootScriptRecordInSmram(Smram)) {
    Smram = CreateSmramRecord();
  }
  mSmramRecord = RecordAt(Smram);
  (void)mBootScriptSmst->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, BootScriptSmmReadyToLock,
                                                   &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

// Frees only what this module created, and each published address is
// cleared first: the memory is freed only when nobody can find it any more.
EFI_STATUS BootScriptDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mDxeReadyToLockEvent != NULL) {
    (void)mBootServices->CloseEvent(mDxeReadyToLockEvent);
    mDxeReadyToLockEvent = NULL;
  }
  if (mBootScriptSmst != NULL) {
    struct {
      const EFI_GUID* Protocol;
      VOID** Registration;
    } const Notifications[] = {
        {&guids::SmmExitBootServicesProtocol, &mExitBootServicesRegistration},
        {&guids::SmmLegacyBootProtocol, &mLegacyBootRegistration},
        {&guids::SmmReadyToLockProtocol, &mSmmReadyToLockRegistration},
    };
    for (const auto& Notification : Notifications) {
      if (*Notification.Registration != NULL) {
        (void)mBootScriptSmst->SmmRegisterProtocolNotify(Notification.Protocol, NULL,
                                                         Notification.Registration);
      }
    }
  }
  if (mOutsideRecordCreated &&
      !EfiError(ConfigSet64(&guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken, 0))) {
    if (mCurrentRecord == RecordAt(mOutsideRecordAddress)) {
      mCurrentRecord = NULL;
    }
    (void)mBootServices->FreePages(mOutsideRecordAddress, 1);
    mOutsideRecordCreated = FALSE;
  }
  if (mBootScriptSmst != NULL && mSmramRecordCreated &&
      !EfiError(ConfigSet64(&guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken, 0))) {
    if (mCurrentRecord == mSmramRecord) {
      mCurrentRecord = NULL;
    }
    (void)mBootScriptSmst->SmmFreePool(mSmramRecord);
    mSmramRecord = NULL;
    mSmramRecordCreated = FALSE;
  }
  return EFI_SUCCESS;
}
