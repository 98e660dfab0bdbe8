// The summary after a copy was unloaded: a shared record, the heap registry
// or the lock-box registry left pointing into the copy is named as lying in
// the unloaded copy and never read (its pages fault).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/report/summary.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

TEST(Summary, PointersIntoAnUnloadedCopyAreNamedNotRead) {
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::Parse("fail SmmInstallProtocolInterface on 1\nload\n", "unloaded.scn", &script, &error))
      << error;
  scenario::RunResult r = scenario::Run(script);
  ASSERT_TRUE(r.platform);
  const sim::LoadedCopy& c = r.platform->Copies().at(0);
  ASSERT_TRUE(c.unloaded);
  // What a module might have left behind in the copy, published by hand.
  sim::Firmware& fw = r.platform->firmware;
  const uint64_t inside = c.unloaded->Base() + 0x100;
  ASSERT_TRUE(fw.PlatformSetPcdByName("S3SavePrivateDataAddress", inside));
  fw.PlatformInstallProtocol(guids::HeapRegistryProtocol, reinterpret_cast<void*>(inside + 0x40));
  ASSERT_EQ(fw.Smst()->SmmInstallConfigurationTable(fw.Smst(), &guids::LockBoxRegistry,
                                                    reinterpret_cast<void*>(inside + 0x80), 16),
            EFI_SUCCESS);

  std::ostringstream out;
  report::WriteSummary(r, out);
  const std::string summary = out.str();
  const char* const lines[] = {
      "image status:  EFI_OUT_OF_RESOURCES, unloaded\n",
      "(the registry context lies in unloaded copy 1)\n",
      "  QelS3LibPrivateData: at ",
      "  heap registry: at ",
  };
  for (const char* line : lines) EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  for (const char* record : {"  QelS3LibPrivateData: at ", "  heap registry: at "}) {
    const size_t at = summary.find(record);
    ASSERT_NE(at, std::string::npos) << record;
    const std::string line = summary.substr(at, summary.find('\n', at) - at);
    EXPECT_NE(line.find("(in unloaded copy 1, not read)"), std::string::npos) << line;
  }
}

}  // namespace
