// The heap registry and the HOB walk, called directly against the simulated
// firmware's tables: import rules, lookups, adoption of another module's
// list, the assertion codes and the guards against malformed HOBs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/assert_stop.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/heap_buffer.h"
#include "memory/heap_registry.h"
#include "memory/hob_list.h"
#include "sim/firmware/firmware.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace {

std::vector<UINT32> gAssertCodes;

}  // namespace

// The registry's assertion hook, recording instead of stopping.
BOOLEAN AssertStop(UINT32 Code) {
  gAssertCodes.push_back(Code);
  return TRUE;
}

namespace {

using sim::HobListBuilder;

// The HOB list lives at one address for the whole program: the driver caches
// the address of the first list it finds and never looks again, as it would
// on a real machine where the list does not move.
alignas(8) uint8_t gHobArea[1 << 16];

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One world: a firmware whose tables the memory services use, in SMM (with
// an SMST) or in DXE (without).
class RegistryWorld {
 public:
  explicit RegistryWorld(bool in_smm = true, sim::FirmwareOptions options = {}) {
    options.hob_list = false;
    firmware_ = std::make_unique<sim::Firmware>(trace, options);
    firmware_->SetInSmm(in_smm);
    mSystemTable = firmware_->SystemTable();
    mBootServices = firmware_->BootServices();
    mSmst = in_smm ? firmware_->Smst() : nullptr;
    gAssertCodes.clear();
    // The SMRAM cache, as start-up fills it (the default descriptor covers the SMRAM arena).
    if (in_smm) (void)SmramRangesConstructor(nullptr, mSystemTable);
    mark_ = trace.Events().size();
  }
  ~RegistryWorld() {
    mSmst = nullptr;
    mBootServices = nullptr;
    mSystemTable = nullptr;
  }

  sim::Firmware& fw() { return *firmware_; }

  // Writes the list into the fixed HOB area and publishes it.
  void Publish(const std::vector<uint8_t>& bytes) {
    ASSERT_LE(bytes.size(), sizeof(gHobArea));
    std::memset(gHobArea, 0, sizeof(gHobArea));
    std::memcpy(gHobArea, bytes.data(), bytes.size());
    ASSERT_EQ(fw().PlatformInstallConfigurationTable(guids::HobList, gHobArea), EFI_SUCCESS);
  }
  void Publish(const HobListBuilder& b) { Publish(b.Bytes()); }

  EFI_STATUS Construct() {
    (void)HobListConstructor(nullptr, mSystemTable);
    return HeapRegistryConstructor(nullptr, mSystemTable);
  }

  // The events since the world was set up.
  std::vector<sim::Event> Events() const {
    return std::vector<sim::Event>(trace.Events().begin() + static_cast<long>(mark_), trace.Events().end());
  }

  // The sizes the import asked the SMM pool for, in order.
  std::vector<uint64_t> PoolSizes() const {
    std::vector<uint64_t> sizes;
    for (const sim::Event& e : Events())
      if (e.op == "call" && e.Text("service") == "SmmAllocatePool" && e.Find("by") == nullptr)
        sizes.push_back(e.Num("size"));
    return sizes;
  }

  sim::Trace trace;

 private:
  std::unique_ptr<sim::Firmware> firmware_;
  size_t mark_ = 0;
};

struct Located {
  UINT32 result;
  UINT32 size;
  UINT64 address;
};

Located Locate(UINT32 handle) {
  HeapLocateRequest r = {handle, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull};
  UINT32 result = HeapLocate(&r);
  return {result, r.Size, r.Address};
}

std::string Contents(const Located& l) {
  return std::string(reinterpret_cast<const char*>(l.address), l.size);
}

// --- Import rules -----------------------------------------------------------------

TEST(HeapImport, ImportsOnlySignedHobsWithTheFlagSetAndTheEarlierOfTwoHandlesWins) {
  RegistryWorld w;
  const uint32_t kNotHeap = 0x50414549;
  HobListBuilder b;
  b.Heap(0x10, Bytes("first"))
      .Heap(0x20, Bytes("flag zero"), 0, 0)
      .Heap(0x30, Bytes("flag two"), 0, 2)
      .Heap(0x40, Bytes("unsigned"), 0, 1, kNotHeap)
      .Heap(0x10, Bytes("second"))
      .Heap(0x50, {});
  w.Publish(b);
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);

  // One node per imported buffer, 32 bytes more than the buffer, in HOB order.
  EXPECT_EQ(w.PoolSizes(), (std::vector<uint64_t>{32 + 5, 32 + 6, 32 + 0}));
  EXPECT_TRUE(gAssertCodes.empty());

  struct Row {
    UINT32 handle;
    UINT32 result;
    std::string contents;
  };
  const Row rows[] = {
      {0x10, 0, "first"}, {0x20, 2, ""}, {0x30, 2, ""}, {0x40, 2, ""}, {0x50, 0, ""}, {0x99, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handle);
    Located l = Locate(row.handle);
    EXPECT_EQ(l.result, row.result);
    if (row.result != 0) {
      EXPECT_EQ(l.address, 0u);
      EXPECT_EQ(l.size, 0u);
      continue;
    }
    EXPECT_EQ(Contents(l), row.contents);
    // The buffer sits right after the node's link and header copy, which
    // holds the HOB's header as it was.
    const auto* node = reinterpret_cast<const HeapBufferNode*>(l.address - 0x20);
    EXPECT_EQ(node->Header.Signature, HeapBufferSignature);
    EXPECT_EQ(node->Header.Handle, row.handle);
    EXPECT_EQ(node->Header.Size, row.contents.size());
    EXPECT_EQ(node->Header.ImportFlag, 1);
    EXPECT_TRUE(w.fw().InSmram(l.address - 0x20, 0x20 + l.size));
  }
  // The registry is published with this module's list.
  auto* iface = static_cast<HeapRegistryInterface*>(w.fw().FindDxeProtocol(guids::HeapRegistryProtocol));
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->Version, 1u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(iface->List.ForwardLink), Locate(0x10).address - 0x20);
}

TEST(HeapImport, AHeapHobAtTheVeryStartOfTheWalkIsACandidate) {
  RegistryWorld w;
  HobListBuilder b;
  b.Heap(0x77, Bytes("at start"));
  std::vector<uint8_t> bytes = b.Bytes();
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(b.HandoffSize()));  // no handoff HOB first
  w.Publish(bytes);
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Contents(Locate(0x77)), "at start");
  EXPECT_EQ(FindNextGuidHob(&guids::HeapHob, gHobArea), static_cast<VOID*>(gHobArea));
}

TEST(HeapImport, AdoptsAnInstalledRegistryAndSearchesItsListWithoutImporting) {
  RegistryWorld w;
  // Another module's registry with one node of its own, in SMRAM.
  auto* iface =
      static_cast<HeapRegistryInterface*>(w.fw().PlatformAllocateSmram(sizeof(HeapRegistryInterface)));
  auto* node = static_cast<HeapBufferNode*>(w.fw().PlatformAllocateSmram(sizeof(HeapBufferNode) + 4));
  iface->Version = 7;  // not looked at
  node->Header = {HeapBufferSignature, 0x66, 4, 0, 1, 0};
  std::memcpy(node + 1, "othr", 4);
  iface->List.ForwardLink = iface->List.BackLink = &node->Link;
  node->Link.ForwardLink = node->Link.BackLink = &iface->List;
  w.fw().PlatformInstallProtocol(guids::HeapRegistryProtocol, iface);
  HobListBuilder b;
  b.Heap(0x10, Bytes("mine"));
  w.Publish(b);

  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_TRUE(w.PoolSizes().empty());
  EXPECT_EQ(sim::DiffTrace(w.Events(),
                           {sim::Call("LocateProtocol", EFI_SUCCESS).F("protocol", "HeapRegistryProtocol")},
                           sim::OpFilter::Where([](const sim::Event& e) { return e.Find("by") == nullptr; })),
            "");
  Located l = Locate(0x66);
  EXPECT_EQ(l.result, 0u);
  EXPECT_EQ(l.address, reinterpret_cast<uint64_t>(node + 1));
  EXPECT_EQ(Contents(l), "othr");
  EXPECT_EQ(Locate(0x10).result, 2u);
}

TEST(HeapImport, AnEmptyHobListImportsNothingAndTheRegistryIsStillPublished) {
  RegistryWorld w;
  HobListBuilder b;
  w.Publish(b);
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_TRUE(w.PoolSizes().empty());
  EXPECT_EQ(Locate(0).result, 2u);
  EXPECT_NE(w.fw().FindDxeProtocol(guids::HeapRegistryProtocol), nullptr);
}

// --- Failures -----------------------------------------------------------------------

TEST(HeapImport, AFailedNodeAllocationAssertsByKindAndLeavesOnlyThatBufferOut) {
  struct Row {
    uint8_t kind;
    UINT32 code;
  };
  for (const Row& row : {Row{8, 0x00070177}, Row{0, 0x00070180}, Row{9, 0x00070180}}) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    RegistryWorld w;
    HobListBuilder b;
    b.Heap(0x1, Bytes("one")).Heap(0x2, Bytes("two"), row.kind).Heap(0x3, Bytes("three"));
    w.Publish(b);
    // The second node of the import.
    w.fw().Faults().FailOnce("SmmAllocatePool", w.fw().CallCount("SmmAllocatePool") + 2,
                             EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(w.Construct(), EFI_SUCCESS);
    EXPECT_EQ(gAssertCodes, std::vector<UINT32>{row.code});
    EXPECT_EQ(Contents(Locate(0x1)), "one");
    EXPECT_EQ(Locate(0x2).result, 2u);
    EXPECT_EQ(Contents(Locate(0x3)), "three");
  }
}

TEST(HeapImport, AFailedInstallationAssertsAndIsReturnedWhileTheListStaysUsable) {
  RegistryWorld w;
  HobListBuilder b;
  b.Heap(0x5, Bytes("kept"));
  w.Publish(b);
  w.fw().Faults().FailOnce("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w.Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gAssertCodes, std::vector<UINT32>{0x00070268});
  EXPECT_EQ(Contents(Locate(0x5)), "kept");
  EXPECT_EQ(w.fw().FindDxeProtocol(guids::HeapRegistryProtocol), nullptr);
}

// --- Malformed HOB lists ------------------------------------------------------------

std::vector<uint8_t> HobHeader(uint16_t type, uint16_t length) {
  std::vector<uint8_t> h(8, 0);
  std::memcpy(h.data(), &type, 2);
  std::memcpy(h.data() + 2, &length, 2);
  return h;
}

TEST(HobWalk, AHobShorterThanItsHeaderEndsTheWalk) {
  // Without the guard a length of 0 never moves the walk on, and a length of
  // 4 steps into the middle of the HOB; the heap HOB behind either is not
  // reached.
  for (uint16_t length : {uint16_t{0}, uint16_t{4}, uint16_t{7}}) {
    SCOPED_TRACE(length);
    RegistryWorld w;
    std::vector<uint8_t> bad = HobHeader(0x0003, length);
    HobListBuilder b;
    b.Heap(0x1, Bytes("before")).Raw(bad.data(), bad.size()).Heap(0x2, Bytes("after"));
    w.Publish(b);
    ASSERT_EQ(w.Construct(), EFI_SUCCESS);
    EXPECT_EQ(Contents(Locate(0x1)), "before");
    EXPECT_EQ(Locate(0x2).result, 2u);
    EXPECT_EQ(w.PoolSizes(), std::vector<uint64_t>{32 + 6});
  }
}

TEST(HobWalk, AGuidHobTooShortForItsNameIsNotCompared) {
  // A 16-byte GUID HOB holding the first half of the heap GUID, followed by
  // a HOB whose header bytes are the second half: read past its end, the
  // short HOB would carry the heap GUID.
  const EFI_GUID& g = guids::HeapHob;
  std::vector<uint8_t> list = HobHeader(0x0004, 16);
  list.resize(16);
  std::memcpy(list.data() + 8, &g, 8);
  std::vector<uint8_t> next(24, 0);
  std::memcpy(next.data(), reinterpret_cast<const uint8_t*>(&g) + 8, 8);
  uint16_t next_length;
  std::memcpy(&next_length, next.data() + 2, 2);
  next.resize(next_length, 0);
  list.insert(list.end(), next.begin(), next.end());
  HobListBuilder tail;
  tail.Heap(0x9, Bytes("real"));
  std::vector<uint8_t> rest = tail.Bytes();
  list.insert(list.end(), rest.begin() + static_cast<long>(tail.HandoffSize()), rest.end());

  RegistryWorld w;
  w.Publish(list);
  VOID* found = FindNextGuidHob(&guids::HeapHob, gHobArea);
  EXPECT_EQ(found, static_cast<VOID*>(gHobArea + 16 + next_length));
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Contents(Locate(0x9)), "real");
  EXPECT_TRUE(gAssertCodes.empty());
}

// The name is compared from the length that holds it: a GUID HOB of just
// its header and name is found, one byte less is stepped over.
TEST(HobWalk, AGuidHobIsComparedExactlyWhenItsLengthHoldsTheName) {
  const struct {
    uint16_t length;
    bool found;
  } rows[] = {{16, false}, {23, false}, {24, true}, {32, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    std::vector<uint8_t> list = HobHeader(0x0004, row.length);
    list.resize(8);
    const auto* name = reinterpret_cast<const uint8_t*>(&guids::HeapHob);
    list.insert(list.end(), name, name + 16);
    list.resize(row.length, 0);
    const std::vector<uint8_t> end = HobHeader(0xFFFF, 8);
    list.insert(list.end(), end.begin(), end.begin() + 8);
    RegistryWorld w;
    w.Publish(list);
    EXPECT_EQ(FindNextGuidHob(&guids::HeapHob, gHobArea), row.found ? static_cast<VOID*>(gHobArea) : nullptr);
  }
}

TEST(HobWalk, AHeapHobWhoseHeaderOrBufferRunsPastItsLengthIsSkipped) {
  struct Row {
    const char* name;
    std::function<void(HobListBuilder&)> add;
  };
  const uint32_t lying = 0x400;
  const Row rows[] = {
      // 24 + 8: the signature and the handle, no room for size, kind and flag.
      {"header cut short",
       [](HobListBuilder& b) {
         const uint32_t data[2] = {HeapBufferSignature, 0x7};
         b.GuidWithLength(guids::HeapHob, data, sizeof(data), 24 + 8);
       }},
      // The header says 0x400 bytes, the HOB holds 4.
      {"size beyond the HOB",
       [&](HobListBuilder& b) { b.Heap(0x7, Bytes("tiny"), 0, 1, HeapBufferSignature, 0, &lying); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RegistryWorld w;
    HobListBuilder b;
    row.add(b);
    b.Heap(0x8, Bytes("sound"));
    w.Publish(b);
    ASSERT_EQ(w.Construct(), EFI_SUCCESS);
    EXPECT_EQ(Locate(0x7).result, 2u);
    EXPECT_EQ(Contents(Locate(0x8)), "sound");
    EXPECT_EQ(w.PoolSizes(), std::vector<uint64_t>{32 + 5});
  }
}

TEST(HobWalk, ABufferExactlyFillingItsHobIsImported) {
  RegistryWorld w;
  // 24 + 16 + 8 bytes: the builder's length is exact for an 8-byte buffer.
  HobListBuilder b;
  b.Heap(0x3, Bytes("12345678"));
  w.Publish(b);
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Contents(Locate(0x3)), "12345678");
}

// --- The list in SMM -------------------------------------------------------------------

// A registry published by another module with two nodes: the first in the
// given memory, the second in SMRAM; its interface (and list head) in SMRAM
// unless asked otherwise.
struct ForeignList {
  HeapRegistryInterface* iface;
  HeapBufferNode* first;
  HeapBufferNode* second;
};

ForeignList PublishForeignList(sim::Firmware& fw, bool first_in_smram, uint32_t first_size = 4,
                               bool head_in_smram = true) {
  ForeignList l{};
  l.iface = static_cast<HeapRegistryInterface*>(
      head_in_smram ? fw.PlatformAllocateSmram(sizeof(HeapRegistryInterface))
                    : fw.PlatformAllocatePool(EfiBootServicesData, sizeof(HeapRegistryInterface)));
  l.first = static_cast<HeapBufferNode*>(
      first_in_smram ? fw.PlatformAllocateSmram(sizeof(HeapBufferNode) + 4)
                     : fw.PlatformAllocatePool(EfiBootServicesData, sizeof(HeapBufferNode) + 4));
  l.second = static_cast<HeapBufferNode*>(fw.PlatformAllocateSmram(sizeof(HeapBufferNode) + 4));
  l.first->Header = {HeapBufferSignature, 0x1, first_size, 0, 1, 0};
  l.second->Header = {HeapBufferSignature, 0x2, 4, 0, 1, 0};
  l.iface->Version = 1;
  l.iface->List.ForwardLink = &l.first->Link;
  l.first->Link.ForwardLink = &l.second->Link;
  l.second->Link.ForwardLink = &l.iface->List;
  l.iface->List.BackLink = &l.second->Link;
  l.second->Link.BackLink = &l.first->Link;
  l.first->Link.BackLink = &l.iface->List;
  fw.PlatformInstallProtocol(guids::HeapRegistryProtocol, l.iface);
  return l;
}

TEST(HeapFind, InSmmTheWalkEndsAtANodeOutsideSmram) {
  RegistryWorld w(true);
  (void)PublishForeignList(w.fw(), false);
  w.Publish(HobListBuilder());
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  // The first node lies in boot-services memory: neither it nor what it links to is used.
  EXPECT_EQ(Locate(0x1).result, 2u);
  EXPECT_EQ(Locate(0x2).result, 2u);
}

// A list head outside SMRAM could be rewritten to aim the walk at any SMRAM
// bytes shaped like a node: in SMM such a registry counts as absent, so the
// module imports its own HOBs and publishes its own registry. Outside SMM
// the registry is adopted as before.
TEST(HeapImport, InSmmARegistryWhoseHeadLiesOutsideSmramCountsAsAbsent) {
  for (bool in_smm : {true, false}) {
    SCOPED_TRACE(in_smm ? "in SMM" : "outside SMM");
    RegistryWorld w(in_smm);
    ForeignList l = PublishForeignList(w.fw(), true, 4, false);
    HobListBuilder b;
    b.Heap(0x10, Bytes("mine"));
    w.Publish(b);
    EFI_STATUS status = w.Construct();
    if (in_smm) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(w.PoolSizes(), (std::vector<uint64_t>{0x24}));
      EXPECT_EQ(Locate(0x1).result, 2u);
      EXPECT_EQ(Locate(0x2).result, 2u);
      Located mine = Locate(0x10);
      EXPECT_EQ(mine.result, 0u);
      EXPECT_TRUE(w.fw().InSmram(mine.address, 4));
      size_t installs = 0;
      for (const sim::Event& e : w.Events())
        installs += e.Text("service") == "InstallProtocolInterface" && e.Text("edge") != "begin" && !e.Find("by");
      EXPECT_EQ(installs, 1u);
    } else {
      EXPECT_TRUE(w.PoolSizes().empty());
      EXPECT_EQ(Locate(0x2).address, reinterpret_cast<uint64_t>(l.second + 1));
    }
  }
}

TEST(HeapFind, InSmmANodeWhoseBufferRunsOutOfSmramEndsTheWalk) {
  RegistryWorld w(true);
  uint64_t smram_size = w.fw().SmramSize();
  ForeignList l = PublishForeignList(w.fw(), true, static_cast<uint32_t>(smram_size));
  w.Publish(HobListBuilder());
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Locate(0x1).result, 2u);
  EXPECT_EQ(Locate(0x2).result, 2u);
  // With a size that fits, both are found.
  l.first->Header.Size = 4;
  EXPECT_EQ(Locate(0x1).address, reinterpret_cast<uint64_t>(l.first + 1));
  EXPECT_EQ(Locate(0x2).address, reinterpret_cast<uint64_t>(l.second + 1));
}

TEST(HeapFind, OutsideSmmEveryNodeOfTheListIsSearched) {
  RegistryWorld w(false);
  ForeignList l = PublishForeignList(w.fw(), false);
  w.Publish(HobListBuilder());
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Locate(0x1).address, reinterpret_cast<uint64_t>(l.first + 1));
  EXPECT_EQ(Locate(0x2).address, reinterpret_cast<uint64_t>(l.second + 1));
}

TEST(HeapFind, ANodeWithoutTheHeapSignatureIsPassedOver) {
  RegistryWorld w(true);
  ForeignList l = PublishForeignList(w.fw(), true);
  l.first->Header.Signature = 0;
  l.second->Header.Handle = 0x1;
  w.Publish(HobListBuilder());
  ASSERT_EQ(w.Construct(), EFI_SUCCESS);
  EXPECT_EQ(Locate(0x1).address, reinterpret_cast<uint64_t>(l.second + 1));
}

// --- Configuration table ---------------------------------------------------------------

TEST(ConfigurationTable, FindsTheFirstEntryOfAGuidOrClearsTheTable) {
  RegistryWorld w;
  static uint8_t table;
  ASSERT_EQ(w.fw().PlatformInstallConfigurationTable(guids::LockBoxRegistry, &table), EFI_SUCCESS);
  VOID* found = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(FindConfigurationTable(&guids::LockBoxRegistry, &found), EFI_SUCCESS);
  EXPECT_EQ(found, static_cast<VOID*>(&table));
  EXPECT_EQ(FindConfigurationTable(&guids::HeapHob, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
