/*
 * Adds three events to one trace and compares each JSON line as whole text, so key order counts as
 * well as values.
 */
#include "sim/trace/trace.h"

#include <gtest/gtest.h>

TEST(Trace, JsonLinesWriteIntegersAndHexStrings) {
  sim::Trace t;
  t.Add(sim::Event("io-write").Int("port", 0xCF9).Int("width", 8).Int("value", 6));
  // As a JSON number, 0x8000000000000001 would lose its low bit in readers that use doubles; the
  // hex string keeps it.
  t.Add(sim::Event("msr-read").Hex("msr", 0xC0010063).Hex("value", 0x8000000000000001ull));
  t.Add(sim::Event("call").Str("service", "CloseEvent").Fault("unknown event"));
  EXPECT_EQ(sim::Trace::JsonLine(t.Events()[0]),
            R"({"seq":0,"tsc":"0x0","op":"io-write","port":3321,"width":8,"value":6})");
  EXPECT_EQ(sim::Trace::JsonLine(t.Events()[1]),
            R"({"seq":1,"tsc":"0x0","op":"msr-read","msr":"0xc0010063","value":"0x8000000000000001"})");
  EXPECT_EQ(sim::Trace::JsonLine(t.Events()[2]),
            R"({"seq":2,"tsc":"0x0","op":"call","service":"CloseEvent","fault":"unknown event"})");
}
