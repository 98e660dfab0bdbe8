// The SMRAM lock as a chipset keeps it: while DXE code runs after SMM
// ready-to-lock, every page of SMRAM is inaccessible (mprotect PROT_NONE),
// and each access DXE code makes faults into the guard, which notes it with
// the firmware and then answers it the way the platform's setting says:
//
// - observe: the access completes. A data access is completed by opening
//   the page with its own protection and stepping the one instruction, then
//   closing it again; a code fetch opens the code pages of that range until
//   the firmware next has control.
// - enforce: a code fetch ends the run as a fault; a read returns all ones
//   and a write is dropped. Both are done by stepping the instruction over
//   the page filled with 0xFF and then putting the page's own bytes back.
//
// Stepping rather than emulating: the instruction that touches SMRAM may be
// any form the compiler chose (a compare or an addition with a memory
// operand, a string move, an access that straddles two pages); the
// processor runs it as it is, on the real or the all-ones bytes. The step
// runs a copy of the instruction out of line (out_of_line.h), so it raises
// no trap a debugger would take as its own; an instruction that cannot run
// elsewhere (a jump or call through SMRAM) is single-stepped with the trap
// flag instead.
//
// The guard protects the ranges it is given: the firmware's SMRAM arena
// (SMM pool and pages, the SMST, the firmware's SMM-side records) and each
// image copy loaded into SMRAM. Hosted copies run from a shared object
// outside every range, so their code and globals are not protected.
//
// The firmware says when DXE code runs (sim::SmramProtection); the guard
// claims faults (sim/signals/fault_signals.h) only while SMRAM's pages are
// closed, after the unloaded copies and before the engines, and passes on
// every fault it does not own.
//
// Opening is deferred while a run is active: most services DXE code calls
// never touch SMRAM, and changing the protection of every part costs far
// more than the service. The pages stay closed until something touches
// them (the firmware, SMM code); the first touch of a part opens that part
// and the access runs again. DXE code taking over closes only the parts
// that opened. The machine's access and the end of a run open every part:
// host code reads simulated memory there without faulting
// (process_vm_readv), which a closed page would refuse. The guard itself tells only its own faults apart:
// a page fault on a closed page (a fetch when the error code says so), the
// HLT that ends an out-of-line step and the trap that ends a single step.
#pragma once

#include <sys/mman.h>
#include <ucontext.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/engine/out_of_line.h"
#include "sim/engine/pool_guard.h"
#include "sim/firmware/firmware.h"

namespace sim {

// A part of a range with the protection it has while SMRAM is open.
struct GuardedPart {
  uint64_t address = 0;  // page-aligned
  uint64_t size = 0;     // whole pages
  int protection = PROT_READ | PROT_WRITE;
  std::string name;      // how an address in it is described ("" for the arena)
  // The part's bytes as loaded, where its code is read from (a debugger's
  // breakpoints stand in for bytes of the mapping); nullptr: the mapping.
  const uint8_t* loaded = nullptr;
};

class SmramGuard : public SmramProtection {
 public:
  explicit SmramGuard(Firmware& firmware);
  ~SmramGuard() override;
  SmramGuard(const SmramGuard&) = delete;
  SmramGuard& operator=(const SmramGuard&) = delete;

  // A range of SMRAM (its parts cover it; pages outside every part stay
  // inaccessible when open too). `base` names it for RemoveRange.
  void AddRange(uint64_t base, uint64_t size, const std::vector<GuardedPart>& parts);
  // Forgets a range (an unloaded copy); its pages are left as they are.
  void RemoveRange(uint64_t base);
  bool Covers(uint64_t address) const;
  // The guarded pool's closed pages inside the ranges stay closed when SMRAM opens.
  void KeepClosed(const PoolGuard* pool) { pool_ = pool; }

  // SmramProtection: true closes SMRAM, false opens it.
  void DxeCodeRuns(bool runs) override;
  // Whether SMRAM's pages are closed now (an open deferred by a run counts as closed).
  bool Closed() const { return shut_; }
  // Around a machine access made for DXE code (Runner::SetAccessHook):
  // the machine is the platform and sees SMRAM as it is; afterwards SMRAM
  // is as it was (the code a fetch opened stays open).
  void MachineAccess(bool inside);

 private:
  struct Range {
    uint64_t base = 0, size = 0;
    std::vector<GuardedPart> parts;
    std::vector<bool> open;  // per part: its own protection (true) or none
  };
  // A page opened for one instruction.
  struct OpenPage {
    uint64_t page = 0;
    uint64_t address = 0;  // the byte the processor reported
    bool write = false;
    std::vector<uint8_t> bytes;  // observe: the page before; enforce: the page's own bytes
  };

  static bool Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc);
  bool HandleFault(siginfo_t* info, ucontext_t* uc);
  bool HandleStep(ucontext_t* uc);
  bool HandleOutOfLineEnd(ucontext_t* uc);
  // Notes the accesses of the instruction being stepped and closes its pages.
  void FinishStep();
  const Range* RangeAt(uint64_t address) const;
  Range* MutableRangeAt(uint64_t address);
  const GuardedPart* PartAt(uint64_t address) const;
  const uint8_t* CodeAt(uint64_t address) const;
  std::string Describe(uint64_t address) const;
  // A part with its own protection or none; opening keeps the pool's guarded pages in it closed.
  void SetPart(Range& r, size_t part, bool open);
  void CloseRange(Range& r);
  void OpenCode(Range& r);
  void OpenAll();
  // With an open deferred: opens the closed part holding `address`; false when there is none.
  bool OpenDeferred(uint64_t address);

  Firmware& firmware_;
  const PoolGuard* pool_ = nullptr;
  std::vector<Range> ranges_;
  bool closed_ = false;   // DXE code runs
  bool shut_ = false;     // the pages are closed: while DXE code runs, or with an open deferred
  bool machine_ = false;  // open for a machine access
  // The instruction being single-stepped and the pages it has open.
  bool stepping_ = false;
  uint64_t step_rip_ = 0;
  OutOfLine out_of_line_;  // the step's copy, when it runs out of line
  std::vector<OpenPage> open_;
  std::vector<uint64_t> code_open_;  // ranges whose code pages a fetch opened (observe)
};

}  // namespace sim
