// One status table for the driver and the report: every status the driver's
// %r names, the report names too, each by its own form of the same entry.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "diagnostics/print_format.h"
#include "sim/machine/machine.h"
#include "sim/trace/trace.h"
#include "tools/report/event_decoder.h"
#include "tools/scenario/scenario.h"

namespace {

std::string Formatted(const char* Fmt, ...) {
  char Buffer[64];
  va_list Args;
  va_start(Args, Fmt);
  FormatAscii(Buffer, sizeof Buffer, PrintLimits{1000000, 1000000}, Fmt, Args);
  va_end(Args);
  return Buffer;
}

// The status as the driver's %r prints it.
std::string DriverText(EFI_STATUS status) { return Formatted("%r", status); }

// The status as the readable trace writes it after a service call.
std::string ReportText(EFI_STATUS status) {
  sim::Trace trace;
  sim::Machine machine(trace);
  report::TraceDecoder decoder(machine);
  const std::string line = decoder.Line(sim::Event("call").Str("service", "LocateProtocol").Hex("status", status));
  const size_t arrow = line.rfind("-> ");
  return arrow == std::string::npos ? line : line.substr(arrow + 3);
}

}  // namespace

TEST(StatusNames, TheLastErrorsAndWarningsAreNamedInTheReportAsByTheDriver) {
  struct {
    EFI_STATUS status;
    const char* report;
    const char* driver;
  } const rows[] = {
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA", "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "EFI_IP_ADDRESS_CONFLICT", "IP Address Conflict"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR", "HTTP Error"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA", "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "EFI_WARN_FILE_SYSTEM", "Warning File System"},
      {EFI_WARN_RESET_REQUIRED, "EFI_WARN_RESET_REQUIRED", "Warning Reset Required"},
      // Unassigned and past the last: a number in each.
      {EfiErrorCode(29), "0x800000000000001D", "800000000000001D"},
      {EfiErrorCode(36), "0x8000000000000024", "8000000000000024"},
      {static_cast<EFI_STATUS>(8), "0x8", "8"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ReportText(row.status), row.report) << std::hex << row.status;
    EXPECT_EQ(DriverText(row.status), row.driver) << std::hex << row.status;
  }
  // A scenario names a status as the report writes it.
  EFI_STATUS parsed = 0;
  EXPECT_TRUE(scenario::ParseScenarioStatus("EFI_HTTP_ERROR", &parsed));
  EXPECT_EQ(parsed, EFI_HTTP_ERROR);
  EXPECT_TRUE(scenario::ParseScenarioStatus("EFI_WARN_RESET_REQUIRED", &parsed));
  EXPECT_EQ(parsed, EFI_WARN_RESET_REQUIRED);
}

TEST(StatusNames, EveryCodeIsNamedByBothOrByNeither) {
  for (UINT64 code = 0; code < 64; code++) {
    for (EFI_STATUS status : {static_cast<EFI_STATUS>(code), EfiErrorCode(code)}) {
      const bool driver_names = StatusName(status) != nullptr;
      const bool report_names = ReportText(status).rfind("EFI_", 0) == 0;
      EXPECT_EQ(driver_names, report_names) << std::hex << status;
    }
  }
}
