// The names of the dynamic configuration values the firmware knows: what
// --set, the trace and the report call each token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

// A dynamic configuration value by name.
struct PcdName {
  const char* name;        // "ColdResetIsFullReset"
  const EFI_GUID* space;
  const char* space_name;  // "SouthBridgeTokenSpace"
  uint64_t token;
  bool boolean;
};
const PcdName* FindPcdByName(const std::string& name);
const PcdName* FindPcdByKey(const EFI_GUID& space, uint64_t token);
const std::vector<PcdName>& PcdNames();

}  // namespace sim
