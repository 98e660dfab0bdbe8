// Statuses by their symbols ("EFI_NOT_FOUND"), as the trace's readers name
// them.
#pragma once

#include <string>

#include "uefi/base.h"

namespace sim {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... (uefi/status_names.h); a status
// without a name in hex.
std::string StatusName(EFI_STATUS status);
// The status a symbol names (as StatusName writes it); false for any other
// text.
bool FindStatusByName(const std::string& name, EFI_STATUS* status);

}  // namespace sim
