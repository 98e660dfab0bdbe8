// The summary when a shared list is broken: the walk through the driver's
// layouts ends at the first link it cannot read, or after a bound on a list
// that does not end, and says where; it never follows a link out of the
// memory the simulator owns.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "memory/heap_buffer.h"
#include "s3/lock_box_layout.h"
#include "sim/trace/hex.h"
#include "tools/report/summary.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

constexpr uint64_t NotOwned = 0x1000;  // below every arena and allocation

LIST_ENTRY* Link(uint64_t address) { return reinterpret_cast<LIST_ENTRY*>(address); }

// A run whose driver copy failed and unloaded, so the lists published by
// hand below are the only ones.
class BrokenList : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::Parse("fail SmmInstallProtocolInterface on 1\nload\n", "broken.scn", &script, &error))
        << error;
    run_ = scenario::Run(script);
    ASSERT_TRUE(run_.platform);
  }
  template <typename T>
  T* Allocate() {
    void* p = nullptr;
    EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, sizeof(T), &p), EFI_SUCCESS);
    return static_cast<T*>(p);
  }
  EFI_SMM_SYSTEM_TABLE2* Smst() { return run_.platform->firmware.Smst(); }
  // A lock-box registry of one record, whose next link leaves the
  // simulator's memory or comes back to the record itself.
  void PublishLockBoxes(bool record_links_to_itself) {
    auto* context = Allocate<LOCK_BOX_REGISTRY_CONTEXT>();
    auto* head = Allocate<LIST_ENTRY>();
    auto* record = Allocate<LOCK_BOX_RECORD>();
    *record = {};
    record->Signature = LOCK_BOX_RECORD_SIGNATURE;
    record->Guid = guids::LockBoxRegistry;
    record->Length = 0x10;
    context->Signature = LOCK_BOX_REGISTRY_SIGNATURE;
    context->ListHeadAddress = reinterpret_cast<uint64_t>(head);
    head->ForwardLink = head->BackLink = &record->Link;
    record->Link.ForwardLink = record_links_to_itself ? &record->Link : Link(NotOwned);
    ASSERT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::LockBoxRegistry, context, sizeof *context),
              EFI_SUCCESS);
  }
  std::string Summary() {
    std::ostringstream out;
    report::WriteSummary(run_, out);
    return out.str();
  }
  scenario::RunResult run_;
};

TEST_F(BrokenList, ALockBoxLinkOutsideTheSimulatorsMemoryEndsTheWalkThere) {
  PublishLockBoxes(false);
  const std::string summary = Summary();
  EXPECT_NE(summary.find("lock boxes:    1 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("(a link of the list is not readable: 0x1000)\n"), std::string::npos) << summary;
}

TEST_F(BrokenList, ALockBoxListThatDoesNotEndIsCutOff) {
  PublishLockBoxes(true);
  const std::string summary = Summary();
  EXPECT_NE(summary.find("lock boxes:    4096 "), std::string::npos) << summary.substr(0, 2000);
  EXPECT_NE(summary.find("(the list does not end)\n"), std::string::npos) << summary.substr(0, 2000);
}

TEST_F(BrokenList, AHeapRegistryLinkOutsideTheSimulatorsMemoryEndsTheWalkAfterTheBuffersBeforeIt) {
  auto* registry = Allocate<HeapRegistryInterface>();
  auto* node = Allocate<HeapBufferNode>();
  *node = {};
  node->Header.Signature = HeapBufferSignature;
  node->Header.Handle = 7;
  node->Header.Size = 0x20;
  node->Header.Kind = HeapKindDebugger;
  node->Link.ForwardLink = Link(NotOwned);
  registry->Version = 1;
  registry->List.ForwardLink = &node->Link;
  run_.platform->firmware.PlatformInstallProtocol(guids::HeapRegistryProtocol, registry);
  const std::string summary = Summary();
  const std::string contents = sim::HexNumber(reinterpret_cast<uint64_t>(node + 1), 0, sim::HexLetters::Upper);
  const std::string expected = ", version 1\n    buffer handle 0x7, size 0x20, kind 8, import flag 0, contents at " +
                               contents + "\n    (list broken at 0x1000)\n";
  EXPECT_NE(summary.find(expected), std::string::npos) << expected << "\n" << summary;
}

}  // namespace
