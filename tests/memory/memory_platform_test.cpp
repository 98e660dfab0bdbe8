// The memory services as the loaded driver uses them: where FreePool sends a
// buffer (seen as the firmware's SmmFreePool or FreePool call), the SMRAM
// cache when the platform cannot fill it, the heap registry's assertion
// stops, and two modules sharing one registry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/firmware/outside_s3_save.h"
#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace {

using sim::Event;
using sim::Expect;

bool IsDriverCall(const Event& e, const std::string& service) {
  return e.op == "call" && e.Text("service") == service && e.Find("by") == nullptr;
}

sim::OpFilter FreeCallsOn(uint64_t buffer) {
  return sim::OpFilter::Where([buffer](const Event& e) {
    return (IsDriverCall(e, "FreePool") || IsDriverCall(e, "SmmFreePool")) && e.Num("buffer") == buffer;
  });
}

// The codes of the error stops in the trace: 0xDEAD on port 0xE0, then the
// code on port 0x80.
std::vector<uint32_t> ErrorStopCodes(const sim::Trace& trace) {
  std::vector<uint32_t> codes;
  bool armed = false;
  for (const Event& e : trace.Events()) {
    if (e.op != "io-write") continue;
    if (e.Num("port") == 0xE0 && e.Num("width") == 16 && e.Num("value") == 0xDEAD) {
      armed = true;
    } else if (armed && e.Num("port") == 0x80 && e.Num("width") == 32) {
      codes.push_back(static_cast<uint32_t>(e.Num("value")));
      armed = false;
    }
  }
  return codes;
}

// The buffer of the first SmmAllocatePool the driver made (the SMRAM array).
uint64_t FirstSmmPool(const sim::Trace& trace) {
  for (const Event& e : trace.Events())
    if (IsDriverCall(e, "SmmAllocatePool")) return e.Num("buffer");
  return 0;
}

// Call number (from 1) of `service` that comes first after the event `after` matches.
uint64_t NthCallAfter(const sim::Trace& trace, const std::string& service,
                      const std::function<bool(const Event&)>& after) {
  uint64_t n = 0;
  bool seen = false;
  for (const Event& e : trace.Events()) {
    if (!seen && after(e)) seen = true;
    if (IsDriverCall(e, service)) {
      ++n;
      if (seen) return n;
    }
  }
  return 0;
}

bool IsRegistryLookup(const Event& e) {
  return IsDriverCall(e, "LocateProtocol") && e.Text("protocol") == "HeapRegistryProtocol";
}

// --- FreePool routing ----------------------------------------------------------------

// The S3-save table is the buffer the driver hands to FreePool at
// ready-to-boot; the descriptors are placed around it before load.
struct RouteRow {
  const char* name;
  std::function<std::vector<EFI_SMRAM_DESCRIPTOR>(uint64_t table, uint64_t smram)> descriptors;
  bool access2;
  const char* service;
};

EFI_SMRAM_DESCRIPTOR Range(uint64_t physical, uint64_t cpu, uint64_t size) {
  return {physical, cpu, size, EFI_SMRAM_CLOSED};
}

TEST(FreePoolRouting, ABufferGoesToTheSmstOnlyInsideARangeByItsCpuStart) {
  const RouteRow rows[] = {
      {"at the CPU start", [](uint64_t t, uint64_t) { return std::vector{Range(t, t, 0x100)}; }, true,
       "SmmFreePool"},
      {"at the last byte", [](uint64_t t, uint64_t) { return std::vector{Range(t - 0xFF, t - 0xFF, 0x100)}; },
       true, "SmmFreePool"},
      {"one past the end",
       [](uint64_t t, uint64_t) { return std::vector{Range(t - 0x100, t - 0x100, 0x100)}; }, true,
       "FreePool"},
      {"below the start", [](uint64_t t, uint64_t) { return std::vector{Range(t + 1, t + 1, 0x100)}; }, true,
       "FreePool"},
      {"in the physical range only",
       [](uint64_t t, uint64_t) { return std::vector{Range(t, t + 0x1000, 0x100)}; }, true, "FreePool"},
      {"in the CPU range only", [](uint64_t t, uint64_t) { return std::vector{Range(t + 0x1000, t, 0x100)}; },
       true, "SmmFreePool"},
      {"in the second range",
       [](uint64_t t, uint64_t s) {
         return std::vector{Range(s, s, 0x1000), Range(t, t, 0x10)};
       },
       true, "SmmFreePool"},
      {"no SMRAM range holds it", [](uint64_t, uint64_t s) { return std::vector{Range(s, s, 0x1000)}; }, true,
       "FreePool"},
      {"no access protocol: count 0", [](uint64_t t, uint64_t) { return std::vector{Range(t, t, 0x100)}; },
       false, "FreePool"},
  };
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::FirmwareOptions fo;
    fo.smm_access2 = row.access2;
    sim::Platform p(fo);
    sim::OutsideS3Save s3(p.firmware);
    s3.InstallBeforeLoad();
    uint64_t table = s3.AllocateTable();
    p.firmware.SetSmramDescriptors(row.descriptors(table, p.firmware.SmramBase()));
    p.Load();
    ASSERT_TRUE(s3.FillTable());
    p.Phase(sim::Phase::ReadyToBoot);
    // The descriptors claim boot-services memory as SMRAM, so the firmware
    // flags a free it routes to the SMST; what is checked is where it went.
    Expect want = sim::Call(row.service).F("buffer", table);
    if (std::string(row.service) == "SmmFreePool") want.Fault();
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), {want}, FreeCallsOn(table)), "");
    if (!row.access2) {
      EXPECT_EQ(p.firmware.CallCount("GetCapabilities"), 0u);
    }
  }
}

TEST(FreePoolRouting, AnEmptyCacheSendsEveryBufferToBootServices) {
  // The descriptor covers the table, but the cache could not be filled.
  struct Row {
    const char* name;
    const char* service;
    uint64_t nth;
  };
  const Row rows[] = {
      {"array allocation fails", "SmmAllocatePool", 1},
      {"filling call fails", "GetCapabilities", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Platform p;
    sim::OutsideS3Save s3(p.firmware);
    s3.InstallBeforeLoad();
    uint64_t table = s3.AllocateTable();
    p.firmware.SetSmramDescriptors({Range(table, table, 0x100)});
    p.firmware.Faults().FailOnce(row.service, row.nth, EFI_DEVICE_ERROR);
    p.Load();
    ASSERT_TRUE(s3.FillTable());
    p.Phase(sim::Phase::ReadyToBoot);
    EXPECT_EQ(
        sim::DiffTrace(p.trace.Events(), {sim::Call("FreePool").F("buffer", table)}, FreeCallsOn(table)), "");
  }
}

// The cache is taken in two calls: the first asks only for the size (no
// array, size 0 in), the second fills an array of exactly that size from the
// SMM pool; nothing else of the platform is asked before the lock-box store.
TEST(SmramRangesConstructor, AsksForTheSizeThenFillsAnArrayOfThatSize) {
  sim::Platform p;
  const uint64_t s = p.firmware.SmramBase(), size = p.firmware.SmramSize();
  p.firmware.SetSmramDescriptors({Range(s, s, size / 2), Range(s + size / 2, s + size / 2, size / 2)});
  ASSERT_TRUE(p.Load().returned);
  const auto& ev = p.trace.Events();
  size_t from = 0, to = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (!from && IsDriverCall(ev[i], "LocateProtocol") && ev[i].Text("protocol") == "SmmAccess2Protocol") from = i;
    if (from && !to && IsDriverCall(ev[i], "SmmRegisterProtocolNotify")) to = i;
  }
  ASSERT_NE(to, 0u);
  std::vector<Event> slice(ev.begin() + static_cast<long>(from), ev.begin() + static_cast<long>(to));
  const uint64_t array = FirstSmmPool(p.trace);
  // The two ranges set here, then the copy's own image, which the platform
  // reports as the SMRAM it loaded the copy into.
  const uint64_t bytes = 3 * sizeof(EFI_SMRAM_DESCRIPTOR);
  EXPECT_EQ(sim::DiffTrace(slice,
                           {
                               sim::Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmAccess2Protocol"),
                               sim::Call("GetCapabilities").F("map_size", 0).F("map", 0),
                               sim::Call("SmmAllocatePool", EFI_SUCCESS)
                                   .F("memory_type", "EfiRuntimeServicesData")
                                   .F("size", bytes)
                                   .F("buffer", array),
                               sim::Call("GetCapabilities", EFI_SUCCESS).F("map_size", bytes).F("map", array),
                           },
                           sim::OpFilter::Where([](const Event& e) {
                             return e.op == "call" && e.Find("by") == nullptr && e.Text("edge") != "begin";
                           })),
            "");
}

// The destructors run when the module entry fails.
TEST(SmramRangesDestructor, FreesTheArrayToTheSmstOnlyWhenThereIsOne) {
  struct Row {
    const char* name;
    bool access2;
    const char* fault;  // service made to fail once at start-up
    uint64_t nth;
    bool array;
  };
  const Row rows[] = {
      {"filled", true, nullptr, 0, true},
      {"filling call failed: the array is not routed by the empty cache", true, "GetCapabilities", 2, true},
      {"allocation failed", true, "SmmAllocatePool", 1, false},
      {"no access protocol", false, nullptr, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::FirmwareOptions fo;
    fo.smm_access2 = row.access2;
    sim::Platform p(fo);
    if (row.fault) p.firmware.Faults().FailOnce(row.fault, row.nth, EFI_DEVICE_ERROR);
    p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    sim::LoadedCopy& c = p.Load();
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.status, EFI_OUT_OF_RESOURCES);
    // Nothing is ever handed back as NULL.
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), {}, FreeCallsOn(0)), "");
    if (row.array) {
      uint64_t array = FirstSmmPool(p.trace);
      EXPECT_EQ(sim::DiffTrace(p.trace.Events(), {sim::Call("SmmFreePool", EFI_SUCCESS).F("buffer", array)},
                               FreeCallsOn(array)),
                "");
    }
  }
}

// --- Heap registry assertions -----------------------------------------------------------

struct AssertRow {
  const char* name;
  uint8_t kind;
  bool fail_install;
  uint32_t code;
};
const AssertRow kAssertRows[] = {
    {"node of a kind-8 buffer", 8, false, 0x00070177},
    {"node of another kind", 3, false, 0x00070180},
    {"installation of the registry", 0, true, 0x00070268},
};

// Two heap HOBs; the fault hits the first one's node or the installation.
sim::HobListBuilder AssertHobs(const AssertRow& row) {
  sim::HobListBuilder b;
  b.Heap(0x11, std::vector<uint8_t>(5, 0xAB), row.kind).Heap(0x12, std::vector<uint8_t>(9, 0xCD));
  return b;
}

// Where the import's first allocation falls, from a run without faults (one
// platform at a time: call it before making the one under test).
uint64_t ImportAllocationNth(const sim::HobListBuilder& b) {
  sim::Platform ref;
  ref.firmware.PublishHobList(b);
  ref.Load();
  return NthCallAfter(ref.trace, "SmmAllocatePool", IsRegistryLookup);
}

struct AssertSetUp {
  sim::HobListBuilder hobs;
  sim::FaultRule fault;
};

AssertSetUp PrepareAssert(const AssertRow& row) {
  AssertSetUp s{AssertHobs(row), {}};
  s.fault.status = EFI_OUT_OF_RESOURCES;
  if (row.fail_install) {
    s.fault.service = "InstallProtocolInterface";
    s.fault.nth = 1;
  } else {
    s.fault.service = "SmmAllocatePool";
    s.fault.nth = ImportAllocationNth(s.hobs);
  }
  return s;
}

void Apply(sim::Platform& p, const AssertSetUp& s) {
  p.firmware.PublishHobList(s.hobs);
  p.firmware.Faults().Add(s.fault);
}

// The engines that run the shipped settings: the hosted copy and, when it is
// built, the image itself.
std::vector<sim::EngineKind> ShippedEngines() {
  std::vector<sim::EngineKind> kinds = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) kinds.push_back(sim::EngineKind::Image);
  return kinds;
}

TEST(HeapRegistryAssert, WithTheShippedSettingsTheRunEndsInAnErrorStopShowingTheCode) {
  for (sim::EngineKind engine : ShippedEngines())
    for (const AssertRow& row : kAssertRows) {
      SCOPED_TRACE(std::string(sim::EngineKindName(engine)) + ": " + row.name);
      AssertSetUp setup = PrepareAssert(row);
      ASSERT_NE(setup.fault.nth, 0u);
      sim::Platform p;
      Apply(p, setup);
      sim::LoadOptions o;
      o.engine = engine;
      sim::LoadedCopy& c = p.Load(o);
      EXPECT_FALSE(c.returned);
      EXPECT_EQ(c.outcome, sim::Outcome::ErrorStop);
      EXPECT_EQ(p.machine.PostDisplay(), row.code);
      EXPECT_EQ(ErrorStopCodes(p.trace), std::vector<uint32_t>{row.code});
      p.Finish();
      EXPECT_EQ(p.trace.Events().back().Text("outcome"), "error-stop");
    }
}

TEST(HeapRegistryAssert, UnderASimulatorTheStopReturnsAndTheImportGoesOn) {
  for (const AssertRow& row : kAssertRows) {
    SCOPED_TRACE(row.name);
    AssertSetUp setup = PrepareAssert(row);
    ASSERT_NE(setup.fault.nth, 0u);
    sim::Platform p;
    p.machine.config.simulator_cpuid = true;
    Apply(p, setup);
    sim::LoadedCopy& c = p.Load();
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.status, EFI_SUCCESS);  // the module entry decides, not the constructor
    EXPECT_EQ(ErrorStopCodes(p.trace), std::vector<uint32_t>{row.code});
    // Only the two writes of the stop: no cycling.
    auto post =
        sim::FilterTrace(p.trace.Events(), sim::OpFilter::Where([](const Event& e) {
                           return e.op == "io-write" && (e.Num("port") == 0x80 || e.Num("port") == 0xE0);
                         }));
    EXPECT_EQ(post.size(), 2u);
    // The second buffer is imported whatever happened to the first.
    auto sizes = sim::FilterTrace(p.trace.Events(), sim::OpFilter::Where([](const Event& e) {
                                    return IsDriverCall(e, "SmmAllocatePool") && e.Num("size") == 32 + 9 &&
                                           e.Num("status") == 0;
                                  }));
    EXPECT_EQ(sizes.size(), 1u);
  }
}

// --- Two modules ---------------------------------------------------------------------------

TEST(HeapRegistryModules, TheSecondModuleAdoptsTheFirstOnesListAndImportsNothing) {
  sim::Platform p;
  sim::HobListBuilder b;
  b.Heap(0x21, std::vector<uint8_t>(3, 1)).Heap(0x22, std::vector<uint8_t>(6, 2));
  p.firmware.PublishHobList(b);
  ASSERT_TRUE(p.Load().returned);
  void* first = p.firmware.FindDxeProtocol(guids::HeapRegistryProtocol);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(p.Load().returned);

  auto registry = sim::OpFilter::Where([](const Event& e) {
    if (e.op != "call" || e.Find("by")) return false;
    if (e.Text("protocol") == "HeapRegistryProtocol") return e.Text("edge") != "begin";
    return e.Text("service") == "SmmAllocatePool" && (e.Num("size") == 35 || e.Num("size") == 38);
  });
  const uint64_t iface = reinterpret_cast<uint64_t>(first);
  EXPECT_EQ(sim::DiffTrace(p.trace.Events(),
                           {
                               // first module: import and publish
                               sim::Call("LocateProtocol", EFI_NOT_FOUND),
                               sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 35),
                               sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 38),
                               sim::Call("InstallProtocolInterface", EFI_SUCCESS),
                               // second module: adopt
                               sim::Call("LocateProtocol", EFI_SUCCESS).F("interface", iface),
                           },
                           registry),
            "");
}

// A copy whose start-up fails is unloaded, and with it the interface and
// list head of a registry it published: its destructor withdraws the
// registry and then frees the nodes it imported, so the next copy imports
// its own. When the withdrawal is refused, the nodes stay for its users.
TEST(HeapRegistryModules, AFailedFirstCopyWithdrawsItsRegistryAndFreesItsNodes) {
  struct Row {
    const char* name;
    bool uninstall_fails;
  };
  for (const Row& row : {Row{"withdrawn", false}, Row{"withdrawal refused", true}}) {
    SCOPED_TRACE(row.name);
    sim::Platform p;
    sim::HobListBuilder b;
    b.Heap(0xA014, {1, 2, 3, 4}, 8).Heap(0x22, std::vector<uint8_t>(6, 2));
    p.firmware.PublishHobList(b);
    p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    if (row.uninstall_fails) p.firmware.Faults().FailOnce("UninstallProtocolInterface", 1, EFI_ACCESS_DENIED);
    sim::LoadedCopy& first = p.Load();
    ASSERT_TRUE(first.returned);
    EXPECT_EQ(first.status, EFI_OUT_OF_RESOURCES);
    ASSERT_TRUE(p.Load().returned);

    uint64_t nodes[2] = {};
    int found = 0;
    for (const Event& e : p.trace.Events())
      if (found < 2 && IsDriverCall(e, "SmmAllocatePool") && (e.Num("size") == 36 || e.Num("size") == 38))
        nodes[found++] = e.Num("buffer");
    ASSERT_EQ(found, 2);
    auto registry = sim::OpFilter::Where([&](const Event& e) {
      if (e.op != "call" || e.Find("by") || e.Text("edge") == "begin") return false;
      if (e.Text("protocol") == "HeapRegistryProtocol") return true;
      if (e.Text("service") == "SmmFreePool" || e.Text("service") == "FreePool")
        return e.Num("buffer") == nodes[0] || e.Num("buffer") == nodes[1];
      return e.Text("service") == "SmmAllocatePool" && (e.Num("size") == 36 || e.Num("size") == 38);
    });
    std::vector<Expect> want = {
        sim::Call("LocateProtocol", EFI_NOT_FOUND),
        sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 36),
        sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 38),
        sim::Call("InstallProtocolInterface", EFI_SUCCESS),
    };
    if (row.uninstall_fails) {
      // Still published: the second copy adopts it, nothing is freed.
      want.push_back(sim::Call("UninstallProtocolInterface", EFI_ACCESS_DENIED));
      want.push_back(sim::Call("LocateProtocol", EFI_SUCCESS));
    } else {
      want.push_back(sim::Call("UninstallProtocolInterface", EFI_SUCCESS));
      want.push_back(sim::Call("SmmFreePool", EFI_SUCCESS).F("buffer", nodes[0]));
      want.push_back(sim::Call("SmmFreePool", EFI_SUCCESS).F("buffer", nodes[1]));
      want.push_back(sim::Call("LocateProtocol", EFI_NOT_FOUND));
      want.push_back(sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 36));
      want.push_back(sim::Call("SmmAllocatePool", EFI_SUCCESS).F("size", 38));
      want.push_back(sim::Call("InstallProtocolInterface", EFI_SUCCESS));
    }
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), want, registry), "");
  }
}

// A HOB with length 0 would hold the walk for ever; it ends the list instead.
TEST(HeapRegistryHobs, AZeroLengthHobEndsTheWalkAndStartUpCompletes) {
  sim::Platform p;
  const uint8_t zero_length[8] = {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  sim::HobListBuilder b;
  b.Heap(0x31, std::vector<uint8_t>(4, 7))
      .Raw(zero_length, sizeof(zero_length))
      .Heap(0x32, std::vector<uint8_t>(12, 8));
  p.firmware.PublishHobList(b);
  sim::LoadedCopy& c = p.Load();
  ASSERT_TRUE(c.returned);
  EXPECT_EQ(c.status, EFI_SUCCESS);
  auto imports = sim::FilterTrace(p.trace.Events(), sim::OpFilter::Where([](const Event& e) {
                                    return IsDriverCall(e, "SmmAllocatePool") &&
                                           (e.Num("size") == 36 || e.Num("size") == 44);
                                  }));
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].Num("size"), 36u);
}

}  // namespace
