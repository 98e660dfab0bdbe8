// The PCI Express configuration window (enhanced configuration layout).
#pragma once

#include "uefi/base.h"

// Offset of a configuration register inside the window.
constexpr UINT64 PciExpressOffset(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

// One 32-bit memory-mapped read at the window base + Address. Before the
// window constructor has run the base is 0.
UINT32 PciExpressRead32(UINT64 Address);
// FALSE until the window constructor has set the base: a read before then
// would reach whatever lies at physical address 0 + Address.
BOOLEAN PciExpressWindowKnown(void);
