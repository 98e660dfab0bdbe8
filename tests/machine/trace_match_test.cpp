// The oracle itself: what matches, what a difference report shows.
#include "tools/platform/trace_match.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Pins down how DiffTrace compares recorded events with expected ones: an empty string means they
// match, otherwise the text reports where they part. Most checks share one six-event trace; the
// fault checks build their own. A filter first narrows the recorded events, and the expected list
// must then cover all that remain, in order.
std::vector<Event> Sample() {
  Trace t;
  t.Add(Event("phase").Str("name", "load"));
  t.Add(Event("io-write").Int("port", 0xCD6).Int("width", 8).Int("value", 0x10));
  t.Add(Event("io-read").Int("port", 0xCD7).Int("width", 8).Int("value", 0x41));
  t.Add(Event("msr-read").Hex("msr", 0xC0010063).Hex("value", 0));
  t.Add(Event("call").Str("service", "LocateProtocol").Hex("status", 0x800000000000000Eull));
  t.Add(Event("io-write").Int("port", 0xCF9).Int("width", 8).Int("value", 6));
  return t.Events();
}

TEST(TraceMatch, WholeFilteredListMatches) {
  auto got = Sample();
  EXPECT_EQ(DiffTrace(got, {IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8), IoW(0xCF9, 8, 6)}, {"io-read", "io-write"}), "");
  // The filter takes its ops from the expected list, here msr-read and call, so the port accesses
  // and the phase are ignored.
  EXPECT_EQ(DiffTrace(got, {MsrR(0xC0010063, 0), Call("LocateProtocol", 0x800000000000000Eull)},
                      OpFilter::OpsInWant()),
            "");
  // With no filter all six events must be listed; Any, or a value left out, accepts whatever was
  // recorded.
  EXPECT_EQ(DiffTrace(got, {PhaseEvent("load"), IoW(0xCD6, 8, Any), IoR(0xCD7, 8, 0x41), MsrR(0xC0010063),
                            Call("LocateProtocol"), IoW(0xCF9, 8, 6)}),
            "");
  EXPECT_EQ(DiffTrace(got, {IoW(0xCF9, 8, 6)}, OpFilter::Where([](const Event& e) { return e.Num("port") == 0xCF9; })),
            "");
}

TEST(TraceMatch, ReportsTheFirstDifference) {
  auto got = Sample();
  // Indexes count filtered events: the io-read is third in the trace but has index 1 once the
  // phase is gone. The last row gives the port as a string, which does not match the recorded
  // number.
  struct Row {
    std::vector<Expect> want;
    const char* needle;  // must occur in the report
  } rows[] = {
      {{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0x40), IoW(0xCF9, 8, 6)}, "differ at index 1"},
      {{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8)}, "expected: <end of trace>"},
      {{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8), IoW(0xCF9, 8, 6), IoW(0xCF9, 8, 0xE)}, "got:      <end of trace>"},
      {{IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8), Expect("io-write", {{"port", "0xcf9"}})}, "differ at index 2"},
  };
  for (const Row& r : rows) {
    std::string d = DiffTrace(got, r.want, {"io-read", "io-write"});
    EXPECT_NE(d.find(r.needle), std::string::npos) << d;
  }
  std::string d = DiffTrace(got, {IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8, 0x40)}, {"io-read", "io-write"});
  // Port 0xCD7 was recorded with Int, so it appears in decimal, 3287.
  EXPECT_NE(d.find(R"("port":3287)"), std::string::npos) << d;  // the event got, as its JSON line
  EXPECT_NE(d.find("> [1]"), std::string::npos) << d;           // marked in the context
}

// A faulted event fails a plain expectation even when its fields agree. Fault() without text
// accepts this fault, a given text must agree, and an event without a fault fails Fault().
TEST(TraceMatch, FaultsMatchOnlyWhenNamed) {
  Trace t;
  t.Add(Event("msr-read").Hex("msr", 0x10).Fault("general-protection fault: no MSR 0x10"));
  EXPECT_NE(DiffTrace(t.Events(), {MsrR(0x10)}), "");
  EXPECT_EQ(DiffTrace(t.Events(), {MsrR(0x10).Fault()}), "");
  EXPECT_EQ(DiffTrace(t.Events(), {MsrR(0x10).Fault("general-protection fault: no MSR 0x10")}), "");
  EXPECT_NE(DiffTrace(t.Events(), {MsrR(0x10).Fault("other")}), "");
  Trace ok;
  ok.Add(Event("msr-read").Hex("msr", 0x10).Hex("value", 1));
  EXPECT_NE(DiffTrace(ok.Events(), {MsrR(0x10).Fault()}), "");
}

}  // namespace
}  // namespace sim
