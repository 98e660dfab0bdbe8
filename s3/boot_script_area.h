// Checks on the boot-script record and table that other modules publish
// outside SMM, made before SMM code writes into them or saves them.
#pragma once

#include "s3/boot_script_layout.h"

// TRUE when some byte of [Address, Address + Length) lies in SMRAM, or the
// area wraps past the top of memory. Length 0 is an empty area.
BOOLEAN BootScriptAreaTouchesSmram(UINT64 Address, UINT64 Length);

// TRUE when Record describes a table that may be terminated and saved: a
// table address, at least one page, room for the terminate entry after the
// table length within those pages, an area that does not wrap and, when
// CheckSmram is set (code running in SMM), an area wholly outside SMRAM.
BOOLEAN BootScriptTableIsSound(const BOOT_SCRIPT_PRIVATE_DATA* Record, BOOLEAN CheckSmram);

// TRUE when the 24-byte record at Address lies wholly in one SMRAM range:
// SMM keeps its after-lock bookkeeping there and writes into it.
BOOLEAN BootScriptRecordInSmram(UINT64 Address);
