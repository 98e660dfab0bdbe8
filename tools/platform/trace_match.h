// The test oracle: an expected trace written as a table of Expect rows,
// compared in order against the (filtered) recorded events. A row names an
// op and the fields it cares about; fields it does not name are not looked
// at, except the fault field: an event with a fault matches only a row that
// names "fault" (a reason or Any).
//
//   EXPECT_EQ(DiffTrace(trace.Events(), {IoW(0xCD6, 8, 0x10), IoR(0xCD7, 8)},
//                       {"io-read", "io-write"}), "");
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/trace/trace.h"

namespace sim {

struct AnyValue {};
inline constexpr AnyValue Any{};

struct ExpectValue {
  enum class Kind { Num, Str, Any } kind = Kind::Any;
  uint64_t num = 0;
  std::string str;

  ExpectValue() = default;
  ExpectValue(AnyValue) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
  ExpectValue(T v) : kind(Kind::Num), num(static_cast<uint64_t>(v)) {}
  ExpectValue(const char* s) : kind(Kind::Str), str(s) {}
  ExpectValue(std::string s) : kind(Kind::Str), str(std::move(s)) {}

  bool Matches(const Field& f) const;
  std::string Describe() const;
};

struct Expect {
  std::string op;
  std::vector<std::pair<std::string, ExpectValue>> fields;
  bool fault_named = false;
  ExpectValue fault;

  Expect() = default;
  explicit Expect(std::string Op) : op(std::move(Op)) {}
  Expect(std::string Op, std::initializer_list<std::pair<std::string, ExpectValue>> Fields)
      : op(std::move(Op)), fields(Fields) {}
  // Adds an expected field (a number compares with Int, Hex and Bool fields alike).
  Expect& F(const std::string& key, ExpectValue v);
  // The event must carry a fault (any reason, or this one).
  Expect& Fault(ExpectValue reason = Any);

  bool Matches(const Event& e) const;
  std::string Describe() const;
};

// Which recorded events take part in the comparison.
struct OpFilter {
  std::vector<std::string> ops;             // only these ops (empty: every op)
  std::function<bool(const Event&)> where;  // and only events this accepts (unset: all)
  bool ops_in_want = false;                 // only the ops that occur in the expected list

  OpFilter() = default;
  OpFilter(std::initializer_list<std::string> Ops) : ops(Ops) {}
  OpFilter(std::vector<std::string> Ops) : ops(std::move(Ops)) {}
  static OpFilter Where(std::function<bool(const Event&)> pred);
  static OpFilter OpsInWant();
};

// "" when the filtered events match want one for one, in order and in
// number; otherwise a message with the first difference (index, expected
// row, the event got, and a few events of context around it).
std::string DiffTrace(const std::vector<Event>& got, const std::vector<Expect>& want,
                      const OpFilter& filter = {});

// The events that pass the filter (what DiffTrace compares).
std::vector<Event> FilterTrace(const std::vector<Event>& got, const OpFilter& filter,
                               const std::vector<Expect>& want = {});

// Convenience rows for the ops of the machine and the firmware.
Expect IoW(uint16_t port, unsigned width, ExpectValue value);
Expect IoR(uint16_t port, unsigned width, ExpectValue value = Any);
Expect MmioW(uint64_t addr, unsigned width, ExpectValue value);
Expect MmioR(uint64_t addr, unsigned width, ExpectValue value = Any);
Expect MsrR(uint32_t msr, ExpectValue value = Any);
Expect MsrW(uint32_t msr, ExpectValue value);
Expect Cr4R(ExpectValue value = Any);
Expect Cr4W(ExpectValue value);
Expect DrR(unsigned reg, ExpectValue value = Any);
Expect DrW(unsigned reg, ExpectValue value);
Expect TscR(ExpectValue value = Any);
Expect PauseOp();
Expect CpuidOp(uint32_t leaf);
Expect Trap(ExpectValue eax, ExpectValue ebx, ExpectValue text = Any);
Expect Call(const std::string& service, ExpectValue status = Any);
Expect PhaseEvent(const std::string& name);  // not "Phase": that is the firmware's enum
// The firmware receiving a handler's status (every kind but event-notify,
// whose functions return nothing).
Expect HandlerEnd(const std::string& kind, ExpectValue status = Any);
bool IsHandlerEnd(const Event& e);
Expect End(const std::string& outcome);

}  // namespace sim
