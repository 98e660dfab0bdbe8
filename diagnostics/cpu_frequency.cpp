// Core frequency from the P-state registers of the processor.
#include "diagnostics/pci_express.h"
#include "diagnostics/timing.h"
#include "framework/cpu.h"

namespace {

constexpr UINT32 CpuidExtendedSignature = 0x80000001u;
constexpr UINT32 ExtendedFamilyMask = 0x0FF00000u;   // EAX bits 27..20
constexpr UINT32 ExtendedFamily6 = 0x00600000u;      // takes formula A and the boost correction

constexpr UINT32 PStateStatusMsr = 0xC0010063u;      // bits 2..0: current P-state
constexpr UINT64 PStateNumberMask = 7;
constexpr UINT32 PStateDefinitionMsr = 0xC0010064u;  // + n: definition of P-state n
constexpr UINT64 PStateEnabled = 1ull << 63;

// Boost configuration: bus 0, device 0x18, function 4, register 0x15C.
constexpr UINT64 BoostConfigRegister = PciExpressOffset(0, 0x18, 4, 0x15C);
constexpr UINT32 BoostSourceMask = 3;                // bits 1..0
constexpr UINT32 BoostSourceCounted = 1;             // the boost states simply count
constexpr UINT32 BoostStateShift = 2;                // bits 4..2: number of boost states
constexpr UINT32 BoostStateMask = 7;

// Formula A: frequency id bits 5..0, divisor id bits 8..6 (divisor 2^id).
constexpr UINT32 FormulaAFidMask = 0x3F;
constexpr UINT32 FormulaADidMask = 0x1C0;
constexpr UINT32 FormulaADidShift = 6;
constexpr UINT32 FormulaAFidBase = 16;
// Formula B: frequency id bits 7..0, divisor bits 13..8.
constexpr UINT32 FormulaBFidMask = 0xFF;
constexpr UINT32 FormulaBDivisorMask = 0x3F00;
constexpr UINT32 FormulaBDivisorShift = 8;

constexpr UINT64 RoundingStep = 100;
constexpr UINT64 RoundingHalf = 50;

UINT64 DefinitionOf(UINT64 PState) {
  return ReadMsr64(static_cast<UINT32>(PStateDefinitionMsr + PState));
}

// P-state numbers on extended family 6 count the boost states first. An
// assertion during start-up, before the PCI Express window is set, stalls
// too: the correction is then skipped rather than read through address 0.
UINT64 BoostCorrected(UINT64 PState) {
  if (!PciExpressWindowKnown()) {
    return PState;
  }
  UINT32 Config = PciExpressRead32(BoostConfigRegister);
  UINT32 BoostStates = (Config >> BoostStateShift) & BoostStateMask;
  if ((Config & BoostSourceMask) == BoostSourceCounted) {
    return PState + BoostStates;
  }
  for (UINT32 Index = 0; Index < BoostStates; Index++) {
    if ((DefinitionOf(Index) & PStateEnabled) != 0) {
      return PState + BoostStates;
    }
  }
  return PState;
}

UINT32 FormulaA(UINT64 Definition) {
  UINT32 Did = (static_cast<UINT32>(Definition) & FormulaADidMask) >> FormulaADidShift;
  UINT32 Divisor = 1u << Did;
  return ((static_cast<UINT32>(Definition) & FormulaAFidMask) + FormulaAFidBase) * 100 / Divisor;
}

UINT32 FormulaB(UINT64 Definition) {
  UINT32 Divisor = (static_cast<UINT32>(Definition) & FormulaBDivisorMask) >> FormulaBDivisorShift;
  // A divisor field of 0 is not a valid definition; count it as 1 rather
  // than divide by zero, so the stall still waits a finite, nonzero time.
  if (Divisor == 0) {
    Divisor = 1;
  }
  return (static_cast<UINT32>(Definition) & FormulaBFidMask) * 200 / Divisor;
}

}  // namespace

UINT64 CpuFrequencyMhz(void) {
  UINT32 Eax = 0;
  (void)Cpuid(CpuidExtendedSignature, &Eax, nullptr, nullptr, nullptr);
  UINT64 PState = ReadMsr64(PStateStatusMsr) & PStateNumberMask;

  UINT64 Mhz;
  if ((Eax & ExtendedFamilyMask) == ExtendedFamily6) {
    PState = BoostCorrected(PState);
    Mhz = FormulaA(DefinitionOf(PState));
  } else {
    Mhz = FormulaB(DefinitionOf(PState));
  }

  UINT64 Rounded = (Mhz / RoundingStep) * RoundingStep;
  if (Mhz - Rounded >= RoundingHalf) {
    Rounded += RoundingStep;
  }
  return Rounded;
}

UINT64 CpuTicksPerSecond(void) { return CpuFrequencyMhz() * 1000000ull; }
