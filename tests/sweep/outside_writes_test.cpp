// With the guarded pool, a write SMM code makes outside SMRAM is caught,
// named and judged; the firmware's own writes on its behalf and DXE code's
// are not SMM code's. The sweep's invariants hold it against the run unless
// the design writes there, and likewise an SMRAM byte DXE code changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/config_value.h"
#include "s3/qel_s3_save.h"
#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/platform.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/sweep/invariants.h"
#include "uefi/guids.h"

namespace {

sim::FirmwareOptions Guarded() {
  sim::FirmwareOptions o;
  o.pool = sim::PoolMode::Guarded;
  return o;
}

void Store(uint64_t address, uint64_t value) { *reinterpret_cast<volatile uint64_t*>(address) = value; }
void Store8(uint64_t address, uint8_t value) { *reinterpret_cast<volatile uint8_t*>(address) = value; }

bool HasProblem(const std::vector<std::string>& problems, const std::string& start) {
  for (const std::string& p : problems)
    if (p.rfind(start, 0) == 0) return true;
  return false;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  return all;
}

TEST(OutsideWrites, SmmCodesWriteIsCaughtNamedAndJudgedAndNoOneElsesIs) {
  struct Row {
    const char* what;
    bool in_smm;  // the step's code runs in SMM
    // Writes somewhere outside SMRAM; returns the address the write changes
    // (0 when the row expects no event).
    std::function<uint64_t(sim::Platform&, sim::OutsideBootScript&, uint64_t buffer)> write;
    const char* in;  // what the event says the address lies in, up to its offset
    bool allowed;
  };
  const Row rows[] = {
      {"SMM code writes into the platform's buffer", true,
       [](sim::Platform&, sim::OutsideBootScript&, uint64_t buffer) {
         Store(buffer + 8, 0x1122334455667788);
         return buffer + 8;
       },
       "pool buffer 0x", false},
      {"SMM code writes the system table's header", true,
       [](sim::Platform& p, sim::OutsideBootScript&, uint64_t) {
         const uint64_t crc = reinterpret_cast<uint64_t>(&p.firmware.SystemTable()->Hdr.CRC32);
         Store8(crc, 0x5A);
         return crc;
       },
       "the system table+0x10", false},
      {"SMM code marks the published boot-script record SMM-locked", true,
       [](sim::Platform&, sim::OutsideBootScript& script, uint64_t) {
         const uint64_t locked = reinterpret_cast<uint64_t>(&script.Record()->SmmLocked);
         Store8(locked, 1);
         return locked;
       },
       "pool buffer 0x", true},
      {"SMM code fills a buffer it asked the boot services for", true,
       [](sim::Platform& p, sim::OutsideBootScript&, uint64_t) {
         VOID* own = nullptr;
         EXPECT_EQ(p.firmware.BootServices()->AllocatePool(EfiBootServicesData, 32, &own), EFI_SUCCESS);
         Store(reinterpret_cast<uint64_t>(own), 0);
         return reinterpret_cast<uint64_t>(own);
       },
       "pool buffer 0x", true},
      {"the firmware's services write on SMM code's behalf", true,
       [](sim::Platform& p, sim::OutsideBootScript&, uint64_t) {
         EFI_EVENT event = nullptr;
         EFI_HANDLE handle = nullptr;
         EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
         EXPECT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
         EXPECT_EQ(bs->InstallProtocolInterface(&handle, &guids::HeapRegistryProtocol, EFI_NATIVE_INTERFACE, nullptr),
                   EFI_SUCCESS);
         return uint64_t{0};
       },
       "", false},
      {"DXE code writes into the platform's buffer", false,
       [](sim::Platform&, sim::OutsideBootScript&, uint64_t buffer) {
         Store(buffer + 8, 1);
         return uint64_t{0};
       },
       "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sim::Platform p(Guarded());
    sim::OutsideBootScript script(p.firmware);
    script.PublishBeforeLoad();
    const uint64_t buffer = reinterpret_cast<uint64_t>(p.firmware.PlatformAllocatePool(EfiBootServicesData, 64));
    uint64_t written = 0;
    ASSERT_EQ(p.Run([&] { written = r.write(p, script, buffer); }, r.in_smm), sim::Outcome::Returned);
    const std::vector<sim::SmmWrite>& w = p.firmware.SmmWrites();
    const std::vector<std::string> problems = sweep::Problems(p, sim::Outcome::Returned);
    if (!written) {
      EXPECT_TRUE(w.empty()) << w.front().what;
      EXPECT_FALSE(HasProblem(problems, "SMM write outside SMRAM")) << Lines(problems);
      continue;
    }
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, written);
    EXPECT_EQ(w[0].what.rfind(r.in, 0), 0u) << w[0].what;
    EXPECT_EQ(w[0].path, "smm code outside a handler");
    EXPECT_EQ(w[0].allowed, r.allowed);
    const sim::Event& e = p.trace.Events()[w[0].seq];
    EXPECT_EQ(e.op, "smm-write");
    EXPECT_EQ(e.Num("address"), written);
    EXPECT_EQ(e.Text("in"), w[0].what);
    EXPECT_EQ(HasProblem(problems, "SMM write outside SMRAM: event " + std::to_string(w[0].seq)), !r.allowed)
        << Lines(problems);
  }
}

// One string write over two pages is one write per page.
TEST(OutsideWrites, AStringWriteAcrossTwoPagesIsOneWritePerPage) {
  sim::Platform p(Guarded());
  auto* pages = static_cast<uint8_t*>(p.firmware.PlatformAllocatePool(EfiBootServicesData, 3 * 4096));
  uint8_t* boundary = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(pages) + 4096) & ~uint64_t{4095});
  ASSERT_EQ(p.Run([&] {
    void* to = boundary - 8;
    size_t count = 16;
    __asm__ volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(0x77) : "memory");
  }), sim::Outcome::Returned);
  const std::vector<sim::SmmWrite>& w = p.firmware.SmmWrites();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].address, reinterpret_cast<uint64_t>(boundary - 8));
  EXPECT_EQ(w[0].size, 8u);
  EXPECT_EQ(w[1].address, reinterpret_cast<uint64_t>(boundary));
  EXPECT_EQ(w[1].size, 8u);
  for (int i = -8; i < 8; ++i) EXPECT_EQ(boundary[i], 0x77);
}

// A whole boot writes outside SMRAM exactly where the design says, on
// either engine: at SMM ready-to-lock it terminates the published table
// (the header's length, of which one byte changes, and the entry after its
// 0x100 bytes) and marks the record SMM-locked; at exit boot services it
// restores the table area from its box, which changes nothing.
TEST(OutsideWrites, AWholeBootWritesOnlyTheTableAndTheRecordOnEitherEngine) {
  struct Expected {
    const char* place;  // "table" or "record"
    uint64_t offset, size;
    const char* path;
  };
  const Expected expected[] = {
      {"table", 0x5, 1, "phase smm-ready-to-lock > smm-notify SmmReadyToLockProtocol"},
      {"table", 0x100, 3, "phase smm-ready-to-lock > smm-notify SmmReadyToLockProtocol"},
      {"record", offsetof(BOOT_SCRIPT_PRIVATE_DATA, SmmLocked), 1,
       "phase smm-ready-to-lock > smm-notify SmmReadyToLockProtocol"},
      {"table", 0, 0, "phase exit-boot-services > smm-notify SmmExitBootServicesProtocol"},
  };
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::LoadScenario({"boot"}, &script, &error)) << error;
  for (sim::EngineKind engine : {sim::EngineKind::Hosted, sim::EngineKind::Image}) {
    if (engine == sim::EngineKind::Image && !sim::ImageEngineAvailable()) continue;
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::RunOptions options;
    options.engine = engine;
    options.pool = sim::PoolMode::Guarded;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_TRUE(r.platform && r.boot_script) << r.error;
    EXPECT_EQ(r.exit_status, scenario::ExitCompleted) << r.failure;
    const uint64_t table = r.boot_script->TableAddress();
    const uint64_t record = reinterpret_cast<uint64_t>(r.boot_script->Record());
    const std::vector<sim::SmmWrite>& w = r.platform->firmware.SmmWrites();
    for (size_t i = 0; i < w.size() || i < std::size(expected); ++i) {
      ASSERT_LT(i, w.size()) << "missing: " << expected[i].place << "+" << expected[i].offset;
      ASSERT_LT(i, std::size(expected)) << "more: " << w[i].what;
      const Expected& x = expected[i];
      EXPECT_EQ(w[i].address, (std::string(x.place) == "table" ? table : record) + x.offset) << i << " " << w[i].what;
      EXPECT_EQ(w[i].size, x.size) << i;
      EXPECT_EQ(w[i].path, x.path) << i;
      EXPECT_TRUE(w[i].allowed) << i;
    }
    EXPECT_TRUE(sweep::Problems(r).empty()) << Lines(sweep::Problems(r));
  }
}

VOID EFIAPI DxeWritesSmram(EFI_EVENT, VOID* Context) { *static_cast<volatile uint8_t*>(Context) = 1; }

// After SMM ready-to-lock DXE code may change in SMRAM only what the S3-save
// hand-off writes by design: its record's flags.
TEST(OutsideWrites, DxeCodeChangingSmramIsAProblemButTheSaveRecordsFlags) {
  struct Row {
    const char* what;
    uint64_t offset;  // into a 16-byte SMM pool buffer
    bool published;   // the buffer is the published S3-save record
    bool problem;
  };
  const Row rows[] = {
      {"a byte of an SMM pool buffer", 1, false, true},
      {"the S3-save record's table-closed flag", offsetof(QelS3LibPrivateData, TableClosed), true, false},
      {"the S3-save record's table address", offsetof(QelS3LibPrivateData, TableAddress), true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sim::Platform p(Guarded());
    auto* buffer = static_cast<uint8_t*>(p.firmware.PlatformAllocateSmram(sizeof(QelS3LibPrivateData)));
    std::memset(buffer, 0, sizeof(QelS3LibPrivateData));
    if (r.published)
      p.firmware.PlatformSetPcd64(guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken,
                                  reinterpret_cast<uint64_t>(buffer));
    ASSERT_EQ(p.Phase(sim::Phase::SmmReadyToLock), sim::Outcome::Returned);
    ASSERT_EQ(p.Run([&] {
      EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
      EFI_EVENT ev = nullptr;
      (void)bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DxeWritesSmram, buffer + r.offset, &ev);
      (void)bs->SignalEvent(ev);
    }, false), sim::Outcome::Returned);
    ASSERT_EQ(p.firmware.SmramAccesses().size(), 1u);
    EXPECT_EQ(HasProblem(sweep::Problems(p, sim::Outcome::Returned), "SMRAM changed by DXE code"), r.problem)
        << Lines(sweep::Problems(p, sim::Outcome::Returned));
  }
}

}  // namespace
