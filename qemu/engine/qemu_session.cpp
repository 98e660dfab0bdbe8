/*
 * Runs host calls into guest code by trading messages with the ROM in QEMU through shared memory,
 * and turns the port accesses QEMU logs into events of the simulated machine's trace. For boots
 * the one session and hooks calls into the image area, so that they land in Call. Call posts a
 * request and then loops on Wait, serving the firmware calls and MSR reads the guest asks for
 * until it reports the call done. Posts and waits alternate, since each direction has a single
 * message slot. RecordPort follows the reset and sleep registers as it goes, and MachineEnded
 * derives the run's outcome from them once QEMU has exited.
 */
#include "qemu/engine/qemu_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cstdio>
#include <thread>

#include "qemu/engine/guest_call.h"
#include "qemu/engine/guest_layout.h"
#include "sim/address_map/fixed_places.h"
#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace qemu {
namespace {

using namespace sim::hw;

// The ports whose meaning the engine follows to tell how QEMU ended a run
// are the simulated machine's (sim::hw); only q35's PM1 control register,
// at the PM base the ROM set (rom/chipset.inc), is this engine's own.
constexpr uint16_t Pm1ControlPort = 0x604;
// How often a wait looks at QEMU's log and process while the guest runs.
constexpr unsigned PollEvery = 4096;

// Real time, not guest time, from the start of the process to the ROM's first message; Boot
// ignores it when a debugger port is set.
constexpr auto BootTimeout = std::chrono::seconds(20);

Session* mActive = nullptr;  // the session whose platform runs (one at a time, as the firmware)

// mActive is never null here: For sets it before it installs this hook, and the destructor removes
// the hook before clearing it.
uint64_t OnGuestCall(uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp) {
  return mActive->Call(target, rcx, rdx, r8, r9, rsp);
}

// The acquire load pairs with a release store on the other side: once a new sequence number is
// seen, the fields stored before it are seen too.
uint64_t Field(volatile uint8_t* slot, uint64_t offset) {
  return __atomic_load_n(reinterpret_cast<volatile uint64_t*>(slot + offset), __ATOMIC_ACQUIRE);
}
void SetField(volatile uint8_t* slot, uint64_t offset, uint64_t value) {
  __atomic_store_n(reinterpret_cast<volatile uint64_t*>(slot + offset), value, __ATOMIC_RELEASE);
}

// Numbers in messages as the simulated machine writes them.
std::string Hex(uint64_t v) { return sim::HexNumber(v); }

// The table names vectors 0 to 21 and leaves the rest null: 13 gives "#GP general protection", 29
// gives "reserved". The range is tested before the index, so a larger number gives "reserved" as
// well.
const char* VectorName(uint64_t vector) {
  static const char* const names[32] = {
      "#DE divide error", "#DB debug", "NMI", "#BP breakpoint", "#OF overflow", "#BR bound range",
      "#UD invalid opcode", "#NM device not available", "#DF double fault", "coprocessor segment overrun",
      "#TS invalid TSS", "#NP segment not present", "#SS stack fault", "#GP general protection",
      "#PF page fault", "reserved 15", "#MF floating-point error", "#AC alignment check", "#MC machine check",
      "#XM SIMD floating-point", "#VE virtualization", "#CP control protection"};
  if (vector < 32 && names[vector]) return names[vector];
  return "reserved";
}

// The process id keeps parallel runs apart and the counter keeps files of one process apart: with
// TMPDIR unset or empty, process 4242 gets /tmp/smmreset-qemu-4242-0.log for its first ".log".
std::string TempPath(const char* what) {
  static unsigned count = 0;
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/smmreset-qemu-" + std::to_string(getpid()) + "-" +
         std::to_string(count++) + what;
}

}  // namespace

Session* Session::For(sim::Machine* machine, sim::Firmware* firmware, sim::Runner* runner,
                      std::shared_ptr<void>* state, std::string* error) {
  // A later copy on the same platform joins the running machine; the other arguments are not
  // looked at again.
  if (*state) return static_cast<Session*>(state->get());
  if (mActive) {
    *error = "another platform of this process runs QEMU: one QEMU engine at a time";
    return nullptr;
  }
  std::shared_ptr<Session> s(new Session(machine, firmware, runner));
  // On failure s is the only owner, so its destructor stops QEMU; mActive was not set yet, so no
  // hook is touched.
  if (!s->Boot(error)) return nullptr;
  *state = s;
  mActive = s.get();
  const sim::FixedPlaceRange& copies = sim::FixedPlaceOf(sim::FixedPlace::ImageCopies);
  InstallGuestCalls(OnGuestCall, copies.base, uint64_t{copies.slots} * copies.slot_size);
  return s.get();
}

Session::Session(sim::Machine* machine, sim::Firmware* firmware, sim::Runner* runner)
    : machine_(machine), firmware_(firmware), runner_(runner) {
  // The guest's counter, moved by its instruction count, is the clock (Wait sets it).
  machine_->SetClockModel(std::make_unique<sim::CountedClock>());
}

Session::~Session() {
  process_.Stop();
  if (mActive == this) {
    UninstallGuestCalls();
    mActive = nullptr;
  }
}

// Waits with Poll rather than Wait: a QEMU that exits here must come back as *error, whereas Wait
// would end a run that has not begun.
bool Session::Boot(std::string* error) {
  QemuOptions o;
  o.binary = FindQemu();
  if (o.binary.empty()) {
    *error = std::string("QEMU is not installed (qemu-system-x86_64 is not on PATH): install the package ") +
             QemuPackage;
    return false;
  }
  o.rom = SMMRESET_QEMU_ROM;
  if (access(o.rom.c_str(), R_OK) != 0) {
    *error = "the QEMU engine's ROM " + o.rom + " was not built (the build found no nasm)";
    return false;
  }
  if (!memory_.Create(error) || !memory_.ShareFixedPlaces(error)) return false;
  o.ram_path = memory_.Path();
  o.log_path = TempPath(".log");
  ports_ = std::make_unique<PortLog>(o.log_path);
  if (!process_.Start(o, error)) return false;
  const auto deadline = std::chrono::steady_clock::now() + BootTimeout;
  Message m{};
  while (!Poll(&m)) {
    // A debugger attaches and starts the processor when it likes.
    const bool late = DebuggerPort() == 0 && std::chrono::steady_clock::now() > deadline;
    if (process_.Exited() || late) {
      const std::string out = process_.Output();
      *error = "QEMU did not start our ROM" + (out.empty() ? std::string() : ": " + out);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Nothing is left behind however the run ends: every file loses its
  // name once both sides have it open.
  memory_.Unlink();
  (void)ports_->Take(true);  // the ROM's own set-up
  // The Take above has to come first: PortLog's constructor only stores the path, so the log must
  // have been opened by name before the name goes.
  if (!std::getenv("SMMRESET_QEMU_DEBUG")) {
    unlink(o.log_path.c_str());
    process_.ForgetOutput();
  }
  if (m.kind != KindReady) {
    *error = "the ROM sent message " + std::to_string(m.kind) + " before it was ready";
    return false;
  }
  // With both set to the same count, the first Wait takes off all time up to the guest's first
  // resumption.
  last_post_ = not_counted_ = m.tsc;  // the clock starts at the first call
  quiet_ = false;
  return true;
}

// The sequence number is stored last: it is what announces the message, so a reader that sees it
// change finds the other fields complete. The first post carries 1.
void Session::Post(uint64_t kind, uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9,
                   uint64_t rsp, uint64_t rax) {
  volatile uint8_t* slot = memory_.Mailbox() + ToGuest;
  SetField(slot, SlotKind, kind);
  SetField(slot, SlotTarget, target);
  SetField(slot, SlotRcx, rcx);
  SetField(slot, SlotRdx, rdx);
  SetField(slot, SlotR8, r8);
  SetField(slot, SlotR9, r9);
  SetField(slot, SlotRsp, rsp);
  SetField(slot, SlotRax, rax);
  SetField(slot, SlotSeq, ++host_seq_);
}

// Returns at once, leaving *m alone, while the sequence number is the one last seen. Otherwise the
// message is copied out of the slot, so a nested call that reuses the slot cannot change what the
// outer loop still works from.
bool Session::Poll(Message* m) {
  volatile uint8_t* slot = memory_.Mailbox() + ToHost;
  const uint64_t seq = Field(slot, SlotSeq);
  if (seq == guest_seq_) return false;
  guest_seq_ = seq;
  *m = Message{Field(slot, SlotKind), Field(slot, SlotTarget), Field(slot, SlotRcx), Field(slot, SlotRdx),
               Field(slot, SlotR8),   Field(slot, SlotR9),     Field(slot, SlotRsp), Field(slot, SlotRax),
               Field(slot, SlotTsc)};
  return true;
}

// Spins for a quick answer and checks the time limit on each turn, but looks at the process and
// the log only every PollEvery turns, as those cost system calls.
Session::Message Session::Wait() {
  Message m{};
  for (unsigned spin = 1;; spin++) {
    if (Poll(&m)) break;
    runner_->CheckTimeLimit();
    if (spin % PollEvery == 0) {
      if (process_.Exited()) {
        // The guest can add nothing more, so held bytes are flushed too: MachineEnded decides from
        // the registers these last writes set.
        TakePorts();
        MachineEnded();
      }
      TakePorts(false);  // an error stop ends the run while the guest still runs
    }
    __builtin_ia32_pause();
  }
  // Takes off the time between the guest's last message and its resumption. Example: ready at
  // 5000, resumed at 5300, next message at 7300: not_counted_ becomes 5300 and the clock reads
  // 2000. Resumed again at 7400 with a message at 8400, not_counted_ is 5400 and the clock reads
  // 3000.
  not_counted_ += Field(memory_.Mailbox(), GuestResumed) - last_post_;
  last_post_ = m.tsc;
  machine_->Tsc() = m.tsc - not_counted_;
  TakePorts();
  // Comes after TakePorts so that the accesses made before the exception stand ahead of it in the
  // trace.
  if (m.kind == KindException) GuestException();
  return m;
}

void Session::TakePorts(bool guest_waits) {
  for (const PortAccess& a : ports_->Take(guest_waits)) RecordPort(a);
}

void Session::RecordPort(const PortAccess& a) {
  // Returns before any register is followed, so the ROM's own writes change neither the trace nor
  // the state MachineEnded reads.
  if (quiet_) return;
  if (a.write && a.port == SmiCommandPort && a.width == 8 && a.value == RomSmiCommand) return;  // the ROM's way into SMM
  if (a.write && a.width == 8) {
    if (a.port == PmIndexPort) pm_index_ = static_cast<uint8_t>(a.value);
    // The data port means the register last selected through the index port, so the order of the
    // two writes matters; other registers are traced but not remembered.
    if (a.port == PmDataPort && pm_index_ == PmResetConfig) pm_reset_config_ = static_cast<uint8_t>(a.value);
    if (a.port == ResetControlPort) {
      const uint8_t before = reset_control_;
      reset_control_ = static_cast<uint8_t>(a.value);
      // Worded as the simulated machine words it (the outcome names the type).
      if ((reset_control_ & ResetCpuBit) && !(before & ResetCpuBit))
        end_reason_ = "reset control " + Hex(ResetControlPort) + " written " + Hex(a.value) + " after " + Hex(before);
    }
  }
  if (a.write && a.port == Pm1ControlPort && a.width >= 16 && (a.value & Pm1SleepEnable))
    end_reason_ = "PM1 control " + Hex(Pm1ControlPort) + " written " + Hex(a.value) + ": sleep entered";
  if (a.write && (a.port == PostPort || a.port == PostExtendedPort)) {
    // Ports q35 only takes (0x80) or ignores (0xE0): the simulated machine
    // records the write and keeps the POST display, the POST-port stream
    // and the error-stop watch, which ends the run as it ends any other.
    runner_->EnterAccess();
    machine_->IoWrite(a.port, a.width, a.value);
    runner_->LeaveAccess();
    // IoWrite has recorded the write already; going on would put it in the trace twice.
    return;
  }
  sim::Event e(a.write ? "io-write" : "io-read");
  e.Int("port", a.port).Int("width", a.width).Int("value", a.value);
  machine_->trace().Add(std::move(e));
}

// A reset outranks a sleep entry, and the full-reset bit outranks the cold setting. A cold reset
// needs both the system bit and the cold bit the driver put in the PM reset configuration; without
// them it is a warm one.
void Session::MachineEnded() {
  sim::Outcome outcome = sim::Outcome::Fault;
  if (reset_control_ & ResetCpuBit) {
    if (reset_control_ & ResetFullBit) {
      outcome = sim::Outcome::FullReset;
    } else if ((reset_control_ & ResetSystemBit) && (pm_reset_config_ & PmResetConfigCold)) {
      outcome = sim::Outcome::ColdReset;
    } else {
      outcome = sim::Outcome::WarmReset;
    }
  } else if (!end_reason_.empty()) {
    outcome = sim::Outcome::PowerOff;
  } else {
    end_reason_ = "QEMU reset the machine with no reset-control or sleep write traced: a triple fault";
    sim::Event e("image-fault");
    e.Str("at", "QEMU");
    e.Str("exception", "machine reset");
    e.Fault(end_reason_);
    machine_->trace().Add(std::move(e));
  }
  EndRun(outcome);
}

void Session::EndRun(sim::Outcome outcome) {
  machine_->EndRun(outcome, end_reason_);
  runner_->Stop(outcome);
  std::abort();  // Stop returns only outside a run, where no guest call can be
}

void Session::GuestException() {
  volatile uint8_t* slot = memory_.Mailbox() + ToHost;
  static const char* const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                        "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  std::string regs;
  // The order is the processor's own register numbering (rcx is 1, rbx is 3), and the ROM must
  // save them in that order, 8 bytes each.
  for (unsigned i = 0; i < 16; i++) regs += std::string(names[i]) + "=" + Hex(Field(slot, SlotRegs + 8 * i)) + " ";
  const uint64_t rip = Field(slot, SlotRip);
  const uint64_t vector = Field(slot, SlotVector);
  regs += "rip=" + Hex(rip) + " rflags=" + Hex(Field(slot, SlotRflags)) + " cr2=" + Hex(Field(slot, SlotCr2));
  const bool in_smm = Field(slot, SlotInSmm) != 0;
  // Where it lies as the image engine names it: the section and the offset in it.
  std::string at = Hex(rip);
  for (const image::MappedImage* image : images_) {
    if (!image->Contains(rip)) continue;
    // Example: with the base at 0x7F000000 and a section at 0x1000, a fault at 0x7F001234 is
    // reported as that section's name +0x234.
    const image::PeSection* s = image->Pe().SectionAt(static_cast<uint32_t>(rip - image->Base()));
    at = s ? image->SectionName(rip) + "+" + Hex(rip - image->Base() - s->virtual_address)
           : "image+" + Hex(rip - image->Base());
  }
  sim::Event e("image-fault");
  e.Str("at", at);
  // A vector of 32 or more is no processor exception here: it stands for a message the ROM did not
  // recognise.
  e.Str("exception", vector < 32 ? VectorName(vector) : "message");
  e.Str("registers", regs);
  std::string what = vector < 32 ? std::string(VectorName(vector)) + " (error code " + Hex(Field(slot, SlotError)) +
                                        ") raised by QEMU's processor at " + Hex(rip) +
                                        (in_smm ? " in SMM" : " outside SMM")
                                  : "the ROM got a mailbox message it does not know";
  // One unsigned comparison tests both ends of TSEG: an address below TsegBase wraps to a huge
  // number and fails.
  if (locked_ && !in_smm && rip - TsegBase < TsegMbytes << 20)
    what += ": code fetched from locked TSEG, which q35 does not give to code outside SMM";
  e.Fault(what);
  machine_->trace().Add(std::move(e));
  end_reason_ = what;
  EndRun(sim::Outcome::Fault);
}

// Locks once, at the first call into the guest after the firmware has finished SmmReadyToLock, and
// only when the lock is to be enforced.
void Session::LockIfDue() {
  if (locked_ || firmware_->GetSmramLock() != sim::SmramLock::Enforce || !firmware_->SmmReadyToLockDone()) return;
  locked_ = true;
  quiet_ = true;
  Post(KindLock);
  (void)Wait();
  // Cleared only after Wait, which takes the lock's own port accesses from the log and drops them
  // while quiet_ is set.
  quiet_ = false;
}

uint64_t Session::Call(uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp) {
  LockIfDue();
  // Chosen afresh for each call, so a nested call made after the firmware changed world runs in
  // the new one.
  const uint64_t kind = firmware_->CurrentWorld() == sim::World::Smm ? KindCallSmm : KindCallDxe;
  uint64_t* const host_return = reinterpret_cast<uint64_t*>(rsp);
  // The word at rsp is the host caller's return address; it is put back before returning, as the
  // guest uses the same stack.
  const uint64_t saved_return = *host_return;
  Post(kind, target, rcx, rdx, r8, r9, rsp);
  for (;;) {
    const Message m = Wait();
    if (m.kind == KindDone) {
      *host_return = saved_return;
      return m.rax;
    }
    // RDMSR takes its register number in ECX, hence the low 32 bits of rcx; the answer goes back
    // as one 64-bit value in rax.
    if (m.kind == KindReadMsrSite) {
      runner_->EnterAccess();
      const uint64_t value = machine_->MsrRead(static_cast<uint32_t>(m.rcx));
      runner_->LeaveAccess();
      Post(KindAnswer, 0, 0, 0, 0, 0, 0, value);
      continue;
    }
    Dl_info info{};
    // dladdr fails for an address outside every object loaded in this process, so a stray guest
    // call ends the run with a trace event instead of crashing the host. Other message kinds end
    // here too.
    if (m.kind != KindService || dladdr(reinterpret_cast<void*>(m.target), &info) == 0) {
      sim::Event e("image-fault");
      e.Str("at", Hex(m.target));
      e.Str("exception", "#PF page fault");
      end_reason_ = "guest code called " + Hex(m.target) + ", which is no code of the simulated firmware";
      e.Fault(end_reason_);
      machine_->trace().Add(std::move(e));
      EndRun(sim::Outcome::Fault);
    }
    uint64_t* const guest_return = reinterpret_cast<uint64_t*>(m.rsp);
    const uint64_t saved_guest_return = *guest_return;
    uint64_t sp;
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
    uint64_t rax;
    {
      // 512 bytes below the stack pointer is clear of this frame and of the 128-byte red zone. The
      // object lives only for the call, during which the service may enter Call again.
      HostLoopStack below(sp - 512);
      rax = CallOnGuestStack(m.target, m.rcx, m.rdx, m.r8, m.r9, m.rsp);
    }
    *guest_return = saved_guest_return;
    // Posted only after the guest's return address is back in place: the guest may run on as soon
    // as it sees the answer.
    Post(KindAnswer, 0, 0, 0, 0, 0, 0, rax);
  }
}

void Session::RemoveImage(const image::MappedImage& image) {
  for (size_t i = 0; i < images_.size(); i++)
    if (images_[i] == &image) images_.erase(images_.begin() + static_cast<long>(i));
}

bool Session::AddImage(const image::MappedImage& image, std::string* error) {
  if (machine_->config.msrs == sim::MsrAnswers::Q35) {  // RDMSR left to QEMU's processor
    images_.push_back(&image);
    return true;
  }
  // The image's ReadMsr64: rdmsr; shl rdx, 32; or rax, rdx; ret.
  static const uint8_t ReadMsr64[] = {0x0F, 0x32, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};
  const uint8_t* base = reinterpret_cast<const uint8_t*>(image.Base());
  // Adding on the left keeps an image shorter than the pattern from wrapping the bound: the loop
  // then does not run.
  for (uint64_t i = 0; i + sizeof ReadMsr64 <= image.Size(); i++) {
    // InCode is asked first, so equal bytes in a data section do not count as a site.
    if (!image.InCode(image.Base() + i, sizeof ReadMsr64) || std::memcmp(base + i, ReadMsr64, sizeof ReadMsr64) != 0)
      continue;
    // The limit is on sites, not images: the scan goes on after a match, and each match takes one.
    if (msr_sites_ == 2) {
      *error = "the QEMU engine answers the MSR reads of two copies at most (two debug registers)";
      return false;
    }
    volatile uint8_t* box = memory_.Mailbox();
    SetField(box, MsrSites + 8 * msr_sites_, image.Base() + i);
    // The count is raised after the address is stored, so a reader that sees the new count finds
    // the entry filled.
    SetField(box, MsrSiteCount, ++msr_sites_);
  }
  images_.push_back(&image);
  return true;
}

// Takes the first message that comes back as the answer, without Call's loop: the guest asks for
// no service during this request.
uint64_t Session::ReadMsr(uint32_t msr) {
  Post(KindReadMsr, 0, msr);
  return Wait().rax;
}

}  // namespace qemu
