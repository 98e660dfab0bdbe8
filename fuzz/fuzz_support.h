// Small fakes of the firmware tables and of the machine for the fuzz
// targets. Every buffer the fake firmware hands out comes from malloc at its
// exact size, so the address sanitizer sees any access past it; Reset()
// frees what the driver left allocated, so each input starts from the same
// state. A free of anything that is not a live buffer of the right service
// stops the process (__builtin_trap): that is a fault of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/hosted/hosted_ops.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace fuzz {

// Reads the input a field at a time; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16() | uint32_t(U16()) << 16); }
  uint64_t U64() { return U32() | uint64_t(U32()) << 32; }
  size_t Left() const { return size_ - pos_; }
  bool Done() const { return pos_ >= size_; }
  // The rest of the input, or at most n bytes of it.
  std::vector<uint8_t> Bytes(size_t n = SIZE_MAX) {
    size_t take = n < Left() ? n : Left();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct FakeFirmware {
  EFI_SYSTEM_TABLE system{};
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  EFI_SMM_SYSTEM_TABLE2 smst{};

  // Live buffers by address: true for pages, false for pool.
  std::map<uint64_t, bool> live;
  // Pool and page allocations counted from 1 since Reset; the ones whose
  // bit is set in these masks fail with EFI_OUT_OF_RESOURCES.
  uint64_t pool_calls = 0, page_calls = 0;
  uint64_t fail_pool_mask = 0, fail_page_mask = 0;

  std::vector<EFI_CONFIGURATION_TABLE> uefi_config;
  std::vector<EFI_CONFIGURATION_TABLE> smm_config;
  // Protocols LocateProtocol and SmmLocateProtocol find.
  std::vector<std::pair<EFI_GUID, void*>> dxe_protocols, smm_protocols;
  // SMM notifications by protocol (the last registration of each wins).
  std::vector<std::pair<EFI_GUID, EFI_SMM_NOTIFY_FN>> smm_notifies;
  // Status InstallProtocolInterface returns; the interface it was given, and
  // the handle it made (NULL when it failed). UninstallProtocolInterface
  // accepts only that handle and interface and clears both.
  EFI_STATUS install_status = EFI_SUCCESS;
  void* installed = nullptr;
  EFI_HANDLE installed_handle = nullptr;

  FakeFirmware();
  // Frees every live buffer and forgets the tables' entries and notifications.
  void Reset();
  void* Allocate(size_t size, bool pages);
  void Free(void* buffer, bool pages);
  void AddDxeProtocol(const EFI_GUID& guid, void* iface) { dxe_protocols.push_back({guid, iface}); }
  void AddSmmProtocol(const EFI_GUID& guid, void* iface) { smm_protocols.push_back({guid, iface}); }
  void SetUefiConfig(const EFI_GUID& guid, void* table);
  EFI_SMM_NOTIFY_FN Notify(const EFI_GUID& guid) const;
  // Binds the driver's table globals (mSystemTable, mBootServices, mSmst).
  void Bind(bool in_smm);
};

// The one fake firmware the EFIAPI entry points reach.
FakeFirmware& Firmware();

// A machine for the hosted backend of the primitives: debug registers, CR4,
// MSRs, the last port writes and every debugger trap.
struct FakeMachine {
  uint64_t dr2 = 0, dr3 = 0, dr7 = 0, cr4 = 0;
  std::map<uint32_t, uint64_t> msrs;
  struct Trap {
    uint32_t eax, ebx;
  };
  std::vector<Trap> traps;
  std::vector<std::pair<uint16_t, uint32_t>> io_writes;
  // Called on each debugger trap (the debugger's side may change its header).
  void (*on_trap)(uint32_t eax, uint32_t ebx) = nullptr;
  HostedMachineOps ops{};

  FakeMachine();
};

FakeMachine& Machine();

}  // namespace fuzz
