// ResetSystem of SmmResetProtocol, called as other SMM code would: the exact
// port sequence of each reset type, the configuration read that only a cold
// reset makes, and how the machine ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"

namespace {

using sim::Call;
using sim::Expect;
using sim::IoR;
using sim::IoW;
using sim::Outcome;

// PM register file layout of these tests: the ACPI blocks sit where the
// registers say, not at the machine's defaults, so a hard-coded port shows.
constexpr uint16_t Pm1EventBase = 0x0400;
constexpr uint16_t Pm1ControlPort = 0x0404;
constexpr uint16_t Gpe0Base = 0x0420;

struct ResetCase {
  const char* name;
  uint32_t type;
  bool cold_reset_is_full_reset;
  uint8_t reset_config;  // PM register 0x10 before the call
  uint16_t pm1_control;  // PM1 control before the call
  std::vector<Expect> want;
  Outcome outcome;
};

// Reads of PM registers 0x62/0x63: the PM1 control port, low byte first.
std::vector<Expect> ReadPm1ControlPort() {
  return {IoW(0xCD6, 8, 0x62), IoR(0xCD7, 8, Pm1ControlPort & 0xFF), IoW(0xCD6, 8, 0x63),
          IoR(0xCD7, 8, Pm1ControlPort >> 8)};
}

std::vector<Expect> Join(std::initializer_list<std::vector<Expect>> Parts) {
  std::vector<Expect> All;
  for (const auto& Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// The reset tail after the byte for register 0x10 is prepared.
std::vector<Expect> ResetTail(uint8_t reset_config, uint8_t reset_value) {
  return Join({{IoW(0xCD7, 8, reset_config)},
               ReadPm1ControlPort(),
               {IoR(Pm1ControlPort, 16), IoW(0xCF9, 8, 0x02), IoW(0xCF9, 8, reset_value)}});
}

std::vector<Expect> PowerOff(uint16_t pm1_control_before, uint16_t pm1_control_written) {
  return Join({{IoW(0xCD6, 8, 0x68), IoR(0xCD7, 8, Gpe0Base & 0xFF), IoW(0xCD6, 8, 0x69),
                IoR(0xCD7, 8, Gpe0Base >> 8), IoW(Gpe0Base + 4, 32, 0)},
               {IoW(0xCD6, 8, 0x60), IoR(0xCD7, 8, Pm1EventBase & 0xFF), IoW(0xCD6, 8, 0x61),
                IoR(0xCD7, 8, Pm1EventBase >> 8), IoW(Pm1EventBase, 16, 0x8100)},
               ReadPm1ControlPort(),
               {IoR(Pm1ControlPort, 16, pm1_control_before),
                IoW(Pm1ControlPort, 16, pm1_control_written)}});
}

Expect ColdResetRead(bool value) {
  return Call("SmmPcdGetBool").F("name", "ColdResetIsFullReset").F("value", value ? 1 : 0);
}

const ResetCase Cases[] = {
    {"cold, full reset", 0, true, 0xA5, 0,
     Join({{ColdResetRead(true), IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0xA5)}, ResetTail(0xA7, 0x0E)}),
     Outcome::FullReset},
    {"cold, not full reset", 0, false, 0xA5, 0,
     Join({{ColdResetRead(false), IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0xA5)}, ResetTail(0xA7, 0x06)}),
     Outcome::ColdReset},
    {"cold with bit 1 already set", 0, false, 0x02, 0,
     Join({{ColdResetRead(false), IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0x02)}, ResetTail(0x02, 0x06)}),
     Outcome::ColdReset},
    // A warm reset never reads the configuration value.
    {"warm, full reset configured", 1, true, 0xA7, 0,
     Join({{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0xA7)}, ResetTail(0xA5, 0x06)}), Outcome::WarmReset},
    {"warm with bit 1 already clear", 1, false, 0xFD, 0,
     Join({{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0xFD)}, ResetTail(0xFD, 0x06)}), Outcome::WarmReset},
    {"power-off keeps the other control bits", 2, true, 0xA5, 0x0801, PowerOff(0x0801, 0x3401),
     Outcome::PowerOff},
    {"power-off replaces the sleep type", 2, true, 0xA5, 0x1C00, PowerOff(0x1C00, 0x3400),
     Outcome::PowerOff},
    {"platform-specific reset does nothing", 3, true, 0xA5, 0, {}, Outcome::Returned},
    {"type 4 does nothing", 4, true, 0xA5, 0, {}, Outcome::Returned},
    {"type 0x80000000 does nothing", 0x80000000u, true, 0xA5, 0, {}, Outcome::Returned},
    {"type 0xFFFFFFFF does nothing", 0xFFFFFFFFu, true, 0xA5, 0, {}, Outcome::Returned},
};

// Port accesses and configuration reads: what ResetSystem may touch.
const sim::OpFilter PortsAndConfigReads = sim::OpFilter::Where([](const sim::Event& e) {
  if (e.op == "io-read" || e.op == "io-write") return true;
  std::string service = e.Text("service");
  return e.op == "call" && service.find("PcdGet") != std::string::npos;
});

std::vector<sim::EngineKind> Engines() {
  std::vector<sim::EngineKind> kinds = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) kinds.push_back(sim::EngineKind::Image);
  return kinds;
}

TEST(ResetSystem, PortSequenceOfEveryResetType) {
  for (sim::EngineKind engine : Engines()) {
    for (const ResetCase& Case : Cases) {
      SCOPED_TRACE(std::string(sim::EngineKindName(engine)) + ": " + Case.name);
      sim::Platform p;
      p.machine.PmRegister(0x10) = Case.reset_config;
      p.machine.PmRegister(0x60) = Pm1EventBase & 0xFF;
      p.machine.PmRegister(0x61) = Pm1EventBase >> 8;
      p.machine.PmRegister(0x62) = Pm1ControlPort & 0xFF;
      p.machine.PmRegister(0x63) = Pm1ControlPort >> 8;
      p.machine.PmRegister(0x68) = Gpe0Base & 0xFF;
      p.machine.PmRegister(0x69) = Gpe0Base >> 8;
      p.machine.Pm1Control() = Case.pm1_control;
      p.machine.Gpe0Enable() = 0xFFFFFFFF;
      p.firmware.PlatformSetPcdBool(guids::SouthBridgeTokenSpace, 0xA6002,
                                    Case.cold_reset_is_full_reset);
      sim::LoadOptions options;
      options.engine = engine;
      sim::LoadedCopy& copy = p.Load(options);
      ASSERT_EQ(copy.status, EFI_SUCCESS) << copy.error;

      size_t mark = p.trace.Events().size();
      Outcome outcome = p.CallResetSystem(Case.type);
      ASSERT_EQ(p.ResetLocateStatus(), EFI_SUCCESS);
      std::vector<sim::Event> after(p.trace.Events().begin() + mark, p.trace.Events().end());
      EXPECT_EQ(sim::DiffTrace(after, Case.want, PortsAndConfigReads), "");
      EXPECT_EQ(outcome, Case.outcome) << sim::OutcomeName(outcome) << ": " << p.StopReason();
      if (Case.outcome == Outcome::PowerOff) {
        EXPECT_EQ(p.machine.Gpe0Enable(), 0u) << "every wake event disabled";
      }
    }
  }
}

}  // namespace
