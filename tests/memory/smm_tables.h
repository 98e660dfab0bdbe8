// A simulated firmware in SMM whose tables the driver's module globals point
// at, for the unit tests that call driver code directly. The globals are
// cleared again when it goes, however the test ends.
#pragma once

#include "framework/services.h"
#include "sim/firmware/firmware.h"

namespace memory_test {

class SmmTables {
 public:
  explicit SmmTables(const sim::FirmwareOptions& options) : firmware(trace, options) {
    firmware.SetInSmm(true);
    mSystemTable = firmware.SystemTable();
    mBootServices = firmware.BootServices();
    mSmst = firmware.Smst();
  }
  ~SmmTables() {
    mSmst = nullptr;
    mBootServices = nullptr;
    mSystemTable = nullptr;
  }
  SmmTables(const SmmTables&) = delete;
  SmmTables& operator=(const SmmTables&) = delete;

  sim::Trace trace;
  sim::Firmware firmware;
};

}  // namespace memory_test
