// Width-selected access and the POST-port and serial back-ends.
#include "diagnostics/debug_backend.h"
#include "diagnostics/width_access.h"
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

// Checks the width-selected accessors and two of the output back-ends by running them on a
// simulated machine and comparing the recorded port and memory accesses with expected lists. Tests
// steer the code through mBuildSettings and through the state of the simulated devices, then read
// back the trace, the value buffers and the text the devices received. The serial tests run the
// same calls against a UART on I/O ports and one in memory, chosen by the base address alone.
constexpr uint64_t PciRegister40 = 0xF8000040ull;  // bus 0, device 0, function 0, register 0x40
// In memory the UART registers lie four bytes apart: line status, register 5, is at +0x14 and
// modem status, register 6, at +0x18. On ports they are at +5 and +6.
constexpr uint64_t MmioUart = 0xFEDC9000ull;

class WidthAccess : public diag::MachineTest {};

TEST_F(WidthAccess, EachCodePairSelectsOneAccessOfItsSize) {
  // A 32-bit read at 0x800 takes the status word as its low half and the enable word as its high
  // half, giving 0x44332211, the same value as register 0x40 below.
  machine.Pm1Status() = 0x2211;
  machine.Pm1Enable() = 0x4433;
  machine.SetPciConfig(0, 0, 0, 0x40, 0x44332211);
  // Little-endian order makes the first two bytes 0x2211 and all four 0x44332211.
  const uint8_t Source[4] = {0x11, 0x22, 0x33, 0x44};
  struct Row {
    uint32_t Width;
    unsigned Bits;
    uint32_t Written;      // Source's first bytes
    uint32_t Read;         // what the 0x800 block and register 0x40 hold in that size
    uint32_t Buffer;       // the value buffer after the read, preset to 0xAAAAAAAA
  } const Rows[] = {
      {1, 8, 0x11, 0x11, 0xAAAAAA11},
      {0x81, 8, 0x11, 0x11, 0xAAAAAA11},
      {2, 16, 0x2211, 0x2211, 0xAAAA2211},
      {0x82, 16, 0x2211, 0x2211, 0xAAAA2211},
      {3, 32, 0x44332211, 0x44332211, 0x44332211},
      {0x83, 32, 0x44332211, 0x44332211, 0x44332211},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    // The preset shows which bytes a read stores: a 16-bit read must leave 0xAAAA2211, with the
    // upper half untouched.
    uint32_t IoValue = 0xAAAAAAAA, MemValue = 0xAAAAAAAA;
    ASSERT_EQ(Run([&] {
                IoWriteByWidth(R.Width, 0x80, Source);
                IoReadByWidth(R.Width, 0x800, &IoValue);
                MemReadByWidth(R.Width, PciRegister40, &MemValue);
                // This writes back the bytes the register already holds, so the next row reads the
                // same value again.
                MemWriteByWidth(R.Width, PciRegister40, Source);
              }),
              Outcome::Returned);
    EXPECT_EQ(Diff({IoW(0x80, R.Bits, R.Written), IoR(0x800, R.Bits, R.Read), MmioR(PciRegister40, R.Bits, R.Read),
                    MmioW(PciRegister40, R.Bits, R.Written)}),
              "")
        << "width " << std::hex << R.Width;
    EXPECT_EQ(IoValue, R.Buffer) << "width " << std::hex << R.Width;
    EXPECT_EQ(MemValue, R.Buffer) << "width " << std::hex << R.Width;
  }
}

TEST_F(WidthAccess, AnUnknownCodeAccessesNothingAndRaisesItsAssertion) {
  // With stops enabled, an unknown width leaves a visible trail of port writes and a CPUID, which
  // the test can compare.
  mBuildSettings.AssertStopEnable = TRUE;
  machine.config.simulator_cpuid = true;  // the stop returns, so the caller goes on
  const uint8_t Source[4] = {1, 2, 3, 4};
  // Code is the value that function's own assertion writes to port 0x80, so it tells which of the
  // four was called with a bad width.
  struct Op {
    const char* Name;
    uint32_t Code;
    std::function<void(uint32_t Width, uint32_t* Value)> Call;
  } const Ops[] = {
      {"IoReadByWidth", 0x00010133, [](uint32_t W, uint32_t* V) { IoReadByWidth(W, 0x800, V); }},
      {"IoWriteByWidth", 0x00010170, [&](uint32_t W, uint32_t*) { IoWriteByWidth(W, 0x80, Source); }},
      {"MemReadByWidth", 0x00010314, [](uint32_t W, uint32_t* V) { MemReadByWidth(W, PciRegister40, V); }},
      {"MemWriteByWidth", 0x00010355, [&](uint32_t W, uint32_t*) { MemWriteByWidth(W, PciRegister40, Source); }},
  };
  for (const Op& O : Ops) {
    // 0x101 has the valid code 1 in its low byte, so it is refused only if all 32 bits are
    // compared. 0x80 and 0x84 are the neighbours of the valid codes 0x81 to 0x83.
    for (uint32_t Width : {0u, 4u, 0x84u, 0x80u, 0x101u}) {
      trace.Clear();
      uint32_t Value = 0x5A5A5A5A;
      ASSERT_EQ(Run([&] { O.Call(Width, &Value); }), Outcome::Returned);
      EXPECT_EQ(Diff({IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, O.Code), CpuidOp(0xBACCD00B)}), "")
          << O.Name << " width " << std::hex << Width;
      // A refused read leaves the caller's buffer as it was, so a caller that goes on works with
      // its old contents.
      EXPECT_EQ(Value, 0x5A5A5A5Au) << O.Name << " width " << std::hex << Width;
    }
  }
  // With stops disabled the same call leaves no trace at all.
  mBuildSettings.AssertStopEnable = FALSE;
  trace.Clear();
  uint32_t Value = 0;
  ASSERT_EQ(Run([&] { IoReadByWidth(4, 0x800, &Value); }), Outcome::Returned);
  EXPECT_EQ(Diff({}), "");
}

class PortStream : public diag::MachineTest {};

TEST_F(PortStream, FramesTheBytesWithTwoMarkers) {
  ASSERT_EQ(Run([&] {
              mPortStreamBackend.Print("ab", 2);
              mPortStreamBackend.Print("", 0);
            }),
            Outcome::Returned);
  // Markers and text share port 0x80 and differ by access size: 32 bits for a marker, 8 bits for a
  // character. An empty message still sends both markers.
  EXPECT_EQ(Diff({IoW(0x80, 32, 0x5F535452), IoW(0x80, 8, 0x61), IoW(0x80, 8, 0x62), IoW(0x80, 32, 0x5F454E44),
                  IoW(0x80, 32, 0x5F535452), IoW(0x80, 32, 0x5F454E44)}),
            "");
  EXPECT_EQ(machine.PostMessages(), (std::vector<std::string>{"ab", ""}));
}

TEST_F(PortStream, SupportedAsTheSettingSaysAndBringsNoFilter) {
  UINT64 Filter = 0x1234;
  EXPECT_EQ(mPortStreamBackend.IsSupported(), TRUE);
  // FALSE means that this back-end has no filter of its own, and the caller's value stays in
  // place.
  EXPECT_EQ(mPortStreamBackend.GetFilter(&Filter), FALSE);
  EXPECT_EQ(Filter, 0x1234u);
  mBuildSettings.PortStreamOutputEnable = FALSE;
  EXPECT_EQ(mPortStreamBackend.IsSupported(), FALSE);
  mPortStreamBackend.Constructor();
  // Neither the support test, the filter call nor the constructor touches the hardware, whether
  // the setting is on or off.
  EXPECT_EQ(Diff({}), "");
}

class Serial : public diag::MachineTest {};

TEST_F(Serial, SupportFollowsTheSettingsAndTheModemStatus) {
  struct Row {
    const char* Name;
    BOOLEAN Enable, Check;
    uint64_t Base;
    uint8_t Modem;
    BOOLEAN Supported;
    std::vector<Expect> Want;
  };
  // Both 0x10 (clear to send) and 0x20 (data set ready) must be set. 0xFF also has both bits, so
  // it needs its own test as the value of an absent device. Other bits do not matter: 0xB0 & 0x30
  // = 0x30. When the setting is off or the modem check is not wanted, the register is not read.
  const Row Rows[] = {
      {"disabled", FALSE, TRUE, 0x3F8, 0xB0, FALSE, {}},
      {"no modem check", TRUE, FALSE, 0x3F8, 0x00, TRUE, {}},
      {"nothing answers", TRUE, TRUE, 0x3F8, 0xFF, FALSE, {IoR(0x3FE, 8, 0xFF)}},
      {"clear to send missing", TRUE, TRUE, 0x3F8, 0x20, FALSE, {IoR(0x3FE, 8, 0x20)}},
      {"data set ready missing", TRUE, TRUE, 0x3F8, 0x10, FALSE, {IoR(0x3FE, 8, 0x10)}},
      {"both", TRUE, TRUE, 0x3F8, 0x30, TRUE, {IoR(0x3FE, 8, 0x30)}},
      {"both and carrier", TRUE, TRUE, 0x3F8, 0xB0, TRUE, {IoR(0x3FE, 8, 0xB0)}},
      {"memory mode", TRUE, TRUE, MmioUart, 0x30, TRUE, {MmioR(MmioUart + 0x18, 8, 0x30)}},
      {"memory mode, nothing answers", TRUE, TRUE, MmioUart, 0xFF, FALSE, {MmioR(MmioUart + 0x18, 8, 0xFF)}},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    mBuildSettings.SerialOutputEnable = R.Enable;
    mBuildSettings.SerialModemStatusCheck = R.Check;
    mBuildSettings.SerialBaseAddress = R.Base;
    // Both UARTs get the same status, so the address in the trace is what shows which one was
    // asked.
    machine.IoUart().modem_status = R.Modem;
    machine.MmioUart().modem_status = R.Modem;
    BOOLEAN Supported = 2;
    ASSERT_EQ(Run([&] { Supported = mSerialBackend.IsSupported(); }), Outcome::Returned) << R.Name;
    EXPECT_EQ(Supported, R.Supported) << R.Name;
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
  }
}

TEST_F(Serial, IoPortsAreSixteenBitSums) {
  // 0xFFFF + 6 wraps to port 5, where nothing answers.
  mBuildSettings.SerialBaseAddress = 0xFFFF;
  // The machine faults on an access that nothing answers, so the faulting address in the trace
  // shows how the sum was formed. 0xFFFF is the highest base still treated as a port.
  EXPECT_EQ(Run([&] { (void)mSerialBackend.IsSupported(); }), Outcome::Fault);
  EXPECT_EQ(Diff({IoR(0x0005, 8).Fault()}), "");
}

// 0x10000 is the lowest base that is a memory address: its modem status is
// the byte at 0x10018 (where nothing answers either).
TEST_F(Serial, ABaseOf0x10000IsAMemoryAddress) {
  mBuildSettings.SerialBaseAddress = 0x10000;
  EXPECT_EQ(Run([&] { (void)mSerialBackend.IsSupported(); }), Outcome::Fault);
  EXPECT_EQ(Diff({MmioR(0x10018, 8).Fault()}), "");
}

TEST_F(Serial, SendsEachByteWhenTheTransmitterIsEmpty) {
  ASSERT_EQ(Run([&] { mSerialBackend.Print("hi", 2); }), Outcome::Returned);
  // Each byte takes its own look at the line status, at base + 5, before it is written to the base
  // itself.
  EXPECT_EQ(Diff({IoR(0x3FD, 8), IoW(0x3F8, 8, 'h'), IoR(0x3FD, 8), IoW(0x3F8, 8, 'i')}), "");
  trace.Clear();
  mBuildSettings.SerialBaseAddress = MmioUart;
  ASSERT_EQ(Run([&] { mSerialBackend.Print("hi", 2); }), Outcome::Returned);
  EXPECT_EQ(Diff({MmioR(MmioUart + 0x14, 8), MmioW(MmioUart, 8, 'h'), MmioR(MmioUart + 0x14, 8),
                  MmioW(MmioUart, 8, 'i')}),
            "");
  // Clearing the trace does not clear the UARTs. Each holds "hi" once, so neither run sent
  // anything to the other device.
  EXPECT_EQ(machine.IoUart().Text(), "hi");
  EXPECT_EQ(machine.MmioUart().Text(), "hi");
}

TEST_F(Serial, TheSendStepReadsTheLineStatusAtMost2000Times) {
  // Builds N line-status reads that all return the same value.
  auto Reads = [](unsigned N, ExpectValue Value) { return std::vector<Expect>(N, IoR(0x3FD, 8, Value)); };
  auto Then = [](std::vector<Expect> A, const std::vector<Expect>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  struct Row {
    const char* Name;
    TxReady Ready;
    uint32_t After;
    std::string Sent;
    std::vector<Expect> Want;
  };
  // The limit holds for each byte, not for the whole message. After a byte is sent the simulated
  // line counts its reads afresh, so 'y' in the first row waits another 2000. A byte that is given
  // up does not restart that count, so read 2001 is the first one made for 'y'. A line that is
  // never ready costs 2 x 2000 reads, and then Print returns.
  const Row Rows[] = {
      {"ready on the 2000th read", TxReady::AfterReads, 2000, "xy",
       Then(Then(Reads(1999, 0), {IoR(0x3FD, 8, 0x60), IoW(0x3F8, 8, 'x')}),
            Then(Reads(1999, 0), {IoR(0x3FD, 8, 0x60), IoW(0x3F8, 8, 'y')}))},
      // The first byte gives up after 2000 reads and is dropped; the next
      // one is tried, and the line is ready at its first read.
      {"ready on the 2001st read", TxReady::AfterReads, 2001, "y",
       Then(Reads(2000, 0), {IoR(0x3FD, 8, 0x60), IoW(0x3F8, 8, 'y')})},
      {"never ready", TxReady::Never, 0, "", Then(Reads(2000, 0), Reads(2000, 0))},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    // A fresh state drops the text and the read count left by the row before.
    machine.IoUart() = UartState{};
    machine.IoUart().ready = R.Ready;
    machine.IoUart().ready_after = R.After;
    ASSERT_EQ(Run([&] { mSerialBackend.Print("xy", 2); }), Outcome::Returned) << R.Name;
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
    EXPECT_EQ(machine.IoUart().Text(), R.Sent) << R.Name;
  }
}

}  // namespace
