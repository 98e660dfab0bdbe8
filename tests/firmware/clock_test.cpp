// Simulated time over the firmware's events: an SMI and the handler it runs
// take the documented costs (docs/smmreset-sim.md, "Simulated time"), and
// the summary gives the handler's duration from them.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/platform/platform.h"
#include "tools/report/summary_time.h"
#include "uefi/guids.h"

namespace sim {
namespace {

Platform* gPlatform = nullptr;

// Two POST writes: 2 x 1 us on the port bus.
EFI_STATUS EFIAPI TwoPostWrites(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  gPlatform->machine.IoWrite(0x80, 8, 0x11);
  gPlatform->machine.IoWrite(0x80, 8, 0x22);
  return EFI_SUCCESS;
}

TEST(Clock, AnSmiAndItsHandlerTakeTheirDocumentedTime) {
  Platform p;
  gPlatform = &p;
  auto* sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(p.firmware.FindSmmProtocol(guids::SmmSwDispatch2Protocol));
  ASSERT_NE(sw, nullptr);
  EFI_SMM_SW_REGISTER_CONTEXT value{0xC0};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sw->Register(sw, TwoPostWrites, &value, &handle), EFI_SUCCESS);
  const size_t start = p.trace.Events().size();
  ASSERT_EQ(p.WriteSoftwareSmi(0xC0), Outcome::Returned);
  p.trace.Add(Event("phase").Str("name", "after"));

  // The command-port write 1 us, the SMI's entry 10 us, the handler's entry
  // 0.5 us, its two writes 1 us each, its end nothing, the SMI's exit 1 us.
  struct Row {
    const char* op;
    uint64_t after;  // ticks from the command-port write
  } const want[] = {{"io-write", 0},     {"smi", 3600},      {"handler", 39600}, {"io-write", 41400},
                    {"io-write", 45000}, {"handler", 48600}, {"smi", 48600},     {"phase", 52200}};
  const std::vector<Event>& events = p.trace.Events();
  ASSERT_EQ(events.size() - start, std::size(want));
  const uint64_t t0 = events[start].tsc;
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(events[start + i].op, want[i].op) << i;
    EXPECT_EQ(events[start + i].tsc - t0, want[i].after) << i << " " << want[i].op;
  }

  // The summary: the handler's 9000 ticks at 3600 MHz.
  report::AddressNames names(p);
  std::ostringstream out;
  report::WriteSimulatedTime(p, names, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("handler time:  1 handler\n"), std::string::npos) << text;
  EXPECT_NE(text.find("       2.500 us    sw-dispatch "), std::string::npos) << text;
  gPlatform = nullptr;
}

TEST(Clock, DurationsReadInTheLargestUnitThatKeepsThemAboveOne) {
  struct Row {
    uint64_t ticks, mhz;
    const char* text;
  } const rows[] = {
      {0, 3600, "0.000 us"},           {1800, 3600, "0.500 us"},
      {3599, 3600, "0.999 us"},        {100000000, 3600, "27.777 ms"},
      {9000003276, 3600, "2.500 s"},   {108000000000, 3600, "30.000 s"},
      {800, 800, "1.000 us"},
  };
  for (const Row& r : rows) EXPECT_EQ(report::DurationText(r.ticks, r.mhz), r.text) << r.ticks << " at " << r.mhz;
}

}  // namespace
}  // namespace sim
