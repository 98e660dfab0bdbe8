// Statuses by their symbols, as the trace's readers name them: the symbols
// of the table the driver's %r reads its texts from.
#include "tools/platform/status_names.h"

#include "sim/trace/hex.h"
#include "uefi/status_names.h"

namespace sim {

std::string StatusName(EFI_STATUS status) {
  for (const EFI_STATUS_NAME& name : EfiStatusNames)
    if (name.Status == status) return name.Symbol;
  return HexNumber(status, 0, HexLetters::Upper);
}

bool FindStatusByName(const std::string& name, EFI_STATUS* status) {
  for (const EFI_STATUS_NAME& entry : EfiStatusNames)
    if (name == entry.Symbol) return *status = entry.Status, true;
  return false;
}

}  // namespace sim
