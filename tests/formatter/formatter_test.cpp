// The driver's formatter, as a table of formats and the text they give.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "diagnostics/print_format.h"

namespace {

// Runs FormatAscii over small formats and compares the text with what is expected. Calls pass
// through Format, which also checks that the bytes past the buffer are untouched and that the
// returned length matches the terminating zero; CheckRows then compares the texts row by row. F is
// the short form for a 512-byte buffer with the large Shipped limits, while tests of small buffers
// or string limits call Format directly.
constexpr PrintLimits Shipped = {1000000, 1000000};

// Uses EXPECT because a gtest ASSERT may only stand in a function returning void, so a failed
// check does not stop the call. The fill byte is non-zero, which lets a missing terminator show up
// as well as an overrun: for size 2 the string holds 10 bytes, and bytes 2 to 9 must keep 0x7F.
std::string Format(UINTN BufferSize, const PrintLimits& Limits, const char* Fmt, ...) {
  std::string Buffer(BufferSize + 8, '\x7F');  // guard bytes past the end
  va_list Args;
  va_start(Args, Fmt);
  UINTN Length = FormatAscii(Buffer.data(), BufferSize, Limits, Fmt, Args);
  va_end(Args);
  for (size_t Index = BufferSize; Index < Buffer.size(); Index++) {
    EXPECT_EQ(Buffer[Index], '\x7F') << "written past the buffer at " << Index;
  }
  // With size 0 there is no room even for the terminator: Buffer[0] is already a guard byte, and
  // the check for a zero below would fail.
  if (BufferSize == 0) {
    EXPECT_EQ(Length, 0u);
    return {};
  }
  EXPECT_EQ(Buffer[Length], '\0') << "no terminating zero at the returned length";
  // The scan stops at the first zero, so this also catches a zero written inside the text.
  EXPECT_EQ(Length, std::char_traits<char>::length(Buffer.data()));
  return Buffer.substr(0, Length);
}

std::string F(const char* Fmt, auto... Args) { return Format(512, Shipped, Fmt, Args...); }

const CHAR16 Wide[] = {'W', 'i', 'd', 'e', 0};
// In the printed form the fourth group comes from the first two bytes of the array, 8A 2E, and the
// last group from the other six.
const EFI_GUID SomeGuid = {0xBB74386F, 0xDFFF, 0x4C36, {0x8A, 0x2E, 0xDE, 0x2D, 0x3A, 0x62, 0x2B, 0x85}};

struct Row {
  std::string Got;
  const char* Want;
};

void CheckRows(const std::vector<Row>& Rows) {
  for (size_t Index = 0; Index < Rows.size(); Index++) {
    EXPECT_EQ(Rows[Index].Got, Rows[Index].Want) << "row " << Index;
  }
}

// A precision sets the least number of digits and switches off zero padding, so %08.3d of 5 is
// five spaces and 005; '-' switches it off too. '+' and space do nothing for unsigned values.
// %8.5d of -42 makes -00042, six characters, with two spaces in front. A negative '*' width means
// left-justify, and a negative '*' precision counts as none. An unknown conversion and a lone
// final '%' are copied through.
TEST(Formatter, ConversionsFlagsWidthsAndPrecisions) {
  CheckRows({
      {F("plain"), "plain"},
      {F("%a|%-6a|%6a|%.2a", "abc", "ab", "ab", "abc"), "abc|ab    |    ab|ab"},
      {F("%s/%6s/%-6s/%.3s", Wide, Wide, Wide, Wide), "Wide/  Wide/Wide  /Wid"},
      {F("%a %s", static_cast<const char*>(nullptr), static_cast<const CHAR16*>(nullptr)),
       "<null string> <null string>"},
      {F("%c%c%3c%-3c|", 'x', 'y', 'z', 'w'), "xy  zw  |"},
      {F("%d %i %d %u", 42, -42, INT32_MIN, 4294967295u), "42 -42 -2147483648 4294967295"},
      {F("%ld %lu %Ld", INT64_MIN, UINT64_MAX, static_cast<INT64>(-1)),
       "-9223372036854775808 18446744073709551615 -1"},
      {F("%x %X %lx %LX", 0xABCDu, 0xABCDu, 0x1234ABCD5678EF00ull, 0xFFFFFFFFFFFFFFFFull),
       "abcd ABCD 1234abcd5678ef00 FFFFFFFFFFFFFFFF"},
      {F("%x", 0xFFFFFFFFu), "ffffffff"},
      {F("%5d|%-5d|%05d|%-05d|%+d|% d|%+d|% d", 42, 42, 42, 42, 42, 42, -42, -42),
       "   42|42   |00042|42   |+42| 42|-42|-42"},
      {F("%08X|%-8x|%08d|%+06d", 0xBEEFu, 0xBEEFu, -123, 7), "0000BEEF|beef    |-0000123|+00007"},
      {F("%.5d|%8.5d|%-8.3x|%08.3d|%.0d|", 42, -42, 0xAu, 5, 0), "00042|  -00042|00a     |     005||"},
      {F("%+u %+x % u", 5u, 5u, 5u), "5 5 5"},
      {F("%*d|%-*d|%.*d|%*.*x", 5, 1, 4, 2, 3, 3, 6, 4, 0xABu), "    1|2   |003|  00ab"},
      {F("%*d|%.*d", -4, 7, -1, 8), "7   |8"},
      {F("%p", reinterpret_cast<void*>(0x12345678ABull)), "00000012345678AB"},
      {F("%p", static_cast<void*>(nullptr)), "0000000000000000"},
      {F("%g", &SomeGuid), "bb74386f-dfff-4c36-8a2e-de2d3a622b85"},
      {F("%g", static_cast<const EFI_GUID*>(nullptr)), "<null guid>"},
      {F("100%% %%d"), "100% %d"},
      {F("%q%"), "%q%"},
      {F("%ld", 5ll), "5"},
  });
}

TEST(Formatter, LineFeedsOfTheFormatBecomeCrLf) {
  CheckRows({
      {F("QelS3SaveCloseTableCallBack\n"), "QelS3SaveCloseTableCallBack\r\n"},
      {F("\n\na\n"), "\r\n\r\na\r\n"},
      {F("%a", "in\nargument"), "in\nargument"},  // only the format's own line feeds
  });
  // The name has 27 characters; the returned length counts both the CR and the LF.
  EXPECT_EQ(F("QelS3SaveCloseTableCallBack\n").size(), 29u);
}

// A width pads a status name like a string: Not Found has 9 characters and gets three spaces to
// fill 12.
TEST(Formatter, StatusNames) {
  struct {
    EFI_STATUS Status;
    const char* Name;
  } const Names[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
      {EFI_HTTP_ERROR, "HTTP Error"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "Warning File System"},
      {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
  };
  for (const auto& N : Names) {
    EXPECT_EQ(F("%r", N.Status), N.Name) << std::hex << N.Status;
  }
  // Unnamed statuses, including the unassigned error codes 29 and 30 and
  // the first codes past the last defined ones, print in hex.
  CheckRows({
      {F("%r", EfiErrorCode(29)), "800000000000001D"},
      {F("%r", EfiErrorCode(30)), "800000000000001E"},
      {F("%r", EfiErrorCode(36)), "8000000000000024"},
      {F("%r", static_cast<EFI_STATUS>(8)), "8"},
      {F("[%-12r][%12r]", EFI_NOT_FOUND, EFI_SUCCESS), "[Not Found   ][     Success]"},
  });
}

TEST(Formatter, OutputStopsAt511CharactersAndAZero) {
  std::string Long(600, 'x');
  std::string Got = F("%a", Long.c_str());
  EXPECT_EQ(Got, std::string(511, 'x'));
  EXPECT_EQ(F(Long.c_str()), std::string(511, 'x'));
  // Padding, digits and the CR LF pair all stop at the bound.
  EXPECT_EQ(F("%*d", 100000, 1), std::string(511, ' '));
  EXPECT_EQ(F("%0*d", 2000000000, 1).size(), 511u);
  // 510 characters leave room for one more before the zero, so the CR is kept and the LF is
  // dropped.
  std::string Lf(510, 'y');
  Lf += "\n";
  EXPECT_EQ(F(Lf.c_str()), std::string(510, 'y') + "\r");
  // Smaller buffers: one character and a zero, or only the zero.
  CheckRows({
      {Format(2, Shipped, "%d", 12345), "1"},
      {Format(1, Shipped, "abc"), ""},
      {Format(0, Shipped, "abc"), ""},
      {Format(6, Shipped, "%a%d", "abc", 12345), "abc12"},
  });
}

TEST(Formatter, StringArgumentsAreReadOnlyUpToTheirLimits) {
  // The arguments have no terminating zero within the limit: nothing beyond it is read.
  const char Ascii[4] = {'a', 'b', 'c', 'd'};
  // The second limit counts characters, not bytes: 2 lets u and v through, which is four bytes. A
  // smaller precision wins over the limit, a limit of 0 means no bound, and a zero inside the
  // limit ends the string sooner.
  const CHAR16 Ucs2[3] = {'u', 'v', 'w'};
  CheckRows({
      {Format(512, {3, 2}, "%a|%s", Ascii, Ucs2), "abc|uv"},
      {Format(512, {3, 2}, "%.1a|%.1s", Ascii, Ucs2), "a|u"},
      {Format(512, {0, 0}, "%a|%s", "unlimited", Wide), "unlimited|Wide"},
      {Format(512, {3, 3}, "%a", "ab"), "ab"},
  });
}

}  // namespace
