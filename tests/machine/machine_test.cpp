// The machine model's own rules: reset control, power-off, the error-stop
// watch, faults, UART line status, the POST stream, the clock and CPUID.
#include "sim/machine/machine.h"
#include "sim/machine/register_names.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "tools/platform/trace_match.h"

namespace sim {
namespace {

// These tests drive the machine model one register access at a time and compare its trace, its
// outcome and its device state with values worked out by hand. The fixture supplies a trace, a
// machine that records into it and a stop handler that notes the outcome with the event count at
// that moment. The trace is declared before the machine because members are built in that order
// and the machine takes it as an argument. Tests that expect several outcomes build a local trace
// and machine per case, so one stop cannot colour the next.
struct MachineTest : ::testing::Test {
  Trace trace;
  Machine m{trace};
  // Filled by the stop handler: the outcome and how many events were recorded when it came.
  std::vector<std::pair<Outcome, size_t>> stops;

  void SetUp() override {
    // The handler records and returns, so the access that stopped the machine also returns and the
    // test can go on to inspect it.
    m.SetStopHandler([this](Outcome o, const std::string&) { stops.push_back({o, trace.Events().size()}); });
  }
};

// A reset needs bit 2 of port 0xCF9 to go from 0 to 1. Value 0x0E gives a full reset whatever the
// PM register holds; with 0x06, bit 1 of PM register 0x10 decides: set in 0x02 and 0xFF gives
// cold, clear in 0x00 and 0xFD gives warm.
TEST_F(MachineTest, ResetControlOutcomes) {
  struct Row {
    uint8_t pm10;
    std::vector<uint8_t> writes;
    std::optional<Outcome> outcome;
  } rows[] = {
      {0x02, {0x02, 0x06}, Outcome::ColdReset},
      {0xFF, {0x02, 0x06}, Outcome::ColdReset},
      {0x00, {0x02, 0x06}, Outcome::WarmReset},
      {0xFD, {0x02, 0x06}, Outcome::WarmReset},
      {0x00, {0x02, 0x0E}, Outcome::FullReset},
      {0x02, {0x02, 0x0E}, Outcome::FullReset},
      {0x02, {0x02}, std::nullopt},
      {0x02, {0x06, 0x06}, Outcome::ColdReset},  // the second write is no new edge
  };
  for (const Row& r : rows) {
    Trace t;
    Machine mm(t);
    std::vector<std::pair<Outcome, size_t>> seen;
    mm.SetStopHandler([&](Outcome o, const std::string&) { seen.push_back({o, t.Events().size()}); });
    // Set through the model's accessor and not through the ports, so it leaves no event in the
    // trace.
    mm.PmRegister(0x10) = r.pm10;
    std::vector<Expect> want;
    for (uint8_t w : r.writes) {
      mm.IoWrite(0xCF9, 8, w);
      // Expected for every write, including one made after the reset: in the row 0x06, 0x06 the
      // first write stops the machine and the second is still recorded.
      want.push_back(IoW(0xCF9, 8, w));
    }
    SCOPED_TRACE("PM 0x10 = " + std::to_string(r.pm10) + ", last write " + std::to_string(r.writes.back()));
    EXPECT_EQ(DiffTrace(t.Events(), want), "");
    EXPECT_EQ(mm.StoppedWith(), r.outcome);
    if (r.outcome) {
      // The handler must run once per stop; a second call for the repeated 0x06 would fail here.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, *r.outcome);
      // The write that reset the machine is in the trace before the handler runs.
      EXPECT_EQ(seen[0].second, size_t(r.writes.size() == 2 && r.writes[0] == r.writes[1] ? 1 : 2));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(MachineTest, PowerOffRuleOnPm1Control) {
  // Move PM1 control to 0x500 through the PM register file, as the driver finds it.
  m.PmRegister(0x62) = 0x00;
  // The two registers hold the port's low and high bytes: 0x05 and 0x00 give 0x0500.
  m.PmRegister(0x63) = 0x05;
  // Bit 13 is the enable and bits 10 to 12 are the sleep type. 0x0801 holds type 2 without the
  // enable, 0x1401 type 5 without it, and 0x2401 the enable with type 1.
  m.IoWrite(0x500, 16, 0x0801);  // no sleep enable: stored
  m.IoWrite(0x500, 16, 0x1401);  // sleep type 5 without enable: stored
  m.IoWrite(0x500, 16, 0x2401);  // enable with sleep type 1: stored
  EXPECT_FALSE(m.StoppedWith());
  EXPECT_EQ(m.IoRead(0x500, 16), 0x2401u);
  // 0x3401 is 0x2000 + 0x1400 + 1: the enable together with type 5, the combination that powers
  // off.
  m.IoWrite(0x500, 16, 0x3401);
  EXPECT_EQ(m.StoppedWith(), Outcome::PowerOff);
  ASSERT_EQ(stops.size(), 1u);
  // Equal counts mean that the write was already recorded when the handler ran and that nothing
  // was recorded after it.
  EXPECT_EQ(stops[0].second, trace.Events().size());

  // A byte write of the high half counts too.
  Trace t;
  Machine mm(t);
  // 0x34 in the upper byte equals 0x3400 in the whole register. The port is asked for because this
  // machine was not moved to 0x500.
  mm.IoWrite(mm.Pm1ControlPort() + 1, 8, 0x34);
  EXPECT_EQ(mm.StoppedWith(), Outcome::PowerOff);
}

TEST_F(MachineTest, PmRegisterFileAndAcpiBlocks) {
  m.PmRegister(0x10) = 0x41;
  m.Pm1Status() = 0x8101;
  m.Gpe0Enable() = 0xFFFF;
  // Port 0xCD6 selects a PM register and port 0xCD7 reads or writes the selected one, so the index
  // write must come first.
  m.IoWrite(0xCD6, 8, 0x10);
  uint32_t v = m.IoRead(0xCD7, 8);
  // A read-modify-write that keeps the other bits: 0x41 | 0x02 = 0x43.
  m.IoWrite(0xCD7, 8, v | 0x02);
  m.IoWrite(0xCD6, 8, 0x60);
  uint32_t lo = m.IoRead(0xCD7, 8);
  m.IoWrite(0xCD6, 8, 0x61);
  uint32_t hi = m.IoRead(0xCD7, 8);
  // The bytes read are 0x08 and 0x00, which join to 0x0800, the default port of the PM1 block.
  uint16_t pm1 = uint16_t(hi << 8 | lo);
  // Ones clear and zeros keep: 0x8101 written with 0x8100 leaves 0x0001.
  m.IoWrite(pm1, 16, 0x8100);                  // PM1 status: write one to clear
  m.IoWrite(uint16_t(m.Gpe0Base() + 4), 32, 0);  // GPE0 enable
  EXPECT_EQ(DiffTrace(trace.Events(), {IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0x41), IoW(0xCD7, 8, 0x43),
                                       IoW(0xCD6, 8, 0x60), IoR(0xCD7, 8, 0x00), IoW(0xCD6, 8, 0x61),
                                       IoR(0xCD7, 8, 0x08), IoW(0x800, 16, 0x8100), IoW(0x824, 32, 0)}),
            "");
  EXPECT_EQ(m.PmRegister(0x10), 0x43);
  EXPECT_EQ(m.Pm1Status(), 0x0001);
  EXPECT_EQ(m.Gpe0Enable(), 0u);
  EXPECT_FALSE(m.StoppedWith());
}

// What ErrorStop does, with a stall between the display values measured on the virtual clock.
void Stall(Machine& m, uint64_t ticks) {
  // The end is fixed by one read before the loop. The loop continues while a reading equals the
  // end, which is why the exact step count matters in the totals checked below.
  uint64_t end = m.ReadTsc() + ticks;
  while (m.ReadTsc() <= end) m.Pause();
}

TEST_F(MachineTest, ErrorStopEndsAfterTheConfiguredCycles) {
  // The values show the marker and the code sliding through the display one byte at a time:
  // 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000906, 0x00090672. The last one is the code itself.
  const uint32_t cycle[6] = {0x720000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000906, 0x00090672};
  for (unsigned cycles : {1u, 2u}) {
    Trace t;
    Machine mm(t);
    mm.config.error_stop_cycles = cycles;
    // The marker on port 0xE0 and the code on port 0x80 come first, as the watch needs both before
    // it follows the cycle.
    mm.IoWrite(0xE0, 16, 0xDEAD);
    mm.IoWrite(0x80, 32, 0x00090672);
    unsigned writes = 0;
    for (unsigned c = 0; c < cycles && !mm.StoppedWith(); c++)
      for (uint32_t v : cycle) {
        // Checked before each write, so a stop on anything but the final value of the final cycle
        // is reported with its position.
        EXPECT_FALSE(mm.StoppedWith()) << "ended early, after " << writes << " cycle writes";
        mm.IoWrite(0x80, 32, v);
        writes++;
        // No stall follows the value that stops the machine, so there is one stall fewer than
        // there are writes: 5 for one cycle, 11 for two.
        if (!mm.StoppedWith()) Stall(mm, 9000000000ull);
      }
    EXPECT_EQ(mm.StoppedWith(), Outcome::ErrorStop) << cycles << " cycles";
    EXPECT_EQ(writes, 6 * cycles);
    EXPECT_EQ(mm.PostDisplay(), 0x00090672u);
    // 9e9 ticks at the default step: one read to start, then 91 more; 90 of them follow a pause.
    EXPECT_EQ(mm.TscReads(), (6 * cycles - 1) * 92);
    // One cycle gives 5 * 90 = 450 pauses and 5 * 92 = 460 reads; two cycles give 990 and 1012.
    EXPECT_EQ(mm.Pauses(), (6 * cycles - 1) * 90);
    EXPECT_EQ(t.Events().back().op, "io-write");
  }
}

TEST_F(MachineTest, ErrorStopWatchNeedsTheMarkerAndTheCycle) {
  const uint32_t cycle[6] = {0x700000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0001, 0xAD000101, 0x00010170};
  // wrong_at counts over all 18 display values from 0, so -1 replaces none of them. The loop does
  // not check for a stop; the outcome is read once at the end.
  auto run = [&](bool marker, int wrong_at) {
    Trace t;
    Machine mm(t);
    if (marker) mm.IoWrite(0xE0, 16, 0xDEAD);
    mm.IoWrite(0x80, 32, 0x00010170);
    for (int c = 0; c < 3; c++)
      for (int i = 0; i < 6; i++) mm.IoWrite(0x80, 32, c * 6 + i == wrong_at ? 0x12345678 : cycle[i]);
    return mm.StoppedWith();
  };
  EXPECT_EQ(run(true, -1), Outcome::ErrorStop);
  EXPECT_EQ(run(false, -1), std::nullopt);
  // Index 3 lies in the first cycle. The second and third cycles are intact, yet there is no stop,
  // so the watch does not start again by itself.
  EXPECT_EQ(run(true, 3), std::nullopt);  // a display value outside the cycle ends the watch

  // The simulator's short error stop (marker and code only) followed by stream
  // output on port 0x80 is no error stop.
  m.IoWrite(0xE0, 16, 0xDEAD);
  m.IoWrite(0x80, 32, 0x00090672);
  // Twenty rounds show that repeated traffic is not taken for the cycle, even with the marker and
  // code in place.
  for (int i = 0; i < 20; i++) {
    m.IoWrite(0x80, 32, 0x5F535452);
    m.IoWrite(0x80, 8, 'x');
    m.IoWrite(0x80, 32, 0x5F454E44);
  }
  EXPECT_FALSE(m.StoppedWith());
}

TEST_F(MachineTest, UnknownRegistersAndPortsFault) {
  struct Row {
    const char* what;
    std::function<void(Machine&)> act;
    Expect want;
  } rows[] = {
      {"msr read", [](Machine& x) { x.MsrRead(0xC0011234); }, Expect("msr-read", {{"msr", 0xC0011234}}).Fault()},
      {"msr write", [](Machine& x) { x.MsrWrite(0x10, 5); }, Expect("msr-write", {{"msr", 0x10}}).Fault()},
      {"port read", [](Machine& x) { x.IoRead(0x1234, 8); }, Expect("io-read", {{"port", 0x1234}}).Fault()},
      {"port write", [](Machine& x) { x.IoWrite(0x70, 8, 1); }, Expect("io-write", {{"port", 0x70}}).Fault()},
      {"width", [](Machine& x) { x.IoWrite(0xCD6, 16, 0x10); }, Expect("io-write", {{"port", 0xCD6}}).Fault()},
      {"dr4", [](Machine& x) { x.DrRead(4); }, Expect("dr-read", {{"reg", 4}}).Fault()},
      {"mmio", [](Machine& x) { x.MmioRead(0x1000, 32); }, Expect("mmio-read", {{"addr", 0x1000}}).Fault()},
      {"trap port", [](Machine& x) { x.IoWrite(0x99CC, 32, 0); }, Expect("io-write", {{"port", 0x99CC}}).Fault()},
  };
  // A new machine per row is needed because a fault is an outcome that stays, and a later row
  // would pass on an earlier one's fault.
  for (const Row& r : rows) {
    Trace t;
    Machine mm(t);
    r.act(mm);
    // The refused access is itself recorded, marked as a fault, and is the sole event. The width
    // row shows that a known port, 0xCD6, still faults when accessed with 16 bits.
    EXPECT_EQ(DiffTrace(t.Events(), {r.want}), "") << r.what;
    EXPECT_EQ(mm.StoppedWith(), Outcome::Fault) << r.what;
  }
  // Known MSRs read their defaults and keep writes.
  EXPECT_EQ(m.MsrRead(0xC0010058) & 1, 1u);
  m.MsrWrite(0xC001100A, 1);
  // The default 0xF8000021 has bit 0 set, as tested above. Neither access carries a fault.
  EXPECT_EQ(DiffTrace(trace.Events(), {MsrR(0xC0010058, 0xF8000021), MsrW(0xC001100A, 1)}), "");
  EXPECT_FALSE(m.StoppedWith());
}

// The driver's send step: up to 2000 line-status reads, then the byte if bit 5 showed.
unsigned SendByte(Machine& m, bool mmio, uint8_t byte) {
  // Returns how many status reads it took, counting the successful one; 0 means that the limit was
  // reached and no byte was written.
  const uint64_t base = m.config.mmio_uart_base;
  for (unsigned reads = 1; reads <= 2000; reads++) {
    // Line status is UART register 5. The I/O ports are one byte apart, 0x3F8 + 5 = 0x3FD, while
    // the memory registers are four bytes apart, 5 * 4 = 0x14.
    uint32_t lsr = mmio ? m.MmioRead(base + 0x14, 8) : m.IoRead(0x3FD, 8);
    if (lsr & 0x20) {
      if (mmio) m.MmioWrite(base, 8, byte);
      else m.IoWrite(0x3F8, 8, byte);
      return reads;
    }
  }
  return 0;
}

TEST_F(MachineTest, UartLineStatusBehaviour) {
  struct Row {
    TxReady ready;
    uint32_t after;
    unsigned reads;  // 0: never sent
  } rows[] = {{TxReady::Always, 0, 1}, {TxReady::AfterReads, 2000, 2000}, {TxReady::AfterReads, 7, 7},
              {TxReady::Never, 0, 0}};
  for (bool mmio : {false, true})
    for (const Row& r : rows) {
      Trace t;
      Machine mm(t);
      // A reference, so the settings below change the machine's own UART and not a copy.
      UartState& u = mmio ? mm.MmioUart() : mm.IoUart();
      u.ready = r.ready;
      u.ready_after = r.after;
      EXPECT_EQ(SendByte(mm, mmio, 'A'), r.reads);
      EXPECT_EQ(SendByte(mm, mmio, 'B'), r.reads);  // counting starts again after each byte
      EXPECT_EQ(u.Text(), r.reads ? "AB" : "");
      // Each byte sent costs its reads plus one write: 7 reads give 2 * 8 = 16 events and 2000
      // give 4002. When the UART is never ready, two tries of 2000 reads leave 4000 events and no
      // write.
      EXPECT_EQ(t.Events().size(), r.reads ? 2 * (r.reads + 1) : 4000u);
      EXPECT_FALSE(mm.StoppedWith());
    }
  m.IoUart().modem_status = 0x30;
  m.MmioUart().modem_status = 0xFF;
  EXPECT_EQ(m.IoRead(0x3FE, 8), 0x30u);
  EXPECT_EQ(m.MmioRead(m.config.mmio_uart_base + 0x18, 8), 0xFFu);
}

TEST_F(MachineTest, PostStreamAndDisplay) {
  // A message is a 32-bit start word, its characters as 8-bit writes, and a 32-bit end word; the
  // write width separates text from framing.
  auto message = [&](const std::string& s) {
    m.IoWrite(0x80, 32, 0x5F535452);
    for (char c : s) m.IoWrite(0x80, 8, uint8_t(c));
    m.IoWrite(0x80, 32, 0x5F454E44);
  };
  m.IoWrite(0x80, 8, 'z');  // outside a message
  message("ab");
  message("");
  message("Qel\r\n");
  m.IoWrite(0x80, 32, 0x5F535452);
  m.IoWrite(0x80, 8, 'p');
  // The stray z is dropped and the empty message is kept. The last one has no end word yet, so its
  // text is reported as partial and not listed here.
  EXPECT_EQ(m.PostMessages(), (std::vector<std::string>{"ab", "", "Qel\r\n"}));
  EXPECT_TRUE(m.PostMessageOpen());
  EXPECT_EQ(m.PostPartial(), "p");

  // 8- and 16-bit writes change only the low bytes of the display.
  m.IoWrite(0x80, 32, 0x11223344);
  // The low half is replaced: 0x11223344 becomes 0x1122AABB, and the byte write below then turns
  // BB into CC.
  m.IoWrite(0x80, 16, 0xAABB);
  EXPECT_EQ(m.PostDisplay(), 0x1122AABBu);
  m.IoWrite(0x80, 8, 0xCC);
  EXPECT_EQ(m.PostDisplay(), 0x1122AACCu);

  // The stream can move to another port; port 0x80 then keeps only the display.
  Trace t;
  Machine mm(t);
  // Set before the first write, so the whole message, framing included, goes to the new port.
  mm.config.post_stream_port = 0x84;
  mm.IoWrite(0x84, 32, 0x5F535452);
  mm.IoWrite(0x84, 8, 'q');
  mm.IoWrite(0x84, 32, 0x5F454E44);
  EXPECT_EQ(mm.PostMessages(), std::vector<std::string>{"q"});
  EXPECT_FALSE(mm.StoppedWith());
}

// Each event is stamped with the counter as it is added and moves it on by
// its kind's cost; a clock read returns the time of its own event.
TEST_F(MachineTest, EveryEventMovesTheClockByItsCost) {
  struct Row {
    std::function<void()> access;
    uint64_t ClockCosts::*cost;
  } const rows[] = {
      {[&] { m.IoWrite(0x80, 8, 1); }, &ClockCosts::port_access},
      {[&] { m.IoRead(0xCD7, 8); }, &ClockCosts::port_access},
      {[&] { m.DebuggerTrap(0, 0, 0); }, &ClockCosts::port_access},
      {[&] { m.MmioRead(0xF8000000, 32); }, &ClockCosts::mmio_access},
      {[&] { m.MmioWrite(0xF8000000, 32, 0); }, &ClockCosts::mmio_access},
      {[&] { m.MsrRead(0xC0010063); }, &ClockCosts::msr_access},
      {[&] { m.MsrWrite(0xC0010063, 0); }, &ClockCosts::msr_access},
      {[&] { CpuidRegisters r{}; m.Cpuid(r); }, &ClockCosts::cpuid},
      {[&] { m.Cr4Read(); }, &ClockCosts::register_access},
      {[&] { m.DrWrite(7, 0); }, &ClockCosts::register_access},
      {[&] { m.ReadTsc(); }, &ClockCosts::tsc_read},
      {[&] { m.Pause(); }, &ClockCosts::pause},
  };
  m.Tsc() = 1000;
  uint64_t at = 1000;
  for (const Row& row : rows) {
    row.access();
    ASSERT_FALSE(trace.Events().empty());
    EXPECT_EQ(trace.Events().back().tsc, at) << trace.Events().back().op;
    at += m.config.clock.*row.cost;
    EXPECT_EQ(m.Tsc(), at) << trace.Events().back().op;
  }
  EXPECT_EQ(trace.Events()[10].op, "tsc-read");
  EXPECT_EQ(trace.Events()[10].Num("value"), trace.Events()[10].tsc);

  // Firmware and platform events: a pair's begin carries the cost, its end
  // nothing; the platform's notes take no time.
  struct FirmwareRow {
    Event event;
    uint64_t ticks;
  } const firmware[] = {
      {Event("call").Str("service", "AllocatePool"), m.config.clock.service},
      {Event("call").Str("edge", "begin"), m.config.clock.service},
      {Event("call").Str("edge", "end"), 0},
      {Event("handler").Str("edge", "begin"), m.config.clock.handler_entry},
      {Event("handler").Str("edge", "end"), 0},
      {Event("smi").Str("edge", "entry"), m.config.clock.smi_entry},
      {Event("smi").Str("edge", "exit"), m.config.clock.smi_exit},
      {Event("phase"), 0},
      {Event("smram-access"), 0},
      {Event("end"), 0},
  };
  for (const FirmwareRow& row : firmware) {
    trace.Add(row.event);
    EXPECT_EQ(trace.Events().back().tsc, at) << row.event.op << " " << row.event.Text("edge");
    at += row.ticks;
  }

  // An engine that counts time itself charges nothing and sets the counter.
  m.SetClockModel(std::make_unique<CountedClock>());
  m.Tsc() = 5;
  m.IoWrite(0x80, 8, 2);
  m.Pause();
  EXPECT_EQ(trace.Events().back().tsc, 5u);
  EXPECT_EQ(m.Tsc(), 5u);
  m.SetClockModel(nullptr);
  m.Pause();
  EXPECT_EQ(m.Tsc(), 5 + m.config.clock.pause);
}

TEST_F(MachineTest, CpuidAnswers) {
  // Works on its own register set and returns it by value, so no answer carries over into the next
  // question.
  auto ask = [&](Machine& x, uint32_t leaf, uint32_t ebx) {
    CpuidRegisters r{leaf, ebx, 0, 0, 0};
    x.Cpuid(r);
    return r;
  };
  EXPECT_EQ(ask(m, 0xBACCD00B, 2).Si, 0);  // the private leaf is off by default
  // The mask selects bits 20 to 27, the extended family field, in which 0x00600000 means 6.
  EXPECT_NE(ask(m, 0x80000001, 0).Eax & 0x0FF00000, 0x00600000u);
  CpuidRegisters unknown = ask(m, 0x4000FFFF, 0);
  // An unknown leaf answers with zeros and does not fault, unlike an unknown MSR.
  EXPECT_EQ(unknown.Eax | unknown.Ebx | unknown.Ecx | unknown.Edx, 0u);
  m.config.simulator_cpuid = true;
  EXPECT_EQ(ask(m, 0xBACCD00B, 2).Si, 1);
  // Turning the leaf on is not enough: the answer also depends on EBX, with 2 accepted and 3
  // refused.
  EXPECT_EQ(ask(m, 0xBACCD00B, 3).Si, 0);
  m.SetExtendedFamily(6);
  EXPECT_EQ(ask(m, 0x80000001, 0).Eax & 0x0FF00000, 0x00600000u);
  // Six questions, six events, including those answered with zeros. In the last one 0x00600F12
  // carries the family set just above: masked with 0x0FF00000 it gives 0x00600000.
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Expect("cpuid", {{"leaf", 0xBACCD00B}, {"si", 0}}), CpuidOp(0x80000001), CpuidOp(0x4000FFFF),
                       Expect("cpuid", {{"leaf", 0xBACCD00B}, {"ebx-in", 2}, {"si", 1}}),
                       Expect("cpuid", {{"leaf", 0xBACCD00B}, {"ebx-in", 3}, {"si", 0}}),
                       Expect("cpuid", {{"leaf", 0x80000001}, {"eax", 0x00600F12}})}),
            "");
}

TEST_F(MachineTest, PciWindowAndDeviceDecode) {
  // The address used below is the window base plus bus << 20, device << 15, function << 12 and the
  // register: 0xF8000000 + 0xC0000 + 0x4000 + 0x15C = 0xF80C415C.
  m.SetPciConfig(0, 0x18, 4, 0x15C, 0x0000000D);
  EXPECT_EQ(m.MmioRead(0xF80C415C, 32), 0xDu);
  EXPECT_EQ(m.MmioRead(0xF80C415C, 8), 0xDu);
  EXPECT_EQ(m.MmioRead(0xF8000000 + (1 << 20), 32), 0xFFFFFFFFu);  // nothing on bus 1
  // Replaces the low half alone; the upper half was 0 already, so the register reads 0x1234.
  m.MmioWrite(0xF80C415C, 16, 0x1234);
  m.MmioWrite(0xF8100000, 32, 0x1);  // absent register: the write goes nowhere
  EXPECT_EQ(m.GetPciConfig(0, 0x18, 4, 0x15C), 0x1234u);
  // Still empty after the write above: writing to an absent device does not create it.
  EXPECT_EQ(m.GetPciConfig(1, 0, 0, 0), std::nullopt);
  EXPECT_TRUE(m.IsMmio(0xF8000000, 32));
  // The last four bytes of the window, which spans 256 MiB from 0xF8000000 and ends at
  // 0x107FFFFFF. Starting two bytes later, an access would cross that end.
  EXPECT_TRUE(m.IsMmio(0x107FFFFFC, 32));
  EXPECT_FALSE(m.IsMmio(0x107FFFFFE, 32));  // runs past the window
  EXPECT_FALSE(m.IsMmio(0xF7FFFFFC, 32));
  EXPECT_TRUE(m.IsMmio(m.config.mmio_uart_base + 0x14, 8));
  // Accesses to the absent device are recorded like the others, while the IsMmio questions leave
  // no event.
  EXPECT_EQ(DiffTrace(trace.Events(), {MmioR(0xF80C415C, 32, 0xD), MmioR(0xF80C415C, 8, 0xD),
                                       MmioR(0xF8100000, 32, 0xFFFFFFFF), MmioW(0xF80C415C, 16, 0x1234),
                                       MmioW(0xF8100000, 32, 1)}),
            "");
  EXPECT_FALSE(m.StoppedWith());
}

TEST_F(MachineTest, DebuggerTrapAndPort) {
  // The trap text lies below 4 GiB, as the driver's memory does.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const char text[] = "QelS3SaveCloseTableCallBack\r\n";
  std::memcpy(page, text, sizeof text);
  uint64_t addr = reinterpret_cast<uintptr_t>(page);
  // The trap takes the address as a 32-bit value, so a higher address would be cut short and point
  // elsewhere.
  ASSERT_LT(addr, 1ull << 32);
  // The debug registers and CR4 are set up before the trap, and the trap's event then reports
  // armed as true.
  m.DrWrite(2, 0x99CC);
  m.DrWrite(7, 0x02000420);
  m.Cr4Write(8);
  // 29 is the length of the text with its carriage return and line feed but without the closing
  // zero.
  m.DebuggerTrap(0xC0BF99CC, uint32_t(addr), 29);
  m.IoWrite(0xFFED, 16, 0x6251);
  ASSERT_EQ(m.DebuggerTraps().size(), 1u);
  EXPECT_EQ(m.DebuggerTraps()[0].Text(), text);
  EXPECT_EQ(m.DebuggerPortWrites(), std::vector<uint16_t>{0x6251});
  // The filter keeps two kinds of event, so the debug-register and CR4 writes that prepare the
  // trap need not be listed.
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Expect("debugger-trap", {{"edx", 0xC0BF99CC}, {"eax", addr}, {"ebx", 29}, {"text", text},
                                                {"armed", true}}),
                       IoW(0xFFED, 16, 0x6251)},
                      {"debugger-trap", "io-write"}),
            "");
  EXPECT_FALSE(m.StoppedWith());

  m.DebuggerTrap(0xC0BF99CC, 0x10, 4);  // nothing is mapped at 0x10
  // Unreadable text is a fault of the simulated machine, with a reason in the event, and not a
  // crash of the test process.
  EXPECT_EQ(m.StoppedWith(), Outcome::Fault);
  EXPECT_FALSE(trace.Events().back().fault.empty());
  // Unmapped last, after the final use of the page.
  munmap(page, 4096);
}

TEST(DebuggerOutputHeader, FieldsAtTheirOffsets) {
  DebuggerHeaderFields f;
  f.buffer_size = 4;
  f.count = 3;
  f.enabled = 1;
  f.buffered = 1;
  f.filter = 0x8000000000000042ull;
  std::vector<uint8_t> b = BuildDebuggerOutputHeader(f);
  // The header takes 0x201 bytes and the text buffer follows it, so a buffer size of 4 gives 0x205
  // bytes in all.
  ASSERT_EQ(b.size(), 0x201u + 4);
  uint32_t sig;
  uint16_t size, count;
  uint64_t filter;
  // Fields are copied out by byte offset, which checks the layout itself and needs no alignment of
  // the vector's bytes.
  std::memcpy(&sig, &b[0], 4);
  std::memcpy(&size, &b[6], 2);
  std::memcpy(&count, &b[8], 2);
  std::memcpy(&filter, &b[0x18], 8);
  EXPECT_EQ(sig, 0xDB1099CCu);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(b[0x0A], 1);
  EXPECT_EQ(b[0x12], 1);
  EXPECT_EQ(filter, 0x8000000000000042ull);
}

TEST_F(MachineTest, HostedOpsReachTheMachine) {
  const HostedMachineOps* ops = m.HostedOps();
  // Callers hand this pointer back as the first argument of each operation; it is how the plain
  // functions find their machine.
  ASSERT_EQ(ops->Context, &m);
  ops->IoWrite(ops->Context, 0xCD6, 8, 0x10);
  ops->MsrWrite(ops->Context, 0xC001100A, 1);
  ops->DrWrite(ops->Context, 3, 0x1234);
  ops->Pause(ops->Context);
  // The same events as direct calls would leave, so code that goes through the table can be judged
  // by the same trace.
  EXPECT_EQ(DiffTrace(trace.Events(), {IoW(0xCD6, 8, 0x10), MsrW(0xC001100A, 1), DrW(3, 0x1234), PauseOp()}), "");
}

// The spelling traces and reports use, for every outcome up to the last one:
// a new outcome fails here until it is named and spelled out below.
TEST(Outcome, Names) {
  const char* const spelled[] = {"returned",   "cold-reset", "warm-reset", "full-reset",    "power-off",
                                 "error-stop", "fault",      "time-limit", "not-dispatched"};
  ASSERT_EQ(std::size(spelled), size_t(LastOutcome) + 1);
  std::set<std::string> seen;
  for (int o = 0; o <= int(LastOutcome); o++) {
    const std::string name = OutcomeName(Outcome(o));
    EXPECT_EQ(name, spelled[o]) << "outcome " << o;
    EXPECT_TRUE(seen.insert(name).second) << name << " names two outcomes";
  }
}

// The ACPI registers are named where the PM registers place the blocks now;
// a fixed port keeps its name when a block is moved over it.
TEST(RegisterNames, FollowThePmRegisters) {
  Trace t;
  Machine m(t);
  auto name = [&](uint16_t port) { return std::string(PortName(m, port) ? PortName(m, port) : "-"); };
  EXPECT_EQ(name(0x800), "PM1 status");
  EXPECT_EQ(name(0x802), "PM1 enable");
  EXPECT_EQ(name(0x804), "PM1 control");
  EXPECT_EQ(name(0x824), "GPE0 enable");
  m.PmRegister(0x60) = 0x00, m.PmRegister(0x61) = 0x09;  // PM1 event block to 0x900
  m.PmRegister(0x68) = 0xF9, m.PmRegister(0x69) = 0x0C;  // GPE0 block over reset control
  EXPECT_EQ(name(0x800), "-");
  EXPECT_EQ(name(0x902), "PM1 enable");
  EXPECT_EQ(name(0xCF9), "reset control");
  EXPECT_EQ(name(0xCFD), "GPE0 enable");
}

}  // namespace
}  // namespace sim
