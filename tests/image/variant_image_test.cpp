// Image variants (SMMRESET_IMAGE_VARIANTS): each builds, loads and boots on
// the image engine, and its settings show in what it does. The default
// build makes "debug", the debug text on the serial port: that image writes
// it where the shipped one, built from the same sources, writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_support.h"
#include "tools/platform/debug_text.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

struct Variant {
  std::string name, settings, path;
};

std::vector<Variant> BuiltVariants() {
  std::vector<Variant> out;
  std::ifstream in(SMMRESET_IMAGE_VARIANT_LIST);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Variant v;
    if (std::getline(fields, v.name, '\t') && std::getline(fields, v.settings, '\t') && std::getline(fields, v.path))
      out.push_back(v);
  }
  return out;
}

scenario::RunResult Boot(const std::string& image) {
  scenario::Script script;
  std::string error;
  EXPECT_TRUE(scenario::LoadScenario({"boot"}, &script, &error)) << error;
  scenario::RunOptions options;
  options.engine = sim::EngineKind::Image;
  options.driver_path = image;
  return scenario::Run(script, options);
}

bool Sets(const Variant& v, const std::string& setting) {
  return ("," + v.settings + ",").find("," + setting + "=TRUE,") != std::string::npos ||
         ("," + v.settings + ",").find("," + setting + "=1,") != std::string::npos;
}

TEST(ImageVariants, EachBootsAndItsSettingsShow) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::vector<Variant> variants = BuiltVariants();
  if (variants.empty()) GTEST_SKIP() << "SMMRESET_IMAGE_VARIANTS names no variant";
  std::string shipped_serial;
  {
    scenario::RunResult shipped = Boot(imagetest::ImageFile());
    ASSERT_NE(shipped.platform, nullptr) << shipped.error;
    shipped_serial = sim::DebugText(shipped.platform->machine, "serial");
  }
  EXPECT_EQ(shipped_serial, "") << "the shipped settings switch the debug text off";
  bool checked_debug_text = false;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name + ": " + v.settings);
    const std::vector<uint8_t> bytes = imagetest::ReadAll(v.path);
    ASSERT_FALSE(bytes.empty()) << "no image at " << v.path;
    EXPECT_NE(bytes, imagetest::ReadAll(imagetest::ImageFile())) << "other settings, other bytes";
    scenario::RunResult r = Boot(v.path);
    ASSERT_NE(r.platform, nullptr) << r.error;
    EXPECT_EQ(r.Outcome(), sim::Outcome::Returned) << r.failure;
    EXPECT_EQ(r.exit_status, scenario::ExitCompleted) << r.failure;
    if (Sets(v, "DebugPrintEnable") && Sets(v, "SerialOutputEnable")) {
      // The S3-save hand-off reports its record's allocation and the table's
      // closing at the driver's default level.
      const std::string serial = sim::DebugText(r.platform->machine, "serial");
      EXPECT_NE(serial.find("QelS3SaveCloseTableCallBack"), std::string::npos) << serial;
      checked_debug_text = true;
    }
  }
  if (!checked_debug_text) std::printf("no variant sets DebugPrintEnable and SerialOutputEnable: text not checked\n");
}

}  // namespace
