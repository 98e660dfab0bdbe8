// HeapLocate on the loaded driver, through its one user: the debugger
// back-end looks up the debugger's header (handle 0xA014) for every message.
// A header found with output switched off silences the debugger; a header
// that was not imported leaves every message to go out as a trap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/outside_s3_save.h"
#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace {

struct Row {
  const char* name;
  uint8_t import_flag;
  uint32_t signature;
  std::vector<std::string> traps;  // texts the debugger received at ready-to-boot
};

// Loads the driver with debug output forced on, fills the S3 save table and
// runs ready to boot: `texts` gets what the debugger received in that phase.
void TrapsAtReadyToBoot(sim::Platform& p, std::vector<std::string>* texts) {
  sim::OutsideS3Save s3(p.firmware);
  s3.InstallBeforeLoad();
  sim::LoadOptions o;
  o.engine = sim::EngineKind::HostedSettings;
  o.settings.DebugPrintEnable = TRUE;
  o.settings.DebuggerOutputForce = TRUE;
  ASSERT_TRUE(p.Load(o).returned);
  ASSERT_TRUE(s3.FillTable());
  size_t before = p.machine.DebuggerTraps().size();
  ASSERT_EQ(p.Phase(sim::Phase::ReadyToBoot), sim::Outcome::Returned);
  for (size_t i = before; i < p.machine.DebuggerTraps().size(); ++i)
    texts->push_back(p.machine.DebuggerTraps()[i].Text());
}

TEST(HeapLocateThroughTheDebugger, FindsTheImportedHeaderOnlyWhenItsHobQualifies) {
  const Row rows[] = {
      {"imported: output off", 1, 0x50414548, {}},
      {"import flag 0", 0, 0x50414548, {"QelS3SaveCloseTableCallBack\r\n"}},
      {"not a heap buffer", 1, 0x50414549, {"QelS3SaveCloseTableCallBack\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Platform p;
    p.machine.Dr(3) = 1;  // the debugger has published a header
    sim::DebuggerHeaderFields header;
    header.enabled = 0;
    sim::HobListBuilder hobs;
    hobs.Heap(sim::DebuggerOutputHeaderHandle, sim::BuildDebuggerOutputHeader(header), 0, row.import_flag,
              row.signature);
    p.firmware.PublishHobList(hobs);
    std::vector<std::string> texts;
    ASSERT_NO_FATAL_FAILURE(TrapsAtReadyToBoot(p, &texts));
    EXPECT_EQ(texts, row.traps);
  }
}

// A registry published outside SMRAM whose one node carries a header with
// output off: an SMM driver must not use it (the debugger back-end writes
// into the buffers it finds), so its messages still go out as traps.
TEST(HeapLocateThroughTheDebugger, InSmmARegistryOutsideSmramIsNotUsed) {
  for (bool in_smram : {false, true}) {
    SCOPED_TRACE(in_smram ? "list in SMRAM" : "list in boot-services memory");
    sim::Platform p;
    p.machine.Dr(3) = 1;
    sim::DebuggerHeaderFields header;
    header.enabled = 0;
    std::vector<uint8_t> buffer = sim::BuildDebuggerOutputHeader(header);
    auto take = [&](size_t size) {
      void* m = in_smram ? p.firmware.PlatformAllocateSmram(size)
                         : p.firmware.PlatformAllocatePool(EfiBootServicesData, size);
      std::memset(m, 0, size);
      return static_cast<uint8_t*>(m);
    };
    uint8_t* iface = take(24);
    uint8_t* node = take(0x20 + buffer.size());
    const uint64_t one = 1, head = reinterpret_cast<uint64_t>(iface + 8),
                   link = reinterpret_cast<uint64_t>(node);
    const uint32_t node_header[4] = {0x50414548, sim::DebuggerOutputHeaderHandle,
                                     static_cast<uint32_t>(buffer.size()), 0x0100};  // kind 0, import flag 1
    std::memcpy(iface, &one, 8);
    std::memcpy(iface + 8, &link, 8);
    std::memcpy(iface + 16, &link, 8);
    std::memcpy(node, &head, 8);
    std::memcpy(node + 8, &head, 8);
    std::memcpy(node + 0x10, node_header, sizeof node_header);
    std::memcpy(node + 0x20, buffer.data(), buffer.size());
    p.firmware.PlatformInstallProtocol(guids::HeapRegistryProtocol, iface);

    std::vector<std::string> texts;
    ASSERT_NO_FATAL_FAILURE(TrapsAtReadyToBoot(p, &texts));
    EXPECT_EQ(texts.size(), in_smram ? 0u : 1u);
  }
}

}  // namespace
