// Runs the module entry behind a saved-context return: ExitDriver comes back
// here from any depth with the status the image returns.
#include "framework/driver_entry.h"
#include "framework/jump.h"

static EFI_STATUS mEntryStatus = EFI_LOAD_ERROR;
static JumpBuffer mJumpBuffer = {};

// Value LongJump hands to SetJump when ExitDriver resumes the list.
constexpr UINTN ExitDriverResume = static_cast<UINTN>(-1);

EFI_STATUS ModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mEntryStatus = EFI_LOAD_ERROR;
  if (SetJump(&mJumpBuffer) == 0) {
    ExitDriver(SmmResetModuleEntry(ImageHandle, SystemTable));
  }
  return mEntryStatus;
}

void ExitDriver(EFI_STATUS Status) {
  if (!EfiError(Status) || EfiError(mEntryStatus)) {
    mEntryStatus = Status;
  }
  LongJump(&mJumpBuffer, ExitDriverResume);
}
