// The watch on SMM code's writes outside SMRAM, on with the guarded pool:
// while SMM code runs, the memory outside SMRAM that the firmware owns and
// SMM code could reach (its own records and the DXE arena; not the driver
// stack, which stands in for SMRAM's own) is read-only (mprotect
// PROT_READ). The first write SMM code makes to such a page faults into the
// watch, which keeps a copy of the page and opens it for the rest of SMM
// code's stretch (until the firmware or other code has control). Then the
// page closes again and the watch hands the firmware each run of bytes SMM
// code changed there, or the byte of its first write when it changed none
// (FirmwareSmram::NoteSmmWrite names the place and judges whether the
// design writes there). A run that catches nothing adds nothing to the
// trace. Stepping each write instead would tell one instruction from the
// next, but a step ends in a trap of its own, which costs more than the
// whole fault on the machines measured (docs/smmreset-sim.md).
//
// The firmware says who runs (OutsideWriteProtection). From SMM code's
// first run on the pages stay protected; a write anyone else makes there
// (the firmware in a service SMM code called, DXE code, the host between
// steps) opens its page until SMM code runs again, when the pages opened
// since close again. Most of them write few pages, so the protection
// changes page by page, not all of it whenever SMM code starts and stops
// (an mprotect costs microseconds, and every guard page of the guarded
// pool splits the arena in one more range). Nothing reads simulated memory
// into these pages through a system call, which would fail rather than
// fault. Stop makes them writable again.
//
// The guarded pool's closed pages (guard pages, freed allocations) keep
// their protection: the watch changes only the pages between them, as the
// firmware's allocation registry lays them out.
//
// It claims faults (sim/signals/fault_signals.h) after the SMRAM guard and
// before the engines: a write to a page it protects. Every other fault is
// passed on.
#pragma once

#include <ucontext.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/firmware/firmware.h"

namespace sim {

class OutsideWriteWatch : public OutsideWriteProtection {
 public:
  explicit OutsideWriteWatch(Firmware& firmware);
  ~OutsideWriteWatch() override;
  OutsideWriteWatch(const OutsideWriteWatch&) = delete;
  OutsideWriteWatch& operator=(const OutsideWriteWatch&) = delete;

  // Watches the firmware's memory outside SMRAM from now on; Stop leaves it
  // writable and unwatched (the QEMU engine runs SMM code in its guest).
  void Start();
  void Stop();
  bool Watching() const { return started_; }

  void Runs(Running who) override;

 private:
  static constexpr uint64_t PageSize = 4096;
  // A page SMM code writes, open until its stretch ends, with its bytes before.
  struct OpenPage {
    uint64_t page = 0;
    uint64_t address = 0;  // the byte the processor reported first
    uint8_t before[PageSize];
  };

  static bool Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc);
  bool HandleFault(siginfo_t* info, ucontext_t* uc);
  // Protects the page again and hands the firmware what SMM code changed there.
  void Retire(const OpenPage& o);
  void RetireAll();
  bool Watched(uint64_t address) const;
  // Every page of the ranges but the guarded pool's closed ones.
  void ProtectAll(int protection);
  void ProtectAgainFirmwarePages();

  Firmware& firmware_;
  std::vector<MemoryRange> ranges_;
  bool started_ = false;
  bool armed_ = false;     // the ranges are read-only but for others' pages
  bool smm_runs_ = false;  // a write fault is SMM code's
  // Pages others' writes opened since SMM code last ran.
  static constexpr size_t MaxFirmwarePages = 256;
  uint64_t firmware_pages_[MaxFirmwarePages] = {};
  size_t firmware_page_count_ = 0;
  bool firmware_pages_overflow_ = false;
  // The pages SMM code's stretch has open; one more retires the oldest.
  // Kept off the stack a platform may live on.
  static constexpr size_t MaxOpenPages = 16;
  std::unique_ptr<OpenPage[]> open_;
  size_t open_count_ = 0;
  std::vector<MemoryRange> closed_;  // scratch for ProtectAll
};

}  // namespace sim
