// BootScriptModule.efi: the DXE module that records the S3 boot script, as
// far as the driver sees it. Its entry publishes BootScriptPrivateData
// (through BootScriptPrivateDataAddress) and a one-page script table whose
// header says 0x100 bytes are used; the volume dispatches it before the
// driver, which adopts the record in its constructor.
#include "framework/config_value.h"
#include "s3/boot_script_layout.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace {

constexpr UINT32 TableLength = 0x100;
constexpr UINT16 TablePages = 1;

// The table's bytes beyond its header are of no meaning to the driver; a
// pattern shows whether they are copied whole.
UINT8 TableByte(UINTN I) { return static_cast<UINT8>(0x5A ^ (I * 7)); }

}  // namespace

extern "C" EFI_STATUS EFIAPI BootScriptModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* Bs = SystemTable->BootServices;
  EFI_PCD_PROTOCOL* Pcd = NULL;
  if (EfiError(Bs->LocateProtocol(&guids::PcdProtocol, NULL, reinterpret_cast<VOID**>(&Pcd))) || Pcd == NULL) {
    return EFI_UNSUPPORTED;
  }
  BOOT_SCRIPT_PRIVATE_DATA* Record = NULL;
  if (EfiError(Bs->AllocatePool(EfiReservedMemoryType, sizeof(*Record), reinterpret_cast<VOID**>(&Record)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* Table = NULL;
  UINTN TableBytes = TablePages * EFI_PAGE_SIZE;
  if (EfiError(Bs->AllocatePool(EfiReservedMemoryType, TableBytes, reinterpret_cast<VOID**>(&Table)))) {
    (void)Bs->FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN I = 0; I < TableBytes; I++) {
    Table[I] = TableByte(I);
  }
  for (UINTN I = 0; I < sizeof(TableLength); I++) {
    Table[BOOT_SCRIPT_TABLE_LENGTH_OFFSET + I] = static_cast<UINT8>(TableLength >> (8 * I));
  }
  UINT8* Bytes = reinterpret_cast<UINT8*>(Record);
  for (UINTN I = 0; I < sizeof(*Record); I++) {
    Bytes[I] = 0;
  }
  Record->TableAddress = reinterpret_cast<UINTN>(Table);
  Record->TableLength = TableLength;
  Record->TablePages = TablePages;
  return Pcd->Set64(&guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken, reinterpret_cast<UINTN>(Record));
}
