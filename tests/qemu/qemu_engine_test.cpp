// The QEMU engine end to end: the shipped image loaded into q35's TSEG and
// run in real SMM, served by the simulated firmware; what the machine did
// is read back from QEMU.
#include <sys/mman.h>

#include <cstring>

#include "image/engine/pe_file.h"
#include "qemu_fixture.h"
#include "sim/trace/hex.h"
#include "tools/platform/paths.h"

namespace sim {
namespace {

constexpr bool W = true, R = false;

// An image offset as the image engine names it: ".text+0x28f6".
std::string SectionOffset(uint64_t rva) {
  std::vector<uint8_t> bytes;
  std::string error;
  image::PeFile pe;
  if (!image::ReadFileBytes(tools::ImagePath(), bytes, error) || !image::ParsePeFile(bytes, pe, error)) return error;
  const image::PeSection* s = pe.SectionAt(static_cast<uint32_t>(rva));
  return s ? s->name + "+" + sim::HexNumber(rva - s->virtual_address) : "image+" + sim::HexNumber(rva);
}

// The accesses of each reset type as q35 answers them: the PM registers
// (0xCD6/0xCD7, no q35 device: they read 0x00) give PM1 control at port 0,
// so the driver reads the DMA controller there before the reset write.
struct ResetCase {
  uint32_t type;
  Outcome outcome;
  std::vector<PortEvent> ports;
};
const ResetCase kResets[] = {
    {EfiResetCold, Outcome::ColdReset,
     {{W, 0xCD6, 8, 0x10}, {R, 0xCD7, 8, 0x00}, {W, 0xCD7, 8, 0x02}, {W, 0xCD6, 8, 0x62}, {R, 0xCD7, 8, 0x00},
      {W, 0xCD6, 8, 0x63}, {R, 0xCD7, 8, 0x00}, {R, 0x0000, 16, 0x0000}, {W, 0xCF9, 8, 0x02}, {W, 0xCF9, 8, 0x06}}},
    {EfiResetWarm, Outcome::WarmReset,
     {{W, 0xCD6, 8, 0x10}, {R, 0xCD7, 8, 0x00}, {W, 0xCD7, 8, 0x00}, {W, 0xCD6, 8, 0x62}, {R, 0xCD7, 8, 0x00},
      {W, 0xCD6, 8, 0x63}, {R, 0xCD7, 8, 0x00}, {R, 0x0000, 16, 0x0000}, {W, 0xCF9, 8, 0x02}, {W, 0xCF9, 8, 0x06}}},
};

TEST(QemuEngine, EachResetTypeResetsTheMachineWithItsPortScript) {
  REQUIRE_QEMU();
  for (const ResetCase& c : kResets) {
    SCOPED_TRACE(c.type);
    QemuWorld w;
    ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
    ASSERT_EQ(w.status, EFI_SUCCESS) << Dump(w.p.trace);
    EXPECT_EQ(w.p.CallResetSystem(c.type), c.outcome) << Dump(w.p.trace);
    EXPECT_EQ(PortEvents(w.p.trace), c.ports) << Dump(w.p.trace);
  }
}

// On q35 the sleep registers the driver finds lie at port 0 too: it writes
// the DMA controller there and the machine stays on.
TEST(QemuEngine, ShutdownOnQ35WritesTheDmaControllerAndReturns) {
  REQUIRE_QEMU();
  QemuWorld w;
  ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
  EXPECT_EQ(w.p.CallResetSystem(EfiResetShutdown), Outcome::Returned) << Dump(w.p.trace);
  const std::vector<PortEvent> ports = PortEvents(w.p.trace);
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.back(), (PortEvent{W, 0x0000, 16, 0xB500})) << Dump(w.p.trace);
}

std::vector<std::string> Handlers(const Trace& t) {
  std::vector<std::string> out;
  for (const Event& e : t.Events())
    if (e.op == "handler" && e.Text("edge") == "begin") out.push_back(e.Text("world") + " " + e.Text("kind"));
  return out;
}

TEST(QemuEngine, BootRunsEveryHandlerInItsWorld) {
  REQUIRE_QEMU();
  QemuWorld w;
  ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
  ASSERT_EQ(w.status, EFI_SUCCESS) << Dump(w.p.trace);
  for (Phase ph : {Phase::EndOfDxe, Phase::DxeSmmReadyToLock, Phase::SmmReadyToLock, Phase::ReadyToBoot,
                   Phase::ExitBootServices})
    ASSERT_EQ(w.p.Phase(ph), Outcome::Returned) << PhaseName(ph) << "\n" << Dump(w.p.trace);
  const std::vector<std::string> expected = {
      "dxe event-notify",                                       // BootScriptLock, signalled by the entry in SMM
      "smm smm-notify",                                         // end of DXE
      "dxe event-notify",                                       // BootScriptLock at DXE-SMM ready-to-lock
      "smm smm-notify",   "smm smm-notify", "smm smm-notify",   // SMM ready-to-lock
      "dxe event-notify",                                       // CloseTable at ready-to-boot
      "smm smm-notify",                                         // exit boot services
  };
  EXPECT_EQ(Handlers(w.p.trace), expected) << Dump(w.p.trace);
}

// With the lock enforced the ROM closes TSEG and sets D_LCK at SMM
// ready-to-lock; CloseTable's code is then fetched from locked TSEG.
TEST(QemuEngine, EnforcedLockFaultsAtTheCloseTableFetch) {
  REQUIRE_QEMU();
  QemuWorld w(SmramLock::Enforce);
  ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
  for (Phase ph : {Phase::EndOfDxe, Phase::DxeSmmReadyToLock, Phase::SmmReadyToLock})
    ASSERT_EQ(w.p.Phase(ph), Outcome::Returned) << Dump(w.p.trace);
  EXPECT_EQ(w.p.Phase(Phase::ReadyToBoot), Outcome::Fault) << Dump(w.p.trace);
  const Event* notify = nullptr;
  for (const Event& e : w.p.trace.Events())
    if (e.op == "handler" && e.Text("kind") == "event-notify") notify = &e;
  ASSERT_TRUE(notify);
  const Event& fault = w.p.trace.Events().back();
  ASSERT_EQ(fault.op, "image-fault") << Dump(w.p.trace);
  EXPECT_EQ(fault.Text("at"), SectionOffset(notify->Num("function") - w.Base()));
  EXPECT_NE(fault.fault.find("locked TSEG"), std::string::npos) << fault.fault;
}

// An int3 of the image's padding, run in each world: the ROM's handler
// reports it instead of the machine resetting.
TEST(QemuEngine, AnExceptionIsReportedInAndOutsideSmm) {
  REQUIRE_QEMU();
  for (bool in_smm : {true, false}) {
    QemuWorld w;
    ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(w.Base());
    uint64_t pad = 0x1000;
    while (code[pad] != 0xCC) pad++;
    using Fn = void(EFIAPI*)();
    Fn fn = reinterpret_cast<Fn>(w.Base() + pad);
    EXPECT_EQ(w.p.Run([&] { fn(); }, in_smm), Outcome::Fault);
    const Event& fault = w.p.trace.Events().back();
    ASSERT_EQ(fault.op, "image-fault") << Dump(w.p.trace);
    EXPECT_EQ(fault.Text("exception"), "#BP breakpoint");
    EXPECT_EQ(fault.Text("at"), SectionOffset(pad + 1));  // a trap: RIP is past the instruction
    EXPECT_NE(fault.fault.find(in_smm ? " in SMM" : " outside SMM"), std::string::npos) << fault.fault;
  }
}

// A guest that never comes back: the run ends at the limit and QEMU with it.
TEST(QemuEngine, TheTimeLimitEndsAGuestThatSpins) {
  REQUIRE_QEMU();
  QemuWorld w;
  ASSERT_TRUE(w.copy) << w.error << Dump(w.p.trace);
  uint8_t* code = reinterpret_cast<uint8_t*>(w.Base());
  uint64_t pad = 0x1000;
  while (code[pad] != 0xCC || code[pad + 1] != 0xCC) pad++;
  uint8_t* page = code + (pad & ~uint64_t{4095});
  ASSERT_EQ(mprotect(page, 8192, PROT_READ | PROT_WRITE), 0);  // the host maps code read-only
  code[pad] = 0xEB;  // jmp $
  code[pad + 1] = 0xFE;
  using Fn = void(EFIAPI*)();
  Fn fn = reinterpret_cast<Fn>(w.Base() + pad);
  w.p.runner.SetTimeLimitMs(300);
  EXPECT_EQ(w.p.Run([&] { fn(); }, true), Outcome::TimeLimit);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Without QEMU on PATH the engine says which package to install.
TEST(QemuEngine, WithoutQemuTheMessageNamesThePackage) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  const std::string missing = QemuEngineMissing();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_NE(missing.find("install the package qemu-system-x86"), std::string::npos) << missing;
}

}  // namespace
}  // namespace sim
