// One QEMU machine per simulated platform: the guest RAM file, the QEMU
// process running our ROM, the mailbox between them, and the log of the
// port accesses QEMU saw. Every copy of the driver the platform loads on
// this engine runs in it.
//
// The host side of a call into guest code (Call) posts it and then serves
// the guest until the call returns: each service call the guest hands
// over is run here, in the simulated firmware, on the guest's own stack
// (so the firmware may call guest code again: that nests), and each port
// access QEMU logged is added to the trace before the next firmware call
// is. The run ends from here when QEMU ends it (a reset or power-off: the
// process exits), when the guest reports an exception, or at the time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/engine/image_loader.h"
#include "qemu/engine/guest_memory.h"
#include "qemu/engine/port_log.h"
#include "qemu/engine/qemu_process.h"
#include "sim/engine/runner.h"
#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"

namespace qemu {

class Session {
 public:
  // The platform's session, started on first use and kept in *state (the
  // platform's, CopyRequest::platform_state) for the platform's life. NULL
  // with *error set when QEMU is missing or the machine does not come up.
  static Session* For(sim::Machine* machine, sim::Firmware* firmware, sim::Runner* runner,
                      std::shared_ptr<void>* state, std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Puts every fixed place still private to the host onto guest RAM (after
  // a copy was mapped).
  bool Share(std::string* error) { return memory_.ShareFixedPlaces(error); }

  // A host call into guest code (guest_call.h): runs it in SMM when the
  // firmware's current world is SMM, else outside; returns its RAX.
  uint64_t Call(uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp);

  // A copy loaded into guest RAM: an exception in it is named by its
  // section, and the simulated machine answers the MSR reads of its RDMSR
  // primitive (q35's processor has none of the MSRs the driver reads; with
  // the machine's msrs setting q35 it answers them itself, as 0). False with
  // *error set when no breakpoint is left for it. RemoveImage before the
  // image goes.
  bool AddImage(const image::MappedImage& image, std::string* error);
  void RemoveImage(const image::MappedImage& image);

  // An MSR as the guest's processor answers it (read outside SMM): one
  // mailbox round trip with nothing else to run.
  uint64_t ReadMsr(uint32_t msr);

 private:
  struct Message {
    uint64_t kind, target, rcx, rdx, r8, r9, rsp, rax, tsc;
  };
  Session(sim::Machine* machine, sim::Firmware* firmware, sim::Runner* runner);
  bool Boot(std::string* error);
  void Post(uint64_t kind, uint64_t target = 0, uint64_t rcx = 0, uint64_t rdx = 0, uint64_t r8 = 0,
            uint64_t r9 = 0, uint64_t rsp = 0, uint64_t rax = 0);
  // The guest's next message, with the port accesses QEMU logged before it
  // in the trace. Ends the run when QEMU has ended or the time is up.
  Message Wait();
  bool Poll(Message* m);
  void TakePorts(bool guest_waits = true);
  void RecordPort(const PortAccess& a);
  // Ends the run: QEMU exited (a reset, a power-off, or the machine reset
  // itself), or the guest reported an exception.
  [[noreturn]] void MachineEnded();
  [[noreturn]] void GuestException();
  [[noreturn]] void EndRun(sim::Outcome outcome);
  void LockIfDue();

  sim::Machine* machine_;
  sim::Firmware* firmware_;
  sim::Runner* runner_;
  GuestMemory memory_;
  QemuProcess process_;
  std::unique_ptr<PortLog> ports_;
  uint64_t host_seq_ = 0, guest_seq_ = 0;
  bool quiet_ = true;  // the ROM's own accesses (start-up, the lock) are not the driver's
  bool locked_ = false;
  uint8_t pm_index_ = 0, pm_reset_config_ = 0;  // what the driver wrote to the PM registers
  uint8_t reset_control_ = 0;
  std::string end_reason_;
  unsigned msr_sites_ = 0;
  std::vector<const image::MappedImage*> images_;
  // The guest's clock less what it spent waiting for the host and booting:
  // the trace's clock counts the instructions it ran for the driver.
  uint64_t last_post_ = 0, not_counted_ = 0;
};

}  // namespace qemu
