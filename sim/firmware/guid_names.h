// One table of GUID names for the firmware's trace and the report.
#pragma once

#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b);
// Registry form: "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case).
std::string GuidRegistryForm(const EFI_GUID& g);
// The table's name, or the registry form when the GUID is not known.
std::string GuidName(const EFI_GUID& g);
// NULL-safe form for decoded arguments: "NULL" for a null pointer.
std::string GuidName(const EFI_GUID* g);
// Looks a name (or a registry form) up; false when unknown.
bool GuidByName(const std::string& name, EFI_GUID* out);
// Every name the table knows, in its order.
std::vector<std::string> GuidNames();

}  // namespace sim
