// The PCI Express configuration window: its base and the one read the
// frequency calculation needs.
#include "diagnostics/pci_express.h"

#include "framework/build_settings.h"
#include "framework/cpu.h"
#include "framework/library_hooks.h"

static UINT64 mPciExpressBase = 0;

EFI_STATUS PciExpressBaseConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  mPciExpressBase = BuildSettings.PciExpressBaseAddress;
  return EFI_SUCCESS;
}

UINT32 PciExpressRead32(UINT64 Address) { return MmioRead32(mPciExpressBase + Address); }

BOOLEAN PciExpressWindowKnown(void) { return mPciExpressBase != 0 ? TRUE : FALSE; }
