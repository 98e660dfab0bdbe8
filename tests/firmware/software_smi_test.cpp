// Software SMIs: the dispatch protocol's registrations, and a write of the
// command port 0xB2 as an SMI that runs exactly the handlers of that value.
#include <gtest/gtest.h>

#include <vector>

#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace sim {
namespace {

// Registers handlers for software SMI values on a simulated platform, raises SMIs and checks what
// ran. A run leaves its mark twice: Record appends an entry to the shared gSeen, and the
// platform's trace gets events that DiffTrace compares with an expected list. Each test builds its
// own Platform, but gSeen outlives them, so a test that counts entries has to empty it first.
constexpr uint16_t CommandPort = 0xB2;
// Asks Register to pick the value itself; with all bits set it lies above the 0xFF maximum, yet
// must not be refused as too large.
constexpr UINTN AnyValue = ~UINTN(0);

// What each handler run saw: its register context's value and the SMI context.
struct Seen {
  UINTN value;
  UINTN cpu;
  uint8_t command, data;
  UINTN size;
};
std::vector<Seen> gSeen;

// Reads through context, comm and size unchecked, so it suits only dispatches that supply all
// three. The trace test expects its EFI_SUCCESS in the handler's end event.
EFI_STATUS EFIAPI Record(EFI_HANDLE, const VOID* context, VOID* comm, UINTN* size) {
  auto* r = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(context);
  auto* c = static_cast<const EFI_SMM_SW_CONTEXT*>(comm);
  gSeen.push_back({r->SwSmiInputValue, c->SwSmiCpuIndex, c->CommandPort, c->DataPort, *size});
  return EFI_SUCCESS;
}

EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch(Platform& p) {
  return static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(p.firmware.FindSmmProtocol(guids::SmmSwDispatch2Protocol));
}

TEST(SoftwareSmi, RegisterChecksTheValueAndHandsOutFreeOnes) {
  Platform p;
  EFI_SMM_SW_DISPATCH2_PROTOCOL* sw = SwDispatch(p);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->MaximumSwiValue, 0xFFu);
  // The rows share one platform and their registrations stay in place, so order matters: 0xC0 is
  // refused the second time because the first row took it, and the two AnyValue rows get 1 and
  // then 2. The row without a handler uses 0xC1, which is free and in range, so only the null
  // function can be the reason to refuse.
  struct Case {
    const char* what;
    EFI_SMM_HANDLER_ENTRY_POINT2 function;
    UINTN value;
    EFI_STATUS status;
    UINTN registered;  // the value written back on success
  } cases[] = {
      {"a value of its own", Record, 0xC0, EFI_SUCCESS, 0xC0},
      {"the largest value", Record, 0xFF, EFI_SUCCESS, 0xFF},
      {"above the largest", Record, 0x100, EFI_INVALID_PARAMETER, 0},
      {"a value in use", Record, 0xC0, EFI_INVALID_PARAMETER, 0},
      {"no handler", nullptr, 0xC1, EFI_INVALID_PARAMETER, 0},
      {"any free value: the lowest from 1", Record, AnyValue, EFI_SUCCESS, 1},
      {"any free value again", Record, AnyValue, EFI_SUCCESS, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EFI_SMM_SW_REGISTER_CONTEXT context{c.value};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(sw->Register(sw, c.function, &context, &handle), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(context.SwSmiInputValue, c.registered);
      EXPECT_NE(handle, nullptr);
    }
  }
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(sw->Register(sw, Record, nullptr, &handle), EFI_INVALID_PARAMETER);
  // The address of a local variable is non-null but was never handed out by Register, so this
  // tries an unknown handle, not a missing one.
  EXPECT_EQ(sw->UnRegister(sw, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiffTrace(p.trace.Events(), {Call("SwUnRegister", EFI_INVALID_PARAMETER).Fault("unknown dispatch handle")},
                      OpFilter::Where([](const Event& e) { return e.Text("service") == "SwUnRegister"; })),
            "");
}

// The operating system writes a value: an SMI whose handlers are those of
// that value only, each seeing the ports as written; after UnRegister the
// same value runs nothing.
TEST(SoftwareSmi, TheCommandPortWriteRunsTheHandlersOfItsValueInSmm) {
  Platform p;
  EFI_SMM_SW_DISPATCH2_PROTOCOL* sw = SwDispatch(p);
  gSeen.clear();
  EFI_HANDLE c0 = nullptr, c1 = nullptr;
  EFI_SMM_SW_REGISTER_CONTEXT v0{0xC0}, v1{0xC1};
  ASSERT_EQ(sw->Register(sw, Record, &v0, &c0), EFI_SUCCESS);
  ASSERT_EQ(sw->Register(sw, Record, &v1, &c1), EFI_SUCCESS);
  // Leaves start-up and the two registrations out of the comparison below.
  const size_t start = p.trace.Events().size();

  // A 16-bit write fills the data port beside the command port.
  EXPECT_EQ(p.Run([&] { p.machine.IoWrite(CommandPort, 16, 0x5AC1); }, false), Outcome::Returned);
  EXPECT_EQ(p.WriteSoftwareSmi(0x42), Outcome::Returned);
  ASSERT_EQ(sw->UnRegister(sw, c1), EFI_SUCCESS);
  EXPECT_EQ(p.WriteSoftwareSmi(0xC1), Outcome::Returned);

  // Three SMIs leave one entry: 0xC1 runs its handler, 0x42 has none, and the second 0xC1 comes
  // after UnRegister. The handler of 0xC0 stays registered throughout and must not show up.
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].value, 0xC1u);
  EXPECT_EQ(gSeen[0].cpu, 0u);
  EXPECT_EQ(gSeen[0].command, 0xC1);
  // The low byte of 0x5AC1 is the command and the high byte, 0x5A, lands in the data port.
  EXPECT_EQ(gSeen[0].data, 0x5A);
  EXPECT_EQ(gSeen[0].size, sizeof(EFI_SMM_SW_CONTEXT));
  std::vector<Event> events(p.trace.Events().begin() + static_cast<long>(start), p.trace.Events().end());
  auto smi = [](const char* edge, uint64_t command) {
    return Expect("smi", {{"edge", edge}, {"kind", "software"}, {"command", command}});
  };
  EXPECT_EQ(DiffTrace(events,
                      {
                          Expect("io-write", {{"port", CommandPort}, {"width", 16}, {"value", 0x5AC1}}),
                          smi("entry", 0xC1).F("data", 0x5A),
                          Expect("handler", {{"edge", "begin"}, {"world", "smm"}, {"kind", "sw-dispatch"}})
                              .F("dispatch_handle", reinterpret_cast<uint64_t>(c1)),
                          Expect("handler", {{"edge", "end"}, {"kind", "sw-dispatch"}, {"status", EFI_SUCCESS}}),
                          smi("exit", 0xC1).F("handlers", 1),
                          // Nobody registered 0x42: an SMI that runs nothing.
                          Expect("io-write", {{"port", CommandPort}, {"width", 8}, {"value", 0x42}}),
                          smi("entry", 0x42),
                          smi("exit", 0x42).F("handlers", 0),
                          Call("SwUnRegister", EFI_SUCCESS),
                          Expect("io-write", {{"port", CommandPort}, {"value", 0xC1}}),
                          smi("entry", 0xC1),
                          smi("exit", 0xC1).F("handlers", 0),
                      }),
            "");
}

TEST(SoftwareSmi, WithoutTheDispatchProtocolTheWriteIsStillAnSmi) {
  FirmwareOptions o;
  o.sw_dispatch2 = false;
  Platform p(o);
  EXPECT_EQ(SwDispatch(p), nullptr);
  EXPECT_EQ(p.WriteSoftwareSmi(0xC0), Outcome::Returned);
  // The second pattern names no edge; its handler count of zero is what ties it to the exit event.
  EXPECT_EQ(DiffTrace(p.trace.Events(), {Expect("smi", {{"edge", "entry"}}), Expect("smi", {{"handlers", 0}})},
                      {"smi"}),
            "");
}

}  // namespace
}  // namespace sim
