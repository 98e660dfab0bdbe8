// The q35 board: the PM ports that read 0x00, the DMA channel registers the
// driver's ACPI block accesses land on (values QEMU's q35 gave the driver's
// shutdown: 0x8100 written to port 0 and read back), reset control without
// an edge, unassigned ports, and MSRs answered as q35's processor does.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/registers.h"

namespace sim {
namespace {

struct Q35BoardTest : ::testing::Test {
  Trace trace;
  Machine m{trace};
  std::vector<Outcome> stops;
  void SetUp() override {
    m.SetBoard(Board::Q35);
    m.SetStopHandler([this](Outcome o, const std::string&) { stops.push_back(o); });
  }
};

TEST_F(Q35BoardTest, PmPortsReadZeroSoTheAcpiBlocksLandOnTheDmaChannels) {
  m.IoWrite(hw::PmIndexPort, 8, hw::PmPm1ControlBlock);
  EXPECT_EQ(m.IoRead(hw::PmDataPort, 8), 0u);
  m.IoWrite(hw::PmDataPort, 8, 0x04);
  EXPECT_EQ(m.IoRead(hw::PmDataPort, 8), 0u);
  EXPECT_EQ(m.IoRead(hw::PmIndexPort, 8), 0u);
  // The driver's shutdown as q35 answered it: a 16-bit write of port 0 is
  // channel 0's address low byte and its count high byte; a read gives both back.
  EXPECT_EQ(m.IoRead(0, 16), 0u);
  m.IoWrite(4, 32, 0);
  m.IoWrite(0, 16, 0x8100);
  EXPECT_EQ(m.IoRead(0, 16), 0x8100u);
  m.IoWrite(0, 16, 0xB500);  // the sleep write reaches nothing
  EXPECT_TRUE(stops.empty());
  EXPECT_FALSE(m.StoppedWith());
}

TEST_F(Q35BoardTest, DmaFlipFlopIsSharedAcrossTheChannelPorts) {
  m.IoWrite(2, 8, 0x34);  // channel 1 address, low byte
  m.IoWrite(3, 8, 0x12);  // channel 1 count, high byte
  m.IoWrite(2, 8, 0x78);  // low again
  m.IoWrite(2, 8, 0x56);  // high: loads the current address
  EXPECT_EQ(m.IoRead(2, 8), 0x78u);
  EXPECT_EQ(m.IoRead(2, 8), 0x56u);
  EXPECT_EQ(m.IoRead(3, 8), 0x00u);  // count, low byte (never written)
  EXPECT_EQ(m.IoRead(3, 8), 0x12u);
}

TEST_F(Q35BoardTest, ResetControlResetsOnEveryCpuResetWriteNamedByTheWrittenPmByte) {
  struct Row {
    uint8_t pm10;
    std::vector<uint8_t> writes;
    std::optional<Outcome> outcome;
  } rows[] = {
      {0x02, {0x02, 0x06}, Outcome::ColdReset}, {0x00, {0x02, 0x06}, Outcome::WarmReset},
      {0x02, {0x06}, Outcome::ColdReset},       {0x02, {0x06, 0x06}, Outcome::ColdReset},
      {0x00, {0x0E}, Outcome::FullReset},       {0x00, {0x02, 0x0A}, std::nullopt},
  };
  for (const Row& r : rows) {
    Trace t;
    Machine q{t};
    q.SetBoard(Board::Q35);
    std::vector<Outcome> got;
    q.SetStopHandler([&](Outcome o, const std::string&) { got.push_back(o); });
    q.IoWrite(hw::PmIndexPort, 8, hw::PmResetConfig);
    q.IoWrite(hw::PmDataPort, 8, r.pm10);
    for (uint8_t w : r.writes) q.IoWrite(hw::ResetControlPort, 8, w);
    if (r.outcome) {
      ASSERT_FALSE(got.empty()) << int(r.pm10) << " " << int(r.writes.back());
      EXPECT_EQ(got.front(), *r.outcome);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(Q35BoardTest, UnassignedPortsFloatHighAndTakeWritesWithoutAFault) {
  EXPECT_EQ(m.IoRead(0x1234, 16), 0xFFFFu);
  EXPECT_EQ(m.IoRead(0x1234, 32), 0xFFFFFFFFu);
  EXPECT_EQ(m.IoRead(m.config.io_uart_base + hw::UartLsr, 8), 0xFFu);  // no 16550 under -nodefaults
  m.IoWrite(0x1234, 8, 1);
  EXPECT_TRUE(stops.empty());
  Trace t;
  Machine simulated{t};
  simulated.IoWrite(0x1234, 8, 1);
  EXPECT_EQ(simulated.StoppedWith(), Outcome::Fault);
}

TEST_F(Q35BoardTest, MsrsAsQ35AnswerZeroAndDropWrites) {
  m.config.msrs = MsrAnswers::Q35;
  EXPECT_EQ(m.MsrRead(hw::MsrMmioConfig), 0u);
  EXPECT_EQ(m.MsrRead(0x12345678), 0u);  // no fault either
  m.MsrWrite(hw::MsrDebugExtension, 1);
  EXPECT_EQ(m.MsrRead(hw::MsrDebugExtension), 0u);
  EXPECT_TRUE(stops.empty());
}

}  // namespace
}  // namespace sim
