// The printf-style formatter. Freestanding: no allocation, no library calls;
// the output is bounded by the caller's buffer and nothing reads past the
// limits it is given.
#include "diagnostics/print_format.h"

namespace {

constexpr const CHAR8 NullString[] = "<null string>";
constexpr const CHAR8 NullGuid[] = "<null guid>";
constexpr const CHAR8 LowerDigits[] = "0123456789abcdef";
constexpr const CHAR8 UpperDigits[] = "0123456789ABCDEF";
constexpr UINT32 PointerDigits = 16;
constexpr UINT32 WidthLimit = 0xFFFFFFFFu;  // widths saturate; the buffer bounds the output

// Where the characters go: stops taking them once the buffer is full.
struct Sink {
  CHAR8* Buffer;
  UINTN Capacity;  // characters, without the terminating zero
  UINTN Length;

  bool Full() const { return Length >= Capacity; }
  void Put(CHAR8 C) {
    if (!Full()) {
      Buffer[Length++] = C;
    }
  }
  void Repeat(CHAR8 C, UINTN Count) {
    for (UINTN Index = 0; Index < Count && !Full(); Index++) {
      Put(C);
    }
  }
};

struct Conversion {
  bool Left = false;
  bool Zero = false;
  bool Plus = false;
  bool Space = false;
  bool Wide = false;       // l or L: 64-bit integer
  UINT32 Width = 0;
  bool HasPrecision = false;
  UINT32 Precision = 0;
};

// Text already in 8-bit form (names, GUIDs, digits of %p when not numeric).
void EmitPadded(Sink& Out, const Conversion& S, const CHAR8* Text, UINTN Length) {
  UINTN Pad = S.Width > Length ? S.Width - Length : 0;
  if (!S.Left) {
    Out.Repeat(' ', Pad);
  }
  for (UINTN Index = 0; Index < Length && !Out.Full(); Index++) {
    Out.Put(Text[Index]);
  }
  if (S.Left) {
    Out.Repeat(' ', Pad);
  }
}

constexpr UINTN NoLimit = ~static_cast<UINTN>(0);

// Characters up to the terminating zero, reading no more than Limit of them.
template <typename Char>
UINTN BoundedLength(const Char* Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// Most characters a string conversion may read: the setting's limit (0 for
// none) and the precision, whichever is smaller.
UINTN StringLimit(const Conversion& S, UINT32 Setting) {
  UINTN Limit = Setting == 0 ? NoLimit : Setting;
  if (S.HasPrecision && S.Precision < Limit) {
    Limit = S.Precision;
  }
  return Limit;
}

void EmitAscii(Sink& Out, const Conversion& S, const CHAR8* Text, UINT32 Setting) {
  if (Text == nullptr) {
    EmitPadded(Out, S, NullString, sizeof(NullString) - 1);
    return;
  }
  EmitPadded(Out, S, Text, BoundedLength(Text, StringLimit(S, Setting)));
}

void EmitUcs2(Sink& Out, const Conversion& S, const CHAR16* Text, UINT32 Setting) {
  if (Text == nullptr) {
    EmitPadded(Out, S, NullString, sizeof(NullString) - 1);
    return;
  }
  UINTN Length = BoundedLength(Text, StringLimit(S, Setting));
  UINTN Pad = S.Width > Length ? S.Width - Length : 0;
  if (!S.Left) {
    Out.Repeat(' ', Pad);
  }
  for (UINTN Index = 0; Index < Length && !Out.Full(); Index++) {
    Out.Put(static_cast<CHAR8>(Text[Index]));  // 8-bit output keeps the low byte
  }
  if (S.Left) {
    Out.Repeat(' ', Pad);
  }
}

// An integer: digits, at least Precision of them, a sign or its stand-in,
// then padding to Width with spaces or (without a precision) zeros.
void EmitNumber(Sink& Out, const Conversion& S, UINT64 Magnitude, bool Negative, bool Signed,
                UINT32 Radix, const CHAR8* Digits) {
  CHAR8 Text[24];  // 20 decimal digits at most
  UINTN Count = 0;
  if (!(S.HasPrecision && S.Precision == 0 && Magnitude == 0)) {
    do {
      Text[Count++] = Digits[Magnitude % Radix];
      Magnitude /= Radix;
    } while (Magnitude != 0);
  }
  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if (Signed && S.Plus) {
    Sign = '+';
  } else if (Signed && S.Space) {
    Sign = ' ';
  }
  UINTN Zeros = S.HasPrecision && S.Precision > Count ? S.Precision - Count : 0;
  UINTN Total = Count + Zeros + (Sign != 0 ? 1 : 0);
  UINTN Pad = S.Width > Total ? S.Width - Total : 0;
  bool ZeroPad = S.Zero && !S.Left && !S.HasPrecision;
  if (ZeroPad) {
    Zeros += Pad;
    Pad = 0;
  }
  if (!S.Left) {
    Out.Repeat(' ', Pad);
  }
  if (Sign != 0) {
    Out.Put(Sign);
  }
  Out.Repeat('0', Zeros);
  while (Count > 0 && !Out.Full()) {
    Out.Put(Text[--Count]);
  }
  if (S.Left) {
    Out.Repeat(' ', Pad);
  }
}

void Hex(CHAR8*& At, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    *At++ = LowerDigits[(Value >> (4 * (Index - 1))) & 0xF];
  }
}

void EmitGuid(Sink& Out, const Conversion& S, const EFI_GUID* Guid) {
  if (Guid == nullptr) {
    EmitPadded(Out, S, NullGuid, sizeof(NullGuid) - 1);
    return;
  }
  CHAR8 Text[36];
  CHAR8* At = Text;
  Hex(At, Guid->Data1, 8);
  *At++ = '-';
  Hex(At, Guid->Data2, 4);
  *At++ = '-';
  Hex(At, Guid->Data3, 4);
  *At++ = '-';
  Hex(At, Guid->Data4[0], 2);
  Hex(At, Guid->Data4[1], 2);
  *At++ = '-';
  for (UINTN Index = 2; Index < 8; Index++) {
    Hex(At, Guid->Data4[Index], 2);
  }
  EmitPadded(Out, S, Text, sizeof(Text));
}

void EmitStatus(Sink& Out, const Conversion& S, EFI_STATUS Status) {
  const CHAR8* Name = StatusName(Status);
  if (Name == nullptr) {
    EmitNumber(Out, S, Status, false, false, 16, UpperDigits);
    return;
  }
  EmitPadded(Out, S, Name, BoundedLength(Name, NoLimit));
}

// Reads a width or precision: digits, or * for an int argument.
const CHAR8* ReadCount(const CHAR8* At, va_list* Args, INT32* Value, bool* Given) {
  if (*At == '*') {
    *Value = va_arg(*Args, int);
    *Given = true;
    return At + 1;
  }
  UINT64 Count = 0;
  bool Any = false;
  while (*At >= '0' && *At <= '9') {
    Count = Count * 10 + static_cast<UINT64>(*At - '0');
    if (Count > WidthLimit) {
      Count = WidthLimit;
    }
    Any = true;
    At++;
  }
  *Given = Any;
  *Value = Count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT32>(Count);
  return At;
}

// One conversion, At just after the %. Returns where the format goes on.
const CHAR8* Convert(Sink& Out, const CHAR8* At, va_list* Args, const PrintLimits& Limits) {
  const CHAR8* Start = At - 1;
  Conversion S;
  for (;; At++) {
    if (*At == '-') {
      S.Left = true;
    } else if (*At == '0') {
      S.Zero = true;
    } else if (*At == '+') {
      S.Plus = true;
    } else if (*At == ' ') {
      S.Space = true;
    } else {
      break;
    }
  }
  INT32 Value = 0;
  bool Given = false;
  At = ReadCount(At, Args, &Value, &Given);
  if (Given) {
    if (Value < 0) {  // a negative * width left-justifies
      S.Left = true;
      Value = Value == INT32_MIN ? INT32_MAX : -Value;
    }
    S.Width = static_cast<UINT32>(Value);
  }
  if (*At == '.') {
    At = ReadCount(At + 1, Args, &Value, &Given);
    if (Value >= 0) {  // a negative * precision counts as none
      S.HasPrecision = true;
      S.Precision = static_cast<UINT32>(Value);
    }
  }
  if (*At == 'l' || *At == 'L') {
    S.Wide = true;
    At++;
  }

  switch (*At) {
    case 'a':
      EmitAscii(Out, S, va_arg(*Args, const CHAR8*), Limits.MaxAsciiLength);
      break;
    case 's':
      EmitUcs2(Out, S, va_arg(*Args, const CHAR16*), Limits.MaxUcs2Length);
      break;
    case 'c': {
      CHAR8 C = static_cast<CHAR8>(va_arg(*Args, int));
      EmitPadded(Out, S, &C, 1);
      break;
    }
    case 'd':
    case 'i': {
      INT64 V = S.Wide ? va_arg(*Args, INT64) : static_cast<INT64>(va_arg(*Args, INT32));
      UINT64 Magnitude = V < 0 ? 0 - static_cast<UINT64>(V) : static_cast<UINT64>(V);
      EmitNumber(Out, S, Magnitude, V < 0, true, 10, LowerDigits);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      UINT64 V = S.Wide ? va_arg(*Args, UINT64) : static_cast<UINT64>(va_arg(*Args, UINT32));
      UINT32 Radix = *At == 'u' ? 10 : 16;
      EmitNumber(Out, S, V, false, false, Radix, *At == 'X' ? UpperDigits : LowerDigits);
      break;
    }
    case 'p': {
      UINT64 V = reinterpret_cast<UINTN>(va_arg(*Args, const VOID*));
      Conversion P = S;
      P.HasPrecision = true;
      P.Precision = PointerDigits;
      EmitNumber(Out, P, V, false, false, 16, UpperDigits);
      break;
    }
    case 'g':
      EmitGuid(Out, S, va_arg(*Args, const EFI_GUID*));
      break;
    case 'r':
      EmitStatus(Out, S, va_arg(*Args, EFI_STATUS));
      break;
    case '%':
      Out.Put('%');
      break;
    case 0:
      // The format ends inside a conversion: copy what there is.
      for (const CHAR8* C = Start; C < At; C++) {
        Out.Put(*C);
      }
      return At;
    default:
      for (const CHAR8* C = Start; C <= At; C++) {
        Out.Put(*C);
      }
      break;
  }
  return At + 1;
}

}  // namespace

UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const PrintLimits& Limits,
                  const CHAR8* Format, va_list Args) {
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  Sink Out = {Buffer, BufferSize - 1, 0};
  va_list Copy;
  va_copy(Copy, Args);
  const CHAR8* At = Format != nullptr ? Format : "";
  while (*At != 0 && !Out.Full()) {
    if (*At == '%') {
      At = Convert(Out, At + 1, &Copy, Limits);
    } else if (*At == '\n') {
      Out.Put('\r');
      Out.Put('\n');
      At++;
    } else {
      Out.Put(*At++);
    }
  }
  va_end(Copy);
  Buffer[Out.Length] = 0;
  return Out.Length;
}
