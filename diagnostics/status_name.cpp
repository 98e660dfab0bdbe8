// Names of the statuses, as %r prints them.
#include "diagnostics/print_format.h"

namespace {

// Errors by their code without the error bit; 29 and 30 are unassigned.
constexpr const CHAR8* ErrorNames[] = {
    nullptr,                 // 0 is success, not an error
    "Load Error",            // 1
    "Invalid Parameter",     // 2
    "Unsupported",           // 3
    "Bad Buffer Size",       // 4
    "Buffer Too Small",      // 5
    "Not Ready",             // 6
    "Device Error",          // 7
    "Write Protected",       // 8
    "Out of Resources",      // 9
    "Volume Corrupt",        // 10
    "Volume Full",           // 11
    "No Media",              // 12
    "Media changed",         // 13
    "Not Found",             // 14
    "Access Denied",         // 15
    "No Response",           // 16
    "No mapping",            // 17
    "Time out",              // 18
    "Not started",           // 19
    "Already started",       // 20
    "Aborted",               // 21
    "ICMP Error",            // 22
    "TFTP Error",            // 23
    "Protocol Error",        // 24
    "Incompatible Version",  // 25
    "Security Violation",    // 26
    "CRC Error",             // 27
    "End of Media",          // 28
    nullptr,                 // 29
    nullptr,                 // 30
    "End of File",           // 31
    "Invalid Language",      // 32
    "Compromised Data",      // 33
    "IP Address Conflict",   // 34
    "HTTP Error",            // 35
};

// Position is the code: a status without the error bit indexes this table directly, so a name
// inserted or removed in the middle would shift every later one.
constexpr const CHAR8* SuccessNames[] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
    "Warning File System",       // 6
    "Warning Reset Required",    // 7
};

// N is deduced from the array, so the bound follows the table when names are appended. Gaps in a
// table and codes past its end both give NULL, which EmitStatus turns into hexadecimal digits.
template <UINTN N>
const CHAR8* Lookup(const CHAR8* const (&Names)[N], UINT64 Code) {
  return Code < N ? Names[Code] : nullptr;
}

}  // namespace

const CHAR8* StatusName(EFI_STATUS Status) {
  if (EfiError(Status)) {
    // The error bit is cleared to get the index: 0x8000000000000002 becomes 2, "Invalid
    // Parameter". The error bit alone becomes 0 and finds the NULL entry, not "Success".
    return Lookup(ErrorNames, Status & ~EfiErrorBit);
  }
  // Status 5 gives "Warning Stale Data"; 8 is past the last name and gives NULL.
  return Lookup(SuccessNames, Status);
}
