// S3SaveTableModule.efi: the DXE module that fills the S3-save table. The
// driver creates QelS3LibPrivateData in its constructors and then installs
// its heap registry, so the module waits for that protocol and, once
// S3SavePrivateDataAddress names a record, allocates the table, fills its
// header and boundary marker and sets its address in the record (once).
#include "framework/config_value.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace {

constexpr UINT32 TableSignature = 0x54335341u;  // "AS3T"
constexpr UINT32 TableBoundary = 0x01558844u;
constexpr UINT64 BoundaryOffset = 0x40;
constexpr UINT64 CloseOffset = 0x48;
constexpr UINTN TableSize = 0x60;
constexpr UINTN RecordTableAddressOffset = 8;

EFI_BOOT_SERVICES* mBs = NULL;
EFI_PCD_PROTOCOL* mPcd = NULL;
EFI_EVENT mRegistryEvent = NULL;
VOID* mRegistration = NULL;

template <typename T>
void Put(UINT8* Bytes, UINTN Offset, T Value) {
  for (UINTN I = 0; I < sizeof(T); I++) {
    Bytes[Offset + I] = static_cast<UINT8>(static_cast<UINT64>(Value) >> (8 * I));
  }
}

void EFIAPI FillTable(EFI_EVENT, VOID*) {
  UINT64 Record = mPcd->Get64(&guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken);
  if (Record == 0) {
    return;  // a driver whose start-up failed published none: wait for the next
  }
  (void)mBs->CloseEvent(mRegistryEvent);
  UINT8* Table = NULL;
  if (EfiError(mBs->AllocatePool(EfiBootServicesData, TableSize, reinterpret_cast<VOID**>(&Table)))) {
    return;
  }
  for (UINTN I = 0; I < TableSize; I++) {
    Table[I] = 0;
  }
  Put<UINT32>(Table, 0, TableSignature);
  Put<UINT64>(Table, 0x20, BoundaryOffset);
  Put<UINT64>(Table, 0x28, CloseOffset);
  Put<UINT32>(Table, BoundaryOffset, TableBoundary);
  Put<UINT64>(reinterpret_cast<UINT8*>(static_cast<UINTN>(Record)), RecordTableAddressOffset,
              reinterpret_cast<UINTN>(Table));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI S3SaveTableModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  mBs = SystemTable->BootServices;
  if (EfiError(mBs->LocateProtocol(&guids::PcdProtocol, NULL, reinterpret_cast<VOID**>(&mPcd))) || mPcd == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (EfiError(mBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FillTable, NULL, &mRegistryEvent))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EfiError(mBs->RegisterProtocolNotify(&guids::HeapRegistryProtocol, mRegistryEvent, &mRegistration))) {
    (void)mBs->CloseEvent(mRegistryEvent);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
