// The lock-box operations of one module, status by status and in the order
// the store tests its arguments, its list and the box.
#include <array>

#include "other_module.h"

namespace lockbox_test {
namespace {

const EFI_GUID BoxA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
const EFI_GUID BoxB = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};
const EFI_GUID Nobody = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

struct Step {
  const char* what;
  std::function<EFI_STATUS()> call;
  EFI_STATUS want;
};

void RunSteps(const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(steps[i].call(), steps[i].want) << "step " << i << ": " << steps[i].what;
  }
}

TEST(LockBoxStatus, EveryStatusInTestOrder) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    ASSERT_EQ(m.Load(), EFI_SUCCESS);

    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(0xA0 + i);
    const std::array<uint8_t, 16> a_saved = a;
    std::array<uint8_t, 16> other{};
    other.fill(0x33);
    std::array<uint8_t, 32> out{};
    UINTN len = 0;
    uint8_t byte = 0;

    RunSteps({
        {"save: no GUID", [&] { return m.Save(nullptr, a.data(), a.size()); }, EFI_INVALID_PARAMETER},
        {"save: no buffer", [&] { return m.Save(&BoxA, nullptr, a.size()); }, EFI_INVALID_PARAMETER},
        {"save: length 0", [&] { return m.Save(&BoxA, a.data(), 0); }, EFI_INVALID_PARAMETER},
        {"save A", [&] { return m.Save(&BoxA, a.data(), a.size()); }, EFI_SUCCESS},
        {"save A again, other data and length",
         [&] { return m.Save(&BoxA, other.data(), 4); }, EFI_ALREADY_STARTED},
        {"save B (1 byte)", [&] { byte = 0x5C; return m.Save(&BoxB, &byte, 1); }, EFI_SUCCESS},

        // Argument tests come before the lookup.
        {"set: no GUID", [&] { return m.SetAttributes(nullptr, 1); }, EFI_INVALID_PARAMETER},
        {"set: both bits, no such box", [&] { return m.SetAttributes(&Nobody, 3); }, EFI_INVALID_PARAMETER},
        {"set: unknown bit, no such box", [&] { return m.SetAttributes(&Nobody, 4); }, EFI_INVALID_PARAMETER},
        {"set: valid bit, no such box", [&] { return m.SetAttributes(&Nobody, 1); }, EFI_NOT_FOUND},
        {"restore: no GUID", [&] { return m.Restore(nullptr, nullptr, nullptr); }, EFI_INVALID_PARAMETER},
        {"restore: buffer without length, no such box",
         [&] { return m.Restore(&Nobody, out.data(), nullptr); }, EFI_INVALID_PARAMETER},
        {"restore: length without buffer, no such box",
         [&] { len = 64; return m.Restore(&Nobody, nullptr, &len); }, EFI_INVALID_PARAMETER},
        {"restore: no such box", [&] { len = 64; return m.Restore(&Nobody, out.data(), &len); }, EFI_NOT_FOUND},

        {"restore A in place without RESTORE_IN_PLACE",
         [&] { return m.Restore(&BoxA, nullptr, nullptr); }, EFI_WRITE_PROTECTED},
        {"restore A with length 0", [&] { len = 0; return m.Restore(&BoxA, out.data(), &len); },
         EFI_BUFFER_TOO_SMALL},
    });
    EXPECT_EQ(len, a.size()) << "the caller learns the box length on BUFFER_TOO_SMALL";
    EXPECT_EQ(out, (std::array<uint8_t, 32>{})) << "nothing copied on BUFFER_TOO_SMALL";

    len = 15;
    EXPECT_EQ(m.Restore(&BoxA, out.data(), &len), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, a.size());

    out.fill(0xEE);
    len = out.size();
    EXPECT_EQ(m.Restore(&BoxA, out.data(), &len), EFI_SUCCESS);
    EXPECT_EQ(len, a.size()) << "a longer buffer learns the box length";
    EXPECT_EQ(0, std::memcmp(out.data(), a_saved.data(), a.size())) << "the first box kept its data";
    for (size_t i = a.size(); i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the box at " << i;

    // In place: the data goes back to the address saved with the box.
    a.fill(0);
    RunSteps({
        {"A becomes RESTORE_IN_PLACE", [&] { return m.SetAttributes(&BoxA, 1); }, EFI_SUCCESS},
        {"restore A in place", [&] { return m.Restore(&BoxA, nullptr, nullptr); }, EFI_SUCCESS},
    });
    EXPECT_EQ(a, a_saved);

    RunSteps({
        {"in place refuses S3-only", [&] { return m.SetAttributes(&BoxA, 2); }, EFI_INVALID_PARAMETER},
        {"setting the bit it has", [&] { return m.SetAttributes(&BoxA, 1); }, EFI_SUCCESS},
        {"0 clears both", [&] { return m.SetAttributes(&BoxA, 0); }, EFI_SUCCESS},
        {"restore in place after clearing", [&] { return m.Restore(&BoxA, nullptr, nullptr); },
         EFI_WRITE_PROTECTED},
        {"then S3-only is accepted", [&] { return m.SetAttributes(&BoxA, 2); }, EFI_SUCCESS},
        {"S3-only refuses in place", [&] { return m.SetAttributes(&BoxA, 1); }, EFI_INVALID_PARAMETER},
        {"S3-only box before SMM ready-to-lock restores",
         [&] { len = out.size(); return m.Restore(&BoxA, out.data(), &len); }, EFI_SUCCESS},
    });

    auto boxes = sim::ReadLockBoxes(p.firmware);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].signature, LOCK_BOX_RECORD_SIGNATURE);
    EXPECT_EQ(0, std::memcmp(&boxes[0].guid, &BoxA, sizeof BoxA));
    EXPECT_EQ(boxes[0].attributes, 2u) << "a failed change leaves the attributes as they were";
    EXPECT_EQ(boxes[0].buffer, reinterpret_cast<uint64_t>(a.data())) << "the first box kept its address";
    EXPECT_EQ(boxes[0].length, a.size());
    EXPECT_EQ(boxes[0].data, std::vector<uint8_t>(a_saved.begin(), a_saved.end()));
    EXPECT_EQ(0, std::memcmp(&boxes[1].guid, &BoxB, sizeof BoxB));
    EXPECT_EQ(boxes[1].data, std::vector<uint8_t>{0x5C});
  });
}

// Whole pages per box; the record is 72 bytes of SMM pool; boxes stand in the
// list in the order they were saved.
TEST(LockBoxStatus, PagesPerLengthAndListOrder) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    std::vector<uint8_t> data(4097);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
    const size_t from = p.trace.Events().size();
    const UINTN lengths[] = {1, 4096, 4097};
    EFI_GUID guids[3];
    for (int i = 0; i < 3; i++) {
      guids[i] = BoxA;
      guids[i].Data1 = 0x100 + i;
      EXPECT_EQ(m.Save(&guids[i], data.data(), lengths[i]), EFI_SUCCESS);
    }
    auto row = [](UINTN pages) {
      return std::vector<sim::Expect>{
          sim::Call("SmmAllocatePages", EFI_SUCCESS)
              .F("alloc_type", "AllocateAnyPages").F("memory_type", "EfiRuntimeServicesData").F("pages", pages),
          sim::Call("SmmAllocatePool", EFI_SUCCESS).F("memory_type", "EfiRuntimeServicesData").F("size", 72)};
    };
    std::vector<sim::Expect> want;
    for (UINTN pages : {1, 1, 2}) {
      auto r = row(pages);
      want.insert(want.end(), r.begin(), r.end());
    }
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from), want, Calls), "");

    auto boxes = sim::ReadLockBoxes(p.firmware);
    ASSERT_EQ(boxes.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(boxes[i].guid.Data1, 0x100u + i) << "list order";
      EXPECT_EQ(boxes[i].length, lengths[i]);
      EXPECT_EQ(boxes[i].attributes, 0u);
      EXPECT_TRUE(p.firmware.InSmram(boxes[i].smram_copy, lengths[i]));
      EXPECT_EQ(boxes[i].data, std::vector<uint8_t>(data.begin(), data.begin() + lengths[i]));
    }
  });
}

// A failed allocation leaves no box: the pages taken before a failed record
// allocation go back.
TEST(LockBoxStatus, AllocationFailuresLeaveNoBox) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    uint8_t data[5000] = {1, 2, 3};

    p.firmware.Faults().FailOnce("SmmAllocatePages", 1, EFI_OUT_OF_RESOURCES);
    size_t from = p.trace.Events().size();
    EXPECT_EQ(m.Save(&BoxA, data, sizeof data), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                             {sim::Call("SmmAllocatePages", EFI_OUT_OF_RESOURCES).F("pages", 2)}, Calls),
              "");

    p.firmware.Faults().FailOnce("SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES);
    from = p.trace.Events().size();
    EXPECT_EQ(m.Save(&BoxA, data, sizeof data), EFI_OUT_OF_RESOURCES);
    auto events = Since(p.trace, from);
    EXPECT_EQ(sim::DiffTrace(events,
                             {sim::Call("SmmAllocatePages", EFI_SUCCESS).F("pages", 2),
                              sim::Call("SmmAllocatePool", EFI_OUT_OF_RESOURCES),
                              sim::Call("SmmFreePages", EFI_SUCCESS).F("pages", 2)},
                             Calls),
              "");
    EXPECT_TRUE(sim::ReadLockBoxes(p.firmware).empty());
    UINTN len = sizeof data;
    EXPECT_EQ(m.Restore(&BoxA, data, &len), EFI_NOT_FOUND);
    EXPECT_EQ(m.Save(&BoxA, data, sizeof data), EFI_SUCCESS) << "the GUID is still free";
  });
}

}  // namespace
}  // namespace lockbox_test
