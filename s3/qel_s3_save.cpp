// QelS3SaveLib: creates or adopts the shared S3-save record and, in the
// module that created it, watches for the DXE-SMM ready-to-lock protocol and
// hands the table to SMM at ready-to-boot.
#include "s3/qel_s3_save.h"

#include "diagnostics/assert_stop.h"
#include "diagnostics/debug_print.h"
#include "framework/config_value.h"
#include "framework/firmware_services.h"
#include "framework/library_hooks.h"
#include "framework/memory_ops.h"
#include "framework/services.h"
#include "memory/smm_pool.h"
#include "uefi/guids.h"

QelS3LibPrivateData* mQelS3LibPrivateData = NULL;

namespace {

constexpr UINT32 AssertMmioConfig = 0x00090869;
constexpr UINT32 AssertRecordAllocation = 0x00090875;
constexpr UINT32 AssertBootScriptLockEvent = 0x00090898;
constexpr UINT32 AssertCloseTableEvent = 0x00090915;
constexpr UINT32 AssertCloseBootScriptLock = 0x00090941;
constexpr UINT32 AssertCloseCloseTable = 0x00090946;
constexpr UINT32 AssertNoCommBuffer = 0x00090821;
constexpr UINT32 AssertNoCommunication = 0x00090835;

// The record this module allocated, known before mQelS3LibPrivateData is
// set: the BootScriptLock handler runs already inside the constructor, and
// again after a constructor that failed once the record was published.
QelS3LibPrivateData* mQelS3CreatedRecord = NULL;

// Set only in the module that created the record. A handler that closes its
// own event marks it, so the destructor never closes it a second time.
EFI_EVENT mBootScriptLockEvent = NULL;
EFI_EVENT mCloseTableEvent = NULL;
bool mBootScriptLockClosed = false;
bool mCloseTableClosed = false;

UINT64 mMmioConfigBase = 0;
UINT32 mMmioConfigSize = 0;

QelS3LibPrivateData* RecordToMark() {
  return mQelS3LibPrivateData != NULL ? mQelS3LibPrivateData : mQelS3CreatedRecord;
}

// Closes each event this module made that no handler has closed yet.
void CloseOwnEvents() {
  if (mBootScriptLockEvent != NULL && !mBootScriptLockClosed) {
    mBootScriptLockClosed = true;
    if (mBootServices->CloseEvent(mBootScriptLockEvent) != EFI_SUCCESS) {
      (void)AssertStop(AssertCloseBootScriptLock);
    }
  }
  if (mCloseTableEvent != NULL && !mCloseTableClosed) {
    mCloseTableClosed = true;
    if (mBootServices->CloseEvent(mCloseTableEvent) != EFI_SUCCESS) {
      (void)AssertStop(AssertCloseCloseTable);
    }
  }
}

// A record this module created and can no longer serve: its events are
// closed, so a module that adopted it would lose the hand-off. The address
// is cleared first and the record freed only once nobody can find it; it
// came from the SMM pool and goes back there whatever the SMRAM cache says.
void UndoCreation() {
  CloseOwnEvents();
  if (mQelS3CreatedRecord == NULL ||
      EfiError(ConfigSet64(&guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken, 0))) {
    return;
  }
  FreeSmmPool(mQelS3CreatedRecord);
  if (mQelS3LibPrivateData == mQelS3CreatedRecord) {
    mQelS3LibPrivateData = NULL;
  }
  mQelS3CreatedRecord = NULL;
}

}  // namespace

EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  UINT64 Published = ConfigGet64(&guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken);
  if (GetMmioConfigBase(&mMmioConfigBase, &mMmioConfigSize) != TRUE) {
    (void)AssertStop(AssertMmioConfig);
  }
  if (Published != 0) {
    // Another module created the record: share it, create nothing.
    mQelS3LibPrivateData = reinterpret_cast<QelS3LibPrivateData*>(static_cast<UINTN>(Published));
    return EFI_SUCCESS;
  }

  DebugPrint(DebugLevelS3Save, "QelS3LibPrivateData allocation\n");
  auto* Record = static_cast<QelS3LibPrivateData*>(AllocateZeroPool(sizeof(QelS3LibPrivateData)));
  if (Record == NULL) {
    (void)AssertStop(AssertRecordAllocation);
    DebugPrint(DebugLevelS3Save, "QelS3LibPrivateData allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  Record->TableAddress = 0;
  Record->BootScriptLocked = 0;
  Record->TableClosed = 0;
  mQelS3CreatedRecord = Record;
  (void)ConfigSet64Value(&guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken,
                         reinterpret_cast<UINTN>(Record));

  VOID* Registration = NULL;  // not kept: the event is never unregistered
  mBootScriptLockEvent = CreateProtocolNotifyEvent(&guids::DxeSmmReadyToLockProtocol, TPL_CALLBACK,
                                                   QelS3SaveBootScriptLockCallBack, NULL, &Registration);
  if (mBootScriptLockEvent == NULL) {
    (void)AssertStop(AssertBootScriptLockEvent);
    DebugPrint(DebugLevelS3Save, "QelS3SaveLib create BootScriptLock Event fail\n");
    UndoCreation();
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                   QelS3SaveCloseTableCallBack, NULL,
                                                   &guids::EventGroupReadyToBoot, &mCloseTableEvent);
  if (Status != EFI_SUCCESS) {
    (void)AssertStop(AssertCloseTableEvent);
  }
  if (EfiError(Status)) {
    mCloseTableEvent = NULL;  // no event was made; there is nothing to close
    DebugPrint(DebugLevelS3Save, "QelS3SaveLib create CloseTable Event fail\n");
    UndoCreation();
    return EFI_UNSUPPORTED;
  }

  mQelS3LibPrivateData = Record;
  return EFI_SUCCESS;
}

// Closes what this module created and no handler has closed yet, and takes
// back a record it created; an adopted record stays as it is.
EFI_STATUS QelS3SaveLibDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  UndoCreation();
  return EFI_SUCCESS;
}

// Runs at once from the constructor (the protocol may not exist yet) and on
// every later installation, until it has seen the protocol.
VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID*) {
  VOID* Interface = NULL;
  if (EfiError(mBootServices->LocateProtocol(&guids::DxeSmmReadyToLockProtocol, NULL, &Interface))) {
    return;  // stays registered; runs again when the protocol is installed
  }
  if (Event != NULL) {
    mBootScriptLockClosed = true;
    (void)mBootServices->CloseEvent(Event);
  }
  QelS3LibPrivateData* Record = RecordToMark();
  if (Record != NULL) {
    Record->BootScriptLocked = 1;
  }
}

// Closes its event first, so the hand-off is tried once whatever it meets.
// It runs in DXE, at ready-to-boot: its read goes to the boot-services PCD.
VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID*) {
  if (Event != NULL) {
    mCloseTableClosed = true;
    (void)mBootServices->CloseEvent(Event);
  }
  DebugPrint(DebugLevelS3Save, "QelS3SaveCloseTableCallBack\n");
  QelS3LibPrivateData* Record = mQelS3LibPrivateData;
  if (Record == NULL || Record->TableAddress == 0) {
    DebugPrint(DebugLevelS3Save, "mQelS3LibPrivateData is NULL\n");
    return;
  }
  // An event whose close failed is signalled again at the next ready-to-boot:
  // a table already handed over is gone, and is neither sent nor freed twice.
  if (Record->TableClosed != 0) {
    return;
  }
  if (QelS3TableCheck() != 0) {
    return;  // the check has reported why
  }
  UINTN Table = static_cast<UINTN>(Record->TableAddress);
  const auto* Header = reinterpret_cast<const S3SaveTableHeader*>(Table);
  *reinterpret_cast<S3SaveUnalignedUint16*>(Table + Header->CloseOffset) = S3SaveTableClose;

  UINT64 BufferAddress = ConfigGet64InDxe(&guids::S3SaveTokenSpace, S3SaveCommBufferAddressToken);
  if (BufferAddress == 0) {
    (void)AssertStop(AssertNoCommBuffer);
    return;
  }
  auto* Buffer = reinterpret_cast<S3SaveCommunicateBuffer*>(static_cast<UINTN>(BufferAddress));
  (void)ZeroMem(Buffer, sizeof(*Buffer));
  (void)CopyGuid(&Buffer->Header.HeaderGuid, &guids::S3SaveCommunication);
  Buffer->Header.MessageLength = S3SaveMessageLength;
  Buffer->Command = S3SaveCommandCloseTable;
  Buffer->PrivateData = reinterpret_cast<UINTN>(Record);

  EFI_SMM_COMMUNICATION_PROTOCOL* Communication = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&guids::SmmCommunicationProtocol, NULL,
                                                    reinterpret_cast<VOID**>(&Communication));
  if (Status != EFI_SUCCESS) {
    (void)AssertStop(AssertNoCommunication);
  }
  if (Communication == NULL) {
    DebugPrint(DebugLevelS3Save, "QelS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  UINTN Size = sizeof(*Buffer);
  // The size it returns and the handler's answer are the handler's own; an
  // error status means the message never reached it, so the table stays.
  if (EfiError(Communication->Communicate(Communication, Buffer, &Size))) {
    return;
  }

  Record->TableClosed = 1;
  // The address stays in the record; the closed flag says the table is gone.
  FreePool(reinterpret_cast<VOID*>(Table));
}
