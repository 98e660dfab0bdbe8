// The driver's own printf-style formatter, 8-bit format to 8-bit output.
//
// Conversions: %a 8-bit string, %s 16-bit (UCS-2) string, %c character,
// %d %i signed decimal, %u unsigned decimal, %x %X hexadecimal (lower, upper
// case), %p pointer (16 upper-case hex digits), %g GUID (registry form,
// lower case), %r EFI_STATUS by name (hex when unnamed), %% a percent sign.
// An l or L before the conversion makes an integer 64 bits wide, otherwise it
// is 32 bits. Flags - (left-justify), 0 (zero-pad), + and space; a width and a
// .precision, each possibly * (an int taken from the arguments). For numbers
// the precision is the least number of digits, for strings the most
// characters. A NULL string prints as "<null string>", a NULL GUID as
// "<null guid>". A line feed in the format comes out as CR LF; line feeds in
// arguments are copied as they are. An unknown conversion is copied as it
// stands.
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

struct PrintLimits {
  UINT32 MaxAsciiLength;  // most characters read from a %a argument; 0: no limit
  UINT32 MaxUcs2Length;   // most characters read from a %s argument; 0: no limit
};

// Formats into Buffer, never more than BufferSize - 1 characters and a
// terminating zero; returns the number of characters written without the
// zero. A BufferSize of 0 writes nothing and returns 0.
UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const PrintLimits& Limits,
                  const CHAR8* Format, va_list Args);

// The name of a status ("Success", "Invalid Parameter", ...), or NULL when
// the status has none.
const CHAR8* StatusName(EFI_STATUS Status);
