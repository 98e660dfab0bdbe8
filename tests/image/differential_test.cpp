// Both engines run the same scenarios with the shipped settings and must
// leave the same trace, event for event. Only what differs by nature is
// normalised: each address is replaced by the region it lies in (a driver
// copy, an allocation, the firmware's own memory, the driver stack) and,
// where the layout is the same in both engines, its offset there. Inside a
// driver copy and on the stack the two compilers lay things out differently,
// so those addresses become names numbered by first appearance: the traces
// must still use the same address in the same places.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>


#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "tests/support/source_dir.h"
#include "image_support.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/input_file.h"
#include "tools/platform/paths.h"
#include "tools/platform/platform.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

using sim::EngineKind;
using sim::Event;
using sim::Field;
using sim::FieldKind;

// The simulator's private CPUID leaf: the check sets EAX, EBX and SI but not
// ECX, so ECX holds whatever the caller left there on real hardware.
constexpr uint64_t SimulatorLeaf = 0xBACCD00B;
// Size of the firmware's arena for its own tables, handles and interfaces;
// its first object is the firmware vendor string.
constexpr uint64_t FirmwareOwnArenaSize = 8ull << 20;

const std::set<std::string>& MachineOps() {
  static const std::set<std::string> ops = {"io-read", "io-write", "mmio-read", "mmio-write", "msr-read",
                                            "msr-write", "cr4-read", "cr4-write", "dr-read", "dr-write",
                                            "cpuid", "tsc-read", "pause", "debugger-trap"};
  return ops;
}

struct Region {
  uint64_t start = 0, size = 0;
  std::string name;
  bool keep_offset = true;
};

class Normaliser {
 public:
  explicit Normaliser(const sim::Platform& p) {
    for (size_t i = 0; i < p.Copies().size(); i++) {
      const sim::LoadedCopy& c = p.Copies()[i];
      if (c.copy) {
        Add(reinterpret_cast<uint64_t>(c.copy->ImageBase()), c.copy->ImageSize(),
            "image#" + std::to_string(i), false);
      } else if (c.unloaded) {
        Add(c.unloaded->Base(), c.unloaded->Size(), "image#" + std::to_string(i), false);
      }
    }
    // Other hosted objects (the other SMM module): the same shared object on
    // both engines, so the offset inside it must agree too; where the dynamic
    // loader put it differs from run to run.
    for (const sim::LoadedObject& o : p.LoadedObjects()) {
      if (!o.image && o.name.rfind("copy", 0) != 0) Add(o.base, o.size, o.name, true);
    }
    const std::vector<sim::Allocation>& allocations = p.firmware.Allocations();
    for (size_t i = 0; i < allocations.size(); i++) {
      Add(allocations[i].address, allocations[i].size, "alloc#" + std::to_string(i), true);
    }
    Add(p.firmware.SmramBase(), p.firmware.SmramSize(), "smram", true);
    Add(reinterpret_cast<uint64_t>(const_cast<sim::Firmware&>(p.firmware).SystemTable()->FirmwareVendor),
        FirmwareOwnArenaSize, "firmware", true);
    Add(p.runner.StackLow(), p.runner.StackHigh() - p.runner.StackLow(), "stack", false);
  }

  // DXE code's accesses to SMRAM differ by nature in two ways: on the
  // image engine the copy itself lies in SMRAM, fetched and read through
  // the SMRAM guard, while a hosted copy's code and globals lie in a
  // shared object that is not SMRAM; and which fields of a record the two
  // compilers load, in which order and how often, is their own choice.
  // Writes and the addresses handed to services are compared.
  bool Compared(const Event& e) const {
    if (e.op != "smram-access") return true;
    if (e.Text("kind") == "read") return false;
    const uint64_t address = e.Num("address");
    for (const Region& r : regions_)
      if (address - r.start < r.size) return r.name.rfind("image#", 0) != 0;
    return true;
  }

  std::string Value(uint64_t v) {
    for (const Region& r : regions_) {
      if (v - r.start < r.size) {
        std::ostringstream out;
        if (r.keep_offset) {
          out << r.name << "+0x" << std::hex << (v - r.start);
        } else {
          auto [it, added] = names_.try_emplace(v, names_.size());
          out << r.name << ".a" << it->second;
        }
        return out.str();
      }
    }
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
  }

  // One event as text: op, then key=value in order, then the fault if any.
  // Machine accesses carry register and device values, never memory
  // addresses, except the debugger trap's EAX (where the text lies).
  std::string Line(const Event& e) {
    std::string line = e.op;
    bool simulator_leaf = e.op == "cpuid" && e.Num("leaf") == SimulatorLeaf;
    bool machine = MachineOps().count(e.op) != 0;
    for (const Field& f : e.fields) {
      line += " " + f.key + "=";
      bool address = !machine || (e.op == "debugger-trap" && f.key == "eax");
      if (simulator_leaf && f.key == "ecx-in") {
        line += "(not set)";
      } else if (f.kind == FieldKind::Str) {
        line += "\"" + f.str + "\"";
      } else if (f.kind == FieldKind::Bool) {
        line += f.num ? "true" : "false";
      } else if (address) {
        line += Value(f.num);
      } else {
        line += std::to_string(f.num);
      }
    }
    if (!e.fault.empty()) line += " fault=\"" + e.fault + "\"";
    return line;
  }

 private:
  void Add(uint64_t start, uint64_t size, const std::string& name, bool keep_offset) {
    if (size != 0) regions_.push_back({start, size, name, keep_offset});
  }
  std::vector<Region> regions_;
  std::map<uint64_t, size_t> names_;
};

struct Scenario {
  const char* name;
  std::function<void(sim::Platform&)> before_load;
  std::function<void(sim::Platform&, EngineKind)> after_load;
};

std::vector<std::string> RunOn(EngineKind engine, const Scenario& s, std::string& error) {
  sim::Platform p;
  if (s.before_load) s.before_load(p);
  sim::LoadOptions options;
  options.engine = engine;
  const sim::LoadedCopy& copy = p.Load(options);
  if (!copy.copy && !copy.unloaded) error = copy.error;
  if (s.after_load) s.after_load(p, engine);
  p.Finish();
  Normaliser n(p);
  std::vector<std::string> lines;
  for (const Event& e : p.trace.Events())
    if (n.Compared(e)) lines.push_back(n.Line(e));
  return lines;
}

void SetColdResetIsFullReset(sim::Platform& p, bool full) {
  ASSERT_TRUE(p.firmware.PlatformSetPcdByName("ColdResetIsFullReset", full ? 1 : 0));
}

std::function<void(sim::Platform&, EngineKind)> Reset(uint32_t type) {
  return [type](sim::Platform& p, EngineKind) { p.CallResetSystem(type); };
}

// A second module built from the same driver: its own globals, adopting
// what the first one published.
void LoadAgain(sim::Platform& p, EngineKind engine) {
  sim::LoadOptions options;
  options.engine = engine;
  p.Load(options);
}

void EveryPhase(sim::Platform& p, EngineKind) {
  for (sim::Phase phase : {sim::Phase::EndOfDxe, sim::Phase::DxeSmmReadyToLock, sim::Phase::SmmReadyToLock,
                           sim::Phase::ReadyToBoot, sim::Phase::ExitBootServices, sim::Phase::LegacyBoot,
                           sim::Phase::S3Entry, sim::Phase::EndOfS3Resume}) {
    p.Phase(phase);
  }
}

void ExpectSameLines(const std::vector<std::string>& hosted, const std::vector<std::string>& image) {
  size_t n = std::min(hosted.size(), image.size());
  size_t first = n;
  for (size_t i = 0; i < n; i++) {
    if (hosted[i] != image[i]) {
      first = i;
      break;
    }
  }
  if (first == n && hosted.size() == image.size()) return;
  ADD_FAILURE() << "the traces differ first at event " << first << "\n  hosted: "
                << (first < hosted.size() ? hosted[first] : "(end of trace)") << "\n  image:  "
                << (first < image.size() ? image[first] : "(end of trace)");
}

TEST(EnginesAgree, ShippedScenariosLeaveTheSameTrace) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  ASSERT_TRUE(sim::ImageEngineAvailable()) << "the image engine is missing";
  const Scenario scenarios[] = {
      {"load", nullptr, nullptr},
      {"reset cold (ColdResetIsFullReset FALSE)", [](sim::Platform& p) { SetColdResetIsFullReset(p, false); },
       Reset(0)},
      {"reset cold (ColdResetIsFullReset TRUE)", [](sim::Platform& p) { SetColdResetIsFullReset(p, true); },
       Reset(0)},
      {"reset warm", nullptr, Reset(1)},
      {"reset shutdown", nullptr, Reset(2)},
      {"reset 3", nullptr, Reset(3)},
      {"two copies", nullptr, LoadAgain},
      {"two copies, then reset cold", nullptr,
       [](sim::Platform& p, EngineKind engine) {
         LoadAgain(p, engine);
         p.CallResetSystem(0);
       }},
      {"every phase in boot order", nullptr, EveryPhase},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::string hosted_error, image_error;
    std::vector<std::string> hosted = RunOn(EngineKind::Hosted, s, hosted_error);
    std::vector<std::string> image = RunOn(EngineKind::Image, s, image_error);
    ASSERT_EQ(hosted_error, "");
    ASSERT_EQ(image_error, "");
    ExpectSameLines(hosted, image);
  }
}

}  // namespace

namespace {

TEST(EnginesAgree, TwoImageCopiesLoadAtTheirOwnAddresses) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  sim::Platform p;
  sim::LoadOptions options;
  options.engine = EngineKind::Image;
  const sim::LoadedCopy& first = p.Load(options);
  const sim::LoadedCopy& second = p.Load(options);
  ASSERT_NE(first.copy, nullptr) << first.error;
  ASSERT_NE(second.copy, nullptr) << second.error;
  EXPECT_TRUE(first.returned);
  EXPECT_TRUE(second.returned);
  EXPECT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(second.status, EFI_SUCCESS);
  uint64_t a = reinterpret_cast<uint64_t>(first.copy->ImageBase());
  uint64_t b = reinterpret_cast<uint64_t>(second.copy->ImageBase());
  EXPECT_TRUE(a + first.copy->ImageSize() <= b || b + second.copy->ImageSize() <= a);
  // Each copy installed its own protocol interface, inside its own image.
  std::vector<uint64_t> interfaces;
  for (const sim::Event& e : p.trace.Events()) {
    if (e.op == "call" && e.Text("service") == "SmmInstallProtocolInterface" && e.Text("protocol") == "SmmResetProtocol" &&
        e.Find("interface") != nullptr) {
      interfaces.push_back(e.Num("interface"));
    }
  }
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_LT(interfaces[0] - a, first.copy->ImageSize());
  EXPECT_LT(interfaces[1] - b, second.copy->ImageSize());
}

}  // namespace

namespace {

// A scenario of the simulator command on one engine: its normalised trace,
// and how the run ended (exit status and first failed expectation).
std::vector<std::string> RunScenarioOn(EngineKind engine, const scenario::Script& script, std::string& summary) {
  scenario::RunOptions options;
  options.engine = engine;
  scenario::RunResult result = scenario::Run(script, options);
  summary = "exit " + std::to_string(result.exit_status) + " " + result.error + result.failure;
  std::vector<std::string> lines;
  if (!result.platform) return lines;
  Normaliser n(*result.platform);
  for (const Event& e : result.platform->trace.Events())
    if (n.Compared(e)) lines.push_back(n.Line(e));
  return lines;
}

// The scenario files shipped with the command (each also a test of its own).
std::vector<std::string> ScenarioFiles() {
  return sim::FilesWithExtension(test_support::SourceDir() + "/scenarios", ".scn");
}

TEST(EnginesAgree, BuiltinScenariosAndScenarioFilesLeaveTheSameTrace) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  std::vector<std::vector<std::string>> runs = scenario::BuiltinScenarioExamples();
  for (const std::string& file : ScenarioFiles()) runs.push_back({file});
  size_t compared = 0;
  for (const std::vector<std::string>& words : runs) {
    std::string name;
    for (const std::string& w : words) name += (name.empty() ? "" : " ") + w;
    SCOPED_TRACE(name);
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario(words, &script, &error)) << error;
    // Scenarios that need other build settings (or a hosted-only step) run
    // on the hosted engines alone.
    scenario::RunOptions image_options;
    image_options.engine = EngineKind::Image;
    sim::EngineKind chosen;
    if (!scenario::ChooseEngine(script, image_options, &chosen, &error)) continue;
    std::string hosted_summary, image_summary;
    std::vector<std::string> hosted = RunScenarioOn(EngineKind::Hosted, script, hosted_summary);
    std::vector<std::string> image = RunScenarioOn(EngineKind::Image, script, image_summary);
    EXPECT_EQ(hosted_summary, image_summary);
    ExpectSameLines(hosted, image);
    printf("both engines: %s (%zu events)\n", name.c_str(), hosted.size());
    compared++;
  }
  EXPECT_GT(compared, 0u);
}

}  // namespace

namespace {

// Dispatched from Platform.fv, the driver boots as the load step loads it:
// the same trace, event for event, but for the dispatch events before each
// load, and the same end.
// What a boot leaves behind, with every address the platform chose named
// by what lies there: the outcome, both boot-script records and the script
// table, the S3-save table, each lock box, and the messages sent.
std::vector<std::string> EndState(const scenario::RunResult& r) {
  std::vector<std::string> lines;
  const sim::Platform& p = *r.platform;
  std::map<uint64_t, std::string> named;
  auto name = [&](uint64_t v) {
    auto it = named.find(v);
    if (it != named.end()) return it->second;
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
  };
  auto bytes = [](uint64_t address, uint64_t length) {
    std::ostringstream out;
    const auto* b = reinterpret_cast<const uint8_t*>(address);
    for (uint64_t i = 0; address && i < length; i++) out << std::hex << int(b[i]) << ' ';
    return out.str();
  };
  lines.push_back("outcome " + std::string(sim::OutcomeName(p.Result())) + " exit " + std::to_string(r.exit_status));
  for (auto [label, record] : {std::pair{"boot-script", sim::PublishedBootScriptRecord(p.firmware)},
                               std::pair{"boot-script-smm", sim::PublishedSmmBootScriptRecord(p.firmware)}}) {
    if (!record) {
      lines.push_back(std::string(label) + " record none");
      continue;
    }
    named[reinterpret_cast<uint64_t>(record)] = std::string(label) + "-record";
    if (record->TableAddress && !named.count(record->TableAddress))
      named[record->TableAddress] = std::string(label) + "-table";
    lines.push_back(std::string(label) + " table " + name(record->TableAddress) + " length " +
                    std::to_string(record->TableLength) + " pages " + std::to_string(record->TablePages) + " smm " +
                    std::to_string(record->InSmm) + " runtime " + std::to_string(record->AtRuntime));
    lines.push_back(std::string(label) + " table bytes " + bytes(record->TableAddress, record->TableLength));
  }
  uint64_t s3_record = p.firmware.GetPcd64(guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken);
  named[s3_record] = "s3-save-record";
  uint64_t s3_table = 0;
  if (s3_record) std::memcpy(&s3_table, reinterpret_cast<const void*>(s3_record + 8), 8);
  named[s3_table] = "s3-save-table";
  lines.push_back("s3-save table " + name(s3_table) + " bytes " + bytes(s3_table, 0x60));
  for (const sim::LockBoxView& b : sim::ReadLockBoxes(p.firmware)) {
    // A box that keeps a record or a table address keeps it as a whole word.
    std::string data;
    for (size_t i = 0; i < b.data.size(); i += 8) {
      uint64_t value = 0;
      size_t n = std::min<size_t>(8, b.data.size() - i);
      std::memcpy(&value, b.data.data() + i, n);
      data += n == 8 && named.count(value) ? named[value] + " " : bytes(reinterpret_cast<uint64_t>(b.data.data() + i), n);
    }
    lines.push_back("lock box " + sim::GuidName(&b.guid) + " buffer " + name(b.buffer) + " length " +
                    std::to_string(b.length) + " attributes " + std::to_string(b.attributes) + " data " + data);
  }
  if (r.s3_save) {
    for (const sim::S3SaveMessage& m : r.s3_save->Received())
      lines.push_back("message command " + std::to_string(m.command) + " record " + name(m.record) + " closing " +
                      std::to_string(m.table_closing));
  }
  return lines;
}

// Platform.fv holds the DXE modules around the driver as real images and
// the driver: dispatched from it, a boot ends as the built-in scenarios do
// with the simulator's models of those modules.
TEST(VolumeBoot, DispatchedFromThePlatformVolumeTheModulesLeaveTheStateTheModelsDo) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  for (std::vector<std::string> words :
       std::vector<std::vector<std::string>>{{"boot"}, {"s3"}, {"reset", "cold"}}) {
    SCOPED_TRACE(words[0]);
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario(words, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = EngineKind::Image;
    scenario::RunResult loaded = scenario::Run(script, options);
    options.volume_path = tools::VolumePath();
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_TRUE(loaded.platform && r.platform) << loaded.error << r.error;
    std::vector<std::string> dispatched;
    for (const Event& e : r.platform->trace.Events())
      if (e.op == "dispatch") dispatched.push_back(e.Text("name"));
    EXPECT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    EXPECT_EQ(dispatched, (std::vector<std::string>{"BootScriptModule", "S3SaveTableModule", "SmmReset"}));
    EXPECT_FALSE(r.boot_script);  // the volume's module publishes the record, not the model
    ExpectSameLines(EndState(loaded), EndState(r));
  }
}

// The two-modules scenario from TwoModules.fv: the second file, around the
// same PE32 section, adopts every shared record as the second loaded copy
// does, event for event.
TEST(VolumeBoot, TheSecondCopysFileAdoptsAsTheSecondLoadedCopyDoes) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  std::string text, error;
  ASSERT_TRUE(scenario::BuiltinScenarioText({"two-modules"}, &text, &error)) << error;
  const std::string load = "load copies 2\n";
  ASSERT_NE(text.find(load), std::string::npos);
  std::string volume_text = text;
  volume_text.replace(volume_text.find(load), load.size(), "volume two-modules\ndispatch\n");
  scenario::Script loaded_script, volume_script;
  ASSERT_TRUE(scenario::Parse(text, "<two-modules>", &loaded_script, &error)) << error;
  ASSERT_TRUE(scenario::Parse(volume_text, "<two-modules>", &volume_script, &error)) << error;
  std::string loaded_summary, volume_summary;
  std::vector<std::string> loaded = RunScenarioOn(EngineKind::Image, loaded_script, loaded_summary);
  std::vector<std::string> dispatched = RunScenarioOn(EngineKind::Image, volume_script, volume_summary);
  EXPECT_EQ(loaded_summary, volume_summary);
  // The second copy is named by its file's user-interface name, where the
  // loaded form is the driver's own.
  std::vector<std::string> without_dispatch;
  for (std::string line : dispatched) {
    for (size_t at; (at = line.find("module=\"SmmResetCopy\"")) != std::string::npos;)
      line.replace(at, std::string("module=\"SmmResetCopy\"").size(), "module=\"SmmReset\"");
    if (line.rfind("dispatch ", 0) != 0) without_dispatch.push_back(line);
  }
  EXPECT_EQ(dispatched.size() - without_dispatch.size(), 2u);
  ExpectSameLines(loaded, without_dispatch);
}

}  // namespace
