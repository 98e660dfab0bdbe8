// Small drivers that each do one thing no platform answers, built by the
// test suite like the shipped image (freestanding, lld-link, one image per
// entry point). Each entry is a DriverEntryPoint of its own; the test table
// in fault_test.cpp says how each run must end.
#include "uefi/uefi.h"

namespace {

// Values the compiler cannot see through, so each access is made as written.
UINT64* volatile gNull = nullptr;
volatile UINT64 gWildData = 0x0000123456789000ull;
volatile UINT64 gWildCode = 0x0000123456780000ull;
volatile int gZero = 0;

using WildFn = EFI_STATUS(EFIAPI*)(void);

__attribute__((noinline)) UINT64 Recurse(volatile UINT8* from) {
  volatile UINT8 frame[256];
  frame[0] = *from;
  return Recurse(frame) + frame[1];
}

}  // namespace

extern "C" {

// A pointer in data (kept: external and /opt:noref): the image gets a base
// relocation, as every image the loader takes must have.
char gByte;
void* volatile gPointer = &gByte;

EFI_STATUS EFIAPI Breakpoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile("int3");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Icebp(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile(".byte 0xf1");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DivideError(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return static_cast<EFI_STATUS>(100 / gZero); }

EFI_STATUS EFIAPI InvalidOpcode(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile("ud2");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Privileged(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile("hlt");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NullRead(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return *gNull; }

EFI_STATUS EFIAPI WildRead(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return *reinterpret_cast<volatile UINT64*>(static_cast<UINT64>(gWildData));
}

EFI_STATUS EFIAPI WildJump(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return reinterpret_cast<WildFn>(static_cast<UINT64>(gWildCode))() + 1;
}

EFI_STATUS EFIAPI RunawayRecursion(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  volatile UINT8 start = 0;
  return Recurse(&start);
}

// exit_group(42): if it reached the kernel, the test program would end.
EFI_STATUS EFIAPI SystemCall(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile("syscall" : : "a"(231), "D"(42) : "rcx", "r11", "memory");
  return EFI_SUCCESS;
}

// A jump over one byte that the disassembly takes for the start of a MOV
// swallowing the CPUID after it; then a breakpoint, the expected end.
EFI_STATUS EFIAPI HiddenCpuid(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  __asm__ volatile(".byte 0xeb, 0x01, 0xb8, 0x0f, 0xa2\n\tint3" : : "a"(0) : "rbx", "rcx", "rdx", "memory");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndlessLoop(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  for (;;) __asm__ volatile("");
}

EFI_STATUS EFIAPI EndlessFirmwareCalls(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  for (;;) SystemTable->BootServices->RaiseTPL(TPL_APPLICATION);
}

}  // extern "C"
