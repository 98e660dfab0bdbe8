// The debugger back-end: support, set-up of the breakpoint, the header in
// the heap registry, and direct and buffered output, against the machine.
#include <cstring>

#include "diagnostics/debug_backend.h"
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

// Runs the debugger back-end on a simulated machine and compares the recorded register, port, MSR
// and trap events with an expected list. The base fixture leaves DR2 at 0x99CC and DR3 non-zero,
// so a test gets a supported back-end that asks the heap registry for a header. Tests then publish
// a header, call one entry point inside Run, and check the trace and the header bytes the back-end
// changed in place. The trace keeps growing until it is cleared, so each loop clears it before a
// new row.
constexpr uint32_t DebugExtensionsMsr = 0xC001100A;
// In the x86 layout of DR7, bit 5 enables breakpoint 2 globally and bits 24-25 set to binary 10
// make it an I/O breakpoint, which works only with the CR4 bit 0x8 on. Bit 10 is the reserved bit
// that reads as 1.
constexpr uint64_t Dr7Setup = 0x02000420;
// Preset before GetFilter. It differs from the filters in the published headers, so a test can
// tell an untouched value from a replaced one.
constexpr uint64_t DefaultFilter = 0x100401000A300408ull;
constexpr uint32_t Handle = DebuggerOutputHeaderHandle;

// Trap rows hold a 32-bit text address, so the pointer is cut to its low half before it is
// compared.
uint32_t Low32(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

class Debugger : public diag::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine.Dr(2) = 0x99CC;
    machine.Dr(3) = 0x1000;  // a debugger has published its header
  }
  // Publishes a header; Reported overrides the size HeapLocate returns.
  uint8_t* Publish(const DebuggerHeaderFields& F, std::optional<uint32_t> Reported = {}) {
    // The returned address is the header itself, so a test can read the count and the buffered
    // bytes after the back-end has written to them.
    diag::HeapPublish({Handle, BuildDebuggerOutputHeader(F), Reported});
    return diag::HeapBufferAddress();
  }
  uint16_t Count(const uint8_t* H) {
    uint16_t C;
    // The count is a 16-bit field at byte 8; copying it out avoids an aliased or misaligned read.
    std::memcpy(&C, H + 8, 2);
    return C;
  }
  void Print(const std::string& Text) {
    const char* Low = diag::LowText(Text);
    // A failed ASSERT leaves only this helper, and the test body goes on. ASSERT also needs a void
    // function, which is why nothing is returned here.
    ASSERT_EQ(Run([&] { mDebuggerBackend.Print(Low, Text.size()); }), Outcome::Returned);
  }
};

TEST_F(Debugger, SupportedByTheSettingsOrByDr2) {
  struct Row {
    const char* Name;
    BOOLEAN Enable, Force;
    uint64_t Dr2;
    BOOLEAN Supported;
    std::vector<Expect> Want;
  };
  // An empty Want means DR2 must not even be read: a disabled setting or a force of 1 decides
  // first. Cut to 32 bits, 0x1000099CC would become 0x99CC and pass by mistake.
  const Row Rows[] = {
      {"disabled", FALSE, TRUE, 0x99CC, FALSE, {}},
      {"forced", TRUE, TRUE, 0, TRUE, {}},
      {"DR2 watches the port", TRUE, FALSE, 0x99CC, TRUE, {DrR(2, 0x99CC)}},
      {"DR2 elsewhere", TRUE, FALSE, 0x99CD, FALSE, {DrR(2, 0x99CD)}},
      {"all 64 bits of DR2 compared", TRUE, FALSE, 0x1000099CCull, FALSE, {DrR(2)}},
      {"only a force of exactly 1 skips the test", TRUE, 2, 0, FALSE, {DrR(2, 0)}},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    mBuildSettings.DebuggerOutputEnable = R.Enable;
    mBuildSettings.DebuggerOutputForce = R.Force;
    machine.Dr(2) = R.Dr2;
    // Neither TRUE nor FALSE, so a result that was never stored cannot match either expectation.
    BOOLEAN Supported = 2;
    ASSERT_EQ(Run([&] { Supported = mDebuggerBackend.IsSupported(); }), Outcome::Returned);
    EXPECT_EQ(Supported, R.Supported) << R.Name;
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
  }
}

TEST_F(Debugger, ConstructorSetsUpTheBreakpointOnlyWhenItIsNotInForce) {
  // The MSR and CR4 writes keep every other bit of what was read.
  auto SetUpWrites = [](uint64_t Msr, uint64_t Cr4) {
    // The order counts: MSR, DR2, DR7, then CR4. The MSR is read again here even when the check
    // before it has just read it, and it is written even if the bit was already set, as with 0x3 |
    // 1 = 0x3.
    return std::vector<Expect>{MsrR(DebugExtensionsMsr, Msr), MsrW(DebugExtensionsMsr, Msr | 1),
                               DrW(2, 0x99CC),          DrW(7, Dr7Setup),
                               Cr4R(Cr4),               Cr4W(Cr4 | 0x8)};
  };
  auto Then = [](std::vector<Expect> A, const std::vector<Expect>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  struct Row {
    const char* Name;
    BOOLEAN Force;
    uint64_t Dr2, Msr, Dr7, Cr4;
    std::vector<Expect> Want;
  };
  // The check stops at the first part that is missing. With MSR bit 0 clear neither DR7 nor CR4 is
  // read; with DR7 at 0x420 CR4 is not read until the set-up itself. Extra DR7 bits such as 0x3 do
  // not count as missing. Force skips the DR2 read, so the forced rows start at the MSR.
  const Row Rows[] = {
      {"unsupported: nothing", FALSE, 0, 0, 0, 0, {DrR(2)}},
      {"forced, nothing set", TRUE, 0, 0, 0, 0, Then({MsrR(DebugExtensionsMsr, 0)}, SetUpWrites(0, 0))},
      {"already in force: reads only", FALSE, 0x99CC, 1, Dr7Setup | 0x3, 0x8,
       {DrR(2), MsrR(DebugExtensionsMsr), DrR(7), Cr4R()}},
      {"DR7 lacks the type bits", FALSE, 0x99CC, 0x3, 0x420, 0x8,
       Then({DrR(2), MsrR(DebugExtensionsMsr), DrR(7)}, SetUpWrites(0x3, 0x8))},
      {"CR4 lacks debugging extensions", TRUE, 0, 1, Dr7Setup, 0x20,
       Then({MsrR(DebugExtensionsMsr), DrR(7), Cr4R()}, SetUpWrites(1, 0x20))},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    mBuildSettings.DebuggerOutputForce = R.Force;
    machine.Dr(2) = R.Dr2;
    machine.Dr(7) = R.Dr7;
    machine.Cr4() = R.Cr4;
    machine.SetMsr(DebugExtensionsMsr, R.Msr);
    ASSERT_EQ(Run([&] { mDebuggerBackend.Constructor(); }), Outcome::Returned);
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
  }
  // The writes keep what was there and add the set-up bits; DR7 is written whole.
  EXPECT_EQ(*machine.GetMsr(DebugExtensionsMsr), 1u);
  // The last row was forced with DR2 at 0, so this value can only come from the constructor's
  // write.
  EXPECT_EQ(machine.Dr(2), 0x99CCu);
  EXPECT_EQ(machine.Dr(7), Dr7Setup);
  // The last row started CR4 at 0x20, and 0x20 | 0x8 = 0x28.
  EXPECT_EQ(machine.Cr4(), 0x28u);
}

TEST_F(Debugger, WithoutAHeaderTextGoesStraightToTheTrapAndTheFilterStays) {
  DebuggerHeaderFields Wrong;
  Wrong.signature = 0xDB1099CD;
  // Both headers carry the filter 0x2, so accepting a header by mistake would show up as a changed
  // Filter.
  Wrong.filter = 0x2;
  DebuggerHeaderFields Right;
  Right.filter = 0x2;
  struct Row {
    const char* Name;
    uint64_t Dr3;
    std::optional<diag::HeapEntry> Heap;
    std::vector<Expect> Lookup;
  };
  // The second argument of HeapLocateOp is the status: 2 when the handle is not found, 0 when it
  // is. The last three rows find an entry, so it is the back-end that turns it down, for its
  // signature or its size.
  const Row Rows[] = {
      {"DR3 is 0: the registry is not asked", 0, diag::HeapEntry{Handle, BuildDebuggerOutputHeader(Right), {}},
       {DrR(3, 0)}},
      {"nothing under the handle", 0x1000, {}, {DrR(3), diag::HeapLocateOp(Handle, 2)}},
      {"another handle only", 0x1000, diag::HeapEntry{0xA015, BuildDebuggerOutputHeader(Right), {}},
       {DrR(3), diag::HeapLocateOp(Handle, 2)}},
      {"wrong signature", 0x1000, diag::HeapEntry{Handle, BuildDebuggerOutputHeader(Wrong), {}},
       {DrR(3), diag::HeapLocateOp(Handle, 0)}},
      // A heap buffer too short for the fixed fields holds no header.
      {"heap buffer of 0x1F bytes", 0x1000, diag::HeapEntry{Handle, BuildDebuggerOutputHeader(Right), 0x1F},
       {DrR(3), diag::HeapLocateOp(Handle, 0)}},
      {"empty heap buffer", 0x1000, diag::HeapEntry{Handle, BuildDebuggerOutputHeader(Right), 0},
       {DrR(3), diag::HeapLocateOp(Handle, 0)}},
  };
  const std::string Text = "no header\r\n";
  const char* Low = diag::LowText(Text);
  for (const Row& R : Rows) {
    trace.Clear();
    machine.Dr(3) = R.Dr3;
    // An entry stays published from row to row, so a row without one has to clear the registry.
    if (R.Heap) diag::HeapPublish(*R.Heap); else diag::HeapClear();
    UINT64 Filter = DefaultFilter;
    BOOLEAN Result = FALSE;
    ASSERT_EQ(Run([&] {
                Result = mDebuggerBackend.GetFilter(&Filter);
                mDebuggerBackend.Print(Low, Text.size());
              }),
              Outcome::Returned);
    // TRUE comes back even without a header; the caller then goes on with the value it passed in.
    EXPECT_EQ(Result, TRUE) << R.Name;
    EXPECT_EQ(Filter, DefaultFilter) << R.Name;
    // GetFilter does not read DR2, but Print tests support first. The header is not remembered
    // between the calls, so the whole lookup appears twice.
    std::vector<Expect> Want = R.Lookup;
    Want.push_back(DrR(2));
    Want.insert(Want.end(), R.Lookup.begin(), R.Lookup.end());
    Want.push_back(Trap(Low32(Low), Text.size(), Text));
    EXPECT_EQ(Diff(Want), "") << R.Name;
  }
}

TEST_F(Debugger, AHeaderBringsTheDebuggersOwnFilter) {
  DebuggerHeaderFields F;
  F.filter = 0x0004000000000002ull;
  F.enabled = 0;  // the filter is read whatever the header says about output
  Publish(F);
  // A header of exactly the fixed fields is enough for the filter.
  for (std::optional<uint32_t> Reported : {std::optional<uint32_t>{}, std::optional<uint32_t>{0x20}}) {
    Publish(F, Reported);
    UINT64 Filter = DefaultFilter;
    BOOLEAN Result = FALSE;
    ASSERT_EQ(Run([&] { Result = mDebuggerBackend.GetFilter(&Filter); }), Outcome::Returned);
    EXPECT_EQ(Result, TRUE);
    // The header's value replaces the default and is not merged with it: bits such as 0x8 from
    // DefaultFilter are gone.
    EXPECT_EQ(Filter, 0x0004000000000002ull);
  }
}

TEST_F(Debugger, UnsupportedPrintsNothing) {
  machine.Dr(2) = 0;
  Publish({});
  Print("text");
  // Print checks support itself and stops there, so DR3 and the published header are not looked
  // at.
  EXPECT_EQ(Diff({DrR(2, 0)}), "");
}

TEST_F(Debugger, AnEnabledByteOtherThanOneSuppressesAllOutput) {
  for (uint8_t Enabled : {0, 2, 0xFF}) {
    // Both modes are tried because the enabled byte is judged before the choice between them. Not
    // even the notice write to port 0xFFED is made.
    for (uint8_t Buffered : {0, 1}) {
      trace.Clear();
      DebuggerHeaderFields F;
      F.enabled = Enabled;
      F.buffered = Buffered;
      // Sixteen bytes would hold the text, so a count of 0 is due to the enabled byte and not to a
      // lack of room.
      F.buffer_size = 16;
      uint8_t* H = Publish(F);
      Print("silent");
      EXPECT_EQ(Diff({DrR(2), DrR(3), diag::HeapLocateOp(Handle, 0)}), "")
          << "enabled " << int(Enabled) << " buffered " << int(Buffered);
      EXPECT_EQ(Count(H), 0);
      EXPECT_TRUE(machine.DebuggerPortWrites().empty());
    }
  }
}

TEST_F(Debugger, HeaderWithOutputOnAndNotBufferedPrintsDirectly) {
  DebuggerHeaderFields F;
  F.buffered = 2;  // buffered only when exactly 1
  F.buffer_size = 16;
  uint8_t* H = Publish(F);
  const char* Low = diag::LowText("direct");
  ASSERT_EQ(Run([&] { mDebuggerBackend.Print(Low, 6); }), Outcome::Returned);
  // Direct output is one trap with the caller's own address and length, without the notice write
  // that buffered output makes.
  EXPECT_EQ(Diff({DrR(2), DrR(3), diag::HeapLocateOp(Handle, 0), Trap(Low32(Low), 6, "direct")}), "");
  EXPECT_EQ(Count(H), 0);
}

class Buffered : public Debugger {
 protected:
  uint8_t* Header(uint16_t Size, uint16_t Count, std::optional<uint32_t> Reported = {}) {
    DebuggerHeaderFields F;
    F.buffered = 1;
    F.buffer_size = Size;
    F.count = Count;
    return Publish(F, Reported);
  }
  // The events that start each supported Print: the support test, then the header lookup.
  std::vector<Expect> Lookup() { return {DrR(2), DrR(3), diag::HeapLocateOp(Handle, 0)}; }
  std::vector<Expect> With(std::vector<Expect> A, const std::vector<Expect>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  }
  std::string Buffer(const uint8_t* H, size_t N) {
    return std::string(reinterpret_cast<const char*>(H + DebuggerOutputBufferOffset), N);
  }
};

// With size 4 and count 3, 'a' fills slot 3 but causes no trap. 'b' finds the count at 4, so the
// four bytes are handed over and the count restarts at 0; 'b' and 'c' then take slots 0 and 1. The
// flush does not clear the buffer, so slot 3 still holds 'a'.
TEST_F(Buffered, AFullBufferIsHandedOverWhenTheNextByteArrives) {
  uint8_t* H = Header(4, 3);
  Print("abc");
  uint32_t BufferAddress = Low32(H + DebuggerOutputBufferOffset);
  // The notice is one 16-bit write of the first two characters, here 0x6261, and comes before any
  // trap. The explicit length keeps the leading zero bytes in the expected text.
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'a' | 'b' << 8), Trap(BufferAddress, 4, std::string("\0\0\0a", 4))})),
            "");
  EXPECT_EQ(Count(H), 2);
  EXPECT_EQ(Buffer(H, 4), std::string("bc\0a", 4));
}

TEST_F(Buffered, ALongMessageFlushesOncePerBufferFull) {
  uint8_t* H = Header(4, 0);
  Print("0123456789");
  uint32_t BufferAddress = Low32(H + DebuggerOutputBufferOffset);
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, '0' | '1' << 8), Trap(BufferAddress, 4, "0123"),
                                 Trap(BufferAddress, 4, "4567")})),
            "");
  EXPECT_EQ(Count(H), 2);
  // The flushes came with '4' and '8'. Then '8' and '9' overwrote "45", while "67" remains from
  // the batch already handed over.
  EXPECT_EQ(Buffer(H, 4), "8967");
  // The bytes left behind stay for the debugger; the next message goes on from them.
  trace.Clear();
  Print("AB");
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'A' | 'B' << 8)})), "");
  // The count may rest at the size: the fourth byte fills the buffer, and the trap waits for a
  // fifth.
  EXPECT_EQ(Count(H), 4);
  EXPECT_EQ(Buffer(H, 4), "89AB");
}

TEST_F(Buffered, AnEmptyMessageStillShowsItsFirstTwoBytes) {
  uint8_t* H = Header(4, 1);
  // The notice reads two bytes whatever the length says, so even an empty text must have two
  // readable bytes. Here they give 0 | 'z' << 8 = 0x7A00.
  const char* Low = diag::LowText(std::string("\0z", 2));
  ASSERT_EQ(Run([&] { mDebuggerBackend.Print(Low, 0); }), Outcome::Returned);
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'z' << 8)})), "");
  EXPECT_EQ(Count(H), 1);
  EXPECT_EQ(Buffer(H, 4), std::string(4, '\0'));
}

// Without a text there is nothing to show: not even the notice write.
TEST_F(Buffered, NoTextMeansNoOutputAtAll) {
  uint8_t* H = Header(4, 1);
  // The length of 3 shows that the null pointer itself is what stops the output, and the trace
  // shows that this is decided after the header lookup.
  ASSERT_EQ(Run([&] { mDebuggerBackend.Print(nullptr, 3); }), Outcome::Returned);
  EXPECT_EQ(Diff(Lookup()), "");
  EXPECT_EQ(Count(H), 1);
  EXPECT_TRUE(machine.DebuggerPortWrites().empty());
}

TEST_F(Buffered, ACountAtOrPastTheSizeFlushesTheWholeBufferFirst) {
  uint8_t* H = Header(4, 9);
  Print("x");
  // The trap hands over 4 bytes, the size, and not the 9 the count claims. 'x' then goes to slot
  // 0.
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'x'), Trap(Low32(H + DebuggerOutputBufferOffset), 4)})), "");
  EXPECT_EQ(Count(H), 1);
  EXPECT_EQ(Buffer(H, 1), "x");
}

// A buffer of no bytes, or one that runs past the heap buffer holding the
// header, takes no stores: the notice write stays, nothing else happens, and
// the text does not go out directly instead.
TEST_F(Buffered, ABufferThatCannotHoldTheTextTakesNoStores) {
  // The text area starts at offset 0x201, so 16 bytes end at 0x211, one past a reported 0x210. For
  // size 0xFFFF the end is 0x10200; in 16 bits that would wrap to 0x200 and seem to fit in 0x300,
  // so the sum has to be wider.
  struct Row {
    const char* Name;
    uint16_t Size;
    std::optional<uint32_t> Reported;
  } const Rows[] = {
      {"size 0", 0, {}},
      {"one byte past the heap buffer", 16, 0x201 + 15},
      {"heap buffer of the fixed fields only", 16, 0x20},
      {"size far beyond the heap buffer", 0xFFFF, 0x300},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    uint8_t* H = Header(R.Size, 0, R.Reported);
    Print("kept out");
    EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'k' | 'e' << 8)})), "") << R.Name;
    EXPECT_EQ(Count(H), 0) << R.Name;
    EXPECT_EQ(Buffer(H, 8), std::string(8, '\0')) << R.Name;
  }
  // A buffer that ends exactly where the heap buffer ends is used.
  trace.Clear();
  uint8_t* H = Header(8, 0, 0x201 + 8);
  Print("fits");
  EXPECT_EQ(Diff(With(Lookup(), {IoW(0xFFED, 16, 'f' | 'i' << 8)})), "");
  EXPECT_EQ(Count(H), 4);
  EXPECT_EQ(Buffer(H, 4), "fits");
}

}  // namespace
