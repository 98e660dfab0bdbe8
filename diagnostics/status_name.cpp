// Names of the statuses, as %r prints them: the texts of the shared status
// table, gathered at compile time into one array of errors and one of
// warnings by code, so a lookup is an index.
#include "diagnostics/print_format.h"
#include "uefi/status_names.h"

namespace {

template <bool Error>
constexpr UINTN CodeCount() {
  UINTN Count = 0;
  for (const EFI_STATUS_NAME& Name : EfiStatusNames) {
    const UINTN Code = Name.Status & ~EfiErrorBit;
    if (EfiError(Name.Status) == Error && Code >= Count) {
      Count = Code + 1;
    }
  }
  return Count;
}

template <bool Error>
struct NamesByCode {
  const CHAR8* Texts[CodeCount<Error>()];
  constexpr NamesByCode() : Texts{} {
    for (const EFI_STATUS_NAME& Name : EfiStatusNames) {
      if (EfiError(Name.Status) == Error) {
        Texts[Name.Status & ~EfiErrorBit] = Name.Text;
      }
    }
  }
};

constexpr NamesByCode<true> ErrorNames;
constexpr NamesByCode<false> SuccessNames;

// N is deduced from the array, so the bound follows the table when names are appended. Gaps in a
// table and codes past its end both give NULL, which EmitStatus turns into hexadecimal digits.
template <UINTN N>
const CHAR8* Lookup(const CHAR8* const (&Names)[N], UINT64 Code) {
  return Code < N ? Names[Code] : nullptr;
}

}  // namespace

const CHAR8* StatusName(EFI_STATUS Status) {
  if (EfiError(Status)) {
    return Lookup(ErrorNames.Texts, Status & ~EfiErrorBit);
  }
  return Lookup(SuccessNames.Texts, Status);
}
