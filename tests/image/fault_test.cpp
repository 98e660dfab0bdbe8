// Whatever image code does ends in a report: the shipped image with its
// entry overwritten by a faulting sequence runs the `load` scenario on the
// image engine and must end with the expected outcome (exit status 3), the
// exception named in an image-fault event at the entry, and the process
// alive. A system call that got through would end this test program (with
// status 42, so ctest sees it).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/engine/cpu_faulting.h"
#include "image/engine/pe_file.h"
#include "image_support.h"
#include "tools/report/summary.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/trace_schema.h"

namespace {

struct FaultCase {
  const char* name;
  std::vector<uint8_t> code;  // written at the entry point
  sim::Outcome outcome;
  const char* exception;  // of the last image-fault event; "" for none
  const char* fault;      // a part of its fault text
  unsigned at = 0;        // the faulting instruction's offset in Code
  const char* seen = "";  // an event the run must have recorded before
};

// The image file with Code at its entry point.
std::string PatchedImage(const std::string& name, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> bytes = imagetest::ReadAll(imagetest::ImageFile());
  image::PeFile pe;
  std::string error;
  EXPECT_TRUE(image::ParsePeFile(bytes, pe, error)) << error;
  const image::PeSection* text = pe.SectionAt(pe.entry_rva);
  const size_t at = text->raw_offset + (pe.entry_rva - text->virtual_address);
  std::copy(code.begin(), code.end(), bytes.begin() + static_cast<long>(at));
  return imagetest::WriteTemp(bytes, "fault-" + name);
}

scenario::RunResult RunImage(const std::string& path, unsigned time_limit_ms) {
  scenario::Script script;
  std::string error;
  EXPECT_TRUE(scenario::LoadScenario({"load"}, &script, &error)) << error;
  scenario::RunOptions options;
  options.engine = sim::EngineKind::Image;
  options.driver_path = path;
  options.time_limit_ms = time_limit_ms;
  return scenario::Run(script, options);
}

const sim::Event* LastImageFault(const sim::Trace& t) {
  for (auto it = t.Events().rbegin(); it != t.Events().rend(); ++it)
    if (it->op == "image-fault") return &*it;
  return nullptr;
}

// Entry: the entry point's section and offset, or 0 when the fault lies
// elsewhere.
void ExpectEnds(const FaultCase& c, const std::string& path, const image::PeSection* text, uint32_t entry) {
  SCOPED_TRACE(c.name);
  scenario::RunResult r = RunImage(path, 300);
  ASSERT_NE(r.platform, nullptr) << r.error;
  EXPECT_EQ(r.Outcome(), c.outcome) << sim::OutcomeName(r.Outcome());
  EXPECT_EQ(r.exit_status, scenario::ExitFaultOrTimeLimit);
  const sim::Event* e = LastImageFault(r.platform->trace);
  if (*c.exception == '\0') {
    EXPECT_EQ(e, nullptr) << sim::Trace::JsonLine(*e);
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text("exception"), c.exception) << sim::Trace::JsonLine(*e);
    EXPECT_NE(e->fault.find(c.fault), std::string::npos) << sim::Trace::JsonLine(*e);
    if (entry != 0) {
      char at[64];
      snprintf(at, sizeof at, "%s+0x%x", text->name.c_str(), entry - text->virtual_address + c.at);
      EXPECT_EQ(e->Text("at"), at) << sim::Trace::JsonLine(*e);
    }
    EXPECT_NE(e->Text("registers").find("rip="), std::string::npos);
    std::string why;
    EXPECT_TRUE(scenario::EventFitsSchema(*e, &why)) << why;
  }
  // A stop is taken at a safe point, never inside a firmware service: every
  // call the firmware counted was recorded whole.
  std::map<std::string, uint64_t> recorded;
  for (const sim::Event& ev : r.platform->trace.Events())
    if (ev.op == "call" && ev.Find("by") == nullptr) recorded[ev.Text("service")]++;
  for (const auto& [service, n] : r.platform->firmware.CallCounts()) {
    if (service == "allocation") continue;
    EXPECT_EQ(recorded[service], n) << service;
  }
  if (*c.seen != '\0') {
    bool seen = false;
    for (const sim::Event& ev : r.platform->trace.Events()) seen = seen || ev.op == c.seen;
    EXPECT_TRUE(seen) << "no " << c.seen << " event";
  }
}

// mov rax, imm64
std::vector<uint8_t> MovRax(uint64_t v) {
  std::vector<uint8_t> out = {0x48, 0xB8};
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ImageFaults, EachSequenceAtTheShippedEntryEndsInAReport) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  using O = sim::Outcome;
  const FaultCase cases[] = {
      {"breakpoint", {0xCC}, O::Fault, "breakpoint", "INT3"},
      {"icebp", {0xF1}, O::Fault, "debug", "ICEBP"},
      {"divide error", {0x31, 0xC9, 0xF7, 0xF1}, O::Fault, "divide error", "divide error", 2},
      {"invalid opcode", {0x0F, 0x0B}, O::Fault, "invalid opcode", "0f 0b"},
      {"privileged instruction", {0xF4}, O::Fault, "general protection", "not modelled (f4"},
      {"null read", {0x31, 0xC0, 0x48, 0x8B, 0x00}, O::Fault, "page fault", "page fault at 0x0 (read)", 2},
      {"wild read", Cat(MovRax(0x0000123456789000), {0x48, 0x8B, 0x00}), O::Fault, "page fault",
       "page fault at 0x123456789000", 10},
      {"single step", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90}, O::Fault, "debug", "single step", 10},
      {"alignment check",
       {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x48, 0x8D, 0x44, 0x24, 0x01, 0x8B, 0x00},
       O::Fault, "alignment check", "EFLAGS.AC", 14},
      {"runaway recursion", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, O::Fault, "stack overflow", "the driver stack of"},
      {"large stack frame", {0x48, 0x81, 0xEC, 0x00, 0x00, 0x10, 0x00, 0x50}, O::Fault, "stack overflow",
       "the driver stack of", 7},
      // exit_group(42) and the 32-bit exit(42).
      {"system call", {0xB8, 0xE7, 0x00, 0x00, 0x00, 0xBF, 0x2A, 0x00, 0x00, 0x00, 0x0F, 0x05}, O::Fault,
       "system call", "system call 231", 10},
      {"int 0x80", {0xB8, 0x01, 0x00, 0x00, 0x00, 0xBB, 0x2A, 0x00, 0x00, 0x00, 0xCD, 0x80}, O::Fault,
       "system call", "system call 1", 10},
      // jmp +1 over a byte the disassembly takes for the start of a MOV that
      // swallows the CPUID; INT3 after it.
      {"hidden cpuid", {0x31, 0xC0, 0xEB, 0x01, 0xB8, 0x0F, 0xA2, 0xCC, 0x90, 0x90}, O::Fault, "breakpoint", "INT3",
       7, "cpuid"},
      {"endless loop", {0xEB, 0xFE}, O::TimeLimit, "", ""},
      // mov rbx, rdx (the system table); sub rsp, 40; then for ever:
      // BootServices->RaiseTPL(TPL_APPLICATION).
      {"endless loop of firmware calls",
       {0x48, 0x89, 0xD3, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x43, 0x60, 0xB9, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x50,
        0x18, 0xEB, 0xF2},
       O::TimeLimit, "", "", 0, "call"},
  };
  std::vector<uint8_t> bytes = imagetest::ReadAll(imagetest::ImageFile());
  image::PeFile pe;
  std::string error;
  ASSERT_TRUE(image::ParsePeFile(bytes, pe, error)) << error;
  for (const FaultCase& c : cases) ExpectEnds(c, PatchedImage(c.name, c.code), pe.SectionAt(pe.entry_rva), pe.entry_rva);
}

// A jump or call to memory that is not code: the address jumped to, and the
// caller where a call left its return address.
TEST(ImageFaults, AWildJumpNamesTheAddressAndACallItsCaller) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  using O = sim::Outcome;
  const FaultCase cases[] = {
      {"wild jump", Cat(MovRax(0x0000123456780000), {0xFF, 0xE0}), O::Fault, "instruction fetch",
       "execution of 0x123456780000, which is not mapped executable"},
      {"wild call", Cat(MovRax(0x0000123456780000), {0xFF, 0xD0}), O::Fault, "instruction fetch",
       "execution of 0x123456780000, which is not mapped executable, called from .text+"},
      {"null call", {0x31, 0xC0, 0xFF, 0xD0}, O::Fault, "instruction fetch", "execution of 0x0"},
  };
  for (const FaultCase& c : cases) ExpectEnds(c, PatchedImage(c.name, c.code), nullptr, 0);
}

}  // namespace

namespace {

// The driver stack's size is the scenario's (or the command line's) to set;
// running out of it names the size, and a size the stack's place cannot hold
// is bad input before anything runs.
TEST(ImageFaults, TheStackStepSizesTheDriverStackThatARunawayUsesUp) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::string path = PatchedImage("recursion", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF});
  for (uint64_t bytes : {8192ull, 20480ull}) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::Parse("stack " + std::to_string(bytes) + "\nload\n", "stack.scn", &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = sim::EngineKind::Image;
    options.driver_path = path;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_NE(r.platform, nullptr) << r.error;
    EXPECT_EQ(r.platform->runner.StackSize(), bytes);
    const sim::Event* e = LastImageFault(r.platform->trace);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->fault.find("the driver stack of " + std::to_string(bytes) + " bytes"), std::string::npos) << e->fault;
  }
  scenario::Script script;
  std::string error;
  for (const char* bad : {"stack 100\nload\n", "stack 0x1000000\nload\n", "load\nstack 8192\n"})
    EXPECT_FALSE(scenario::Parse(bad, "stack.scn", &script, &error)) << bad;
}

}  // namespace

namespace {

// The test suite's own small drivers (tests/image/drivers), each built into
// an image of its own: the same promise for code a compiler made.
TEST(ImageFaults, EachFaultingDriverEndsInAReport) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  using O = sim::Outcome;
  const FaultCase cases[] = {
      {"Breakpoint", {}, O::Fault, "breakpoint", "INT3"},
      {"Icebp", {}, O::Fault, "debug", "ICEBP"},
      {"DivideError", {}, O::Fault, "divide error", "divide error"},
      {"InvalidOpcode", {}, O::Fault, "invalid opcode", "0f 0b"},
      {"Privileged", {}, O::Fault, "general protection", "not modelled (f4"},
      {"NullRead", {}, O::Fault, "page fault", "page fault at 0x0 (read)"},
      {"WildRead", {}, O::Fault, "page fault", "page fault at 0x123456789000 (read)"},
      {"WildJump", {}, O::Fault, "instruction fetch", "execution of 0x123456780000, which is not mapped executable, called from .text+"},
      {"RunawayRecursion", {}, O::Fault, "stack overflow", "the driver stack of"},
      {"SystemCall", {}, O::Fault, "system call", "system call 231"},
      {"HiddenCpuid", {}, O::Fault, "breakpoint", "INT3", 0, "cpuid"},
      {"EndlessLoop", {}, O::TimeLimit, "", ""},
      {"EndlessFirmwareCalls", {}, O::TimeLimit, "", "", 0, "call"},
  };
  for (const FaultCase& c : cases)
    ExpectEnds(c, std::string(SMMRESET_TEST_DRIVERS_DIR) + "/" + c.name + ".efi", nullptr, 0);
  // Without its base relocations the same image still loads (its header
  // allows another base), and its fault says why an address may be wrong.
  std::vector<uint8_t> bytes = imagetest::ReadAll(std::string(SMMRESET_TEST_DRIVERS_DIR) + "/NullRead.efi");
  ASSERT_FALSE(bytes.empty());
  uint32_t pe_offset;
  memcpy(&pe_offset, bytes.data() + 0x3C, 4);
  const size_t size_field = pe_offset + 4 + 20 + 112 + image::PeDirectoryBaseReloc * 8 + 4;
  memset(bytes.data() + size_field, 0, 4);
  ExpectEnds({"NullRead without relocations", {}, O::Fault, "page fault",
              "page fault at 0x0 (read); the image has no base relocations and was loaded at 0x"},
             imagetest::WriteTemp(bytes, "unrelocated"), nullptr, 0);
}

}  // namespace

namespace {

// CPUID while it faults: image code's is answered by the machine wherever it
// lies, host code's runs on the processor. Where CPUID cannot fault, only the
// sites the disassembly found are answered, and a hidden one goes unseen.
// The summary says which way a run went.
TEST(ImageFaults, CpuidIsAnsweredByFaultingOrAtTheDisassembledSites) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::string path = PatchedImage("hidden-cpuid", {0x31, 0xC0, 0xEB, 0x01, 0xB8, 0x0F, 0xA2, 0xCC});
  for (bool faulting : {true, false}) {
    if (faulting && !image::CpuidFaultingWorks()) continue;
    SCOPED_TRACE(faulting ? "CPUID faulting" : "UD2 at the sites");
    image::AllowCpuidFaulting(faulting);
    scenario::RunResult r = RunImage(path, 0);
    {
      // Host code while the copy is loaded.
      uint32_t a = 0, b, c = 0, d;
      __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
      EXPECT_NE(b, 0u) << "the processor's vendor";
    }
    image::AllowCpuidFaulting(true);
    ASSERT_NE(r.platform, nullptr) << r.error;
    const sim::Event* e = LastImageFault(r.platform->trace);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text("exception"), "breakpoint");
    size_t cpuids = 0;
    for (const sim::Event& ev : r.platform->trace.Events()) cpuids += ev.op == "cpuid";
    EXPECT_EQ(cpuids, faulting ? 1u : 0u);
    std::ostringstream summary;
    report::WriteSummary(r, summary);
    EXPECT_NE(summary.str().find(faulting ? "CPUID by the kernel's CPUID faulting" : "CPUID at the disassembled sites"),
              std::string::npos)
        << summary.str();
    EXPECT_NE(summary.str().find("system calls trapped"), std::string::npos) << summary.str();
  }
}

}  // namespace
