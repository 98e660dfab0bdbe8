// The words of one scenario line as the step parsers read them: tokens
// (quotes and escapes undone), numbers, GUIDs, byte lists and places, with
// the first error kept for the line's message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace scenario {

// Limits on what a scenario may ask the simulator to allocate or fill.
inline constexpr uint64_t MaxBufferBytes = 1u << 20;
inline constexpr uint64_t MaxCopies = 16;
inline constexpr uint64_t MaxBootScriptPages = 256;
inline constexpr uint64_t MaxErrorStopCycles = 100;
inline constexpr uint64_t MaxHobListBytes = 8u << 20;

struct Token {
  std::string text;
  bool quoted = false;  // the token (or its value after '=') was written in quotes
};

// Splits a line into tokens; '#' outside quotes ends the line. Quotes may
// open inside a token (key="a b"); escapes \n \r \t \" \\ \xHH, and \u00HH
// as the JSON lines write a byte.
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error);

// Reads the tokens of one step; throws nothing, records the first error.
class Words {
 public:
  Words(const std::vector<Token>& tokens, size_t first) : t_(tokens), i_(first) {}

  bool More() const { return i_ < t_.size(); }
  size_t Left() const { return t_.size() - i_; }
  const Token& Peek() const { return t_[i_]; }

  std::string Word(const char* what);
  uint64_t Number(const char* what, uint64_t max = UINT64_MAX);
  // The text of the token before the current one (for messages).
  const std::string& Last() const { return t_[i_ - 1].text; }
  EFI_GUID Guid(const char* what);
  std::vector<uint8_t> Bytes(const char* what, uint64_t max_count);
  void End();
  void Fail(const std::string& m);
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

 private:
  const std::vector<Token>& t_;
  size_t i_;
  bool ok_ = true;
  std::string error_;
};

// Text the user wrote, as a message quotes it: a long one is cut, so a bad
// line of any length gives a message of a few lines.
std::string Shown(const std::string& text, size_t longest = 60);
// A message with every quoted part passed through Shown.
std::string CutQuoted(const std::string& message);

// The name of `names` nearest to a misspelt `name` (a few letters off), or "".
std::string Nearest(const std::string& name, const std::vector<std::string>& names);

// v in the base `written` is in: hex for 0x, else decimal.
std::string InBaseOf(const std::string& written, uint64_t v);

// Lock-box attributes as the summary prints them (RESTORE_IN_PLACE,
// RESTORE_IN_S3_ONLY, none) or as a number.
bool ParseLockBoxAttributes(const std::string& text, uint64_t* value);

// "PLACE", "PLACE+OFFSET" or an address (place empty, *offset the address).
bool ParseWhere(const std::string& s, std::string* place, uint64_t* offset, std::string* error);

}  // namespace scenario
