// The MMIO configuration window, read from its MSR.
#include "framework/cpu.h"
#include "s3/qel_s3_save.h"

namespace {

constexpr UINT32 MmioConfigBaseMsr = 0xC0010058u;
constexpr UINT64 MmioConfigEnable = 1u << 0;
constexpr UINT64 MmioConfigBaseMask = ~0xFFFFFull;  // bits 19..0 are not address
constexpr UINT32 MmioConfigBusRangeShift = 2;        // bits 5..2: log2 of the bus count
constexpr UINT32 MmioConfigBusRangeMask = 0xF;
constexpr UINT32 MmioConfigBytesPerBusShift = 20;   // 1 MiB per bus

}  // namespace

// The size is formed in 32 bits, so a window of 4 GiB or more reads as 0.
BOOLEAN GetMmioConfigBase(UINT64* Base, UINT32* Size) {
  UINT64 Value = ReadMsr64(MmioConfigBaseMsr);
  if ((Value & MmioConfigEnable) == 0) {
    return FALSE;
  }
  *Base = Value & MmioConfigBaseMask;
  UINT32 BusRange = static_cast<UINT32>(Value >> MmioConfigBusRangeShift) & MmioConfigBusRangeMask;
  *Size = (1u << BusRange) << MmioConfigBytesPerBusShift;
  return TRUE;
}
