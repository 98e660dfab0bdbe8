// How the readable trace and the summary write text.
#include "tools/report/report_text.h"

#include "sim/trace/hex.h"

namespace report {

// Turns strings and bytes into the text the trace and the summary print. Quoted and Escaped share
// EscapedBytes and differ only in escaping quotes and backslashes; WordText falls back to Quoted.
// Pad never cuts: text already at the width comes back unchanged.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string CharText(uint32_t v) {
  if (v == '\r') return "CR";
  if (v == '\n') return "LF";
  if (v >= 0x20 && v < 0x7F) return std::string("'") + static_cast<char>(v) + "'";
  return "";
}

namespace {

std::string EscapedBytes(const std::string& text, bool quoted) {
  std::string s;
  for (char c : text) {
    // Other bytes go through unsigned char, so 0xE9 is not sign-extended and comes out as \xE9.
    if (c == '\n') s += "\\n";
    else if (c == '\r') s += "\\r";
    else if (c == '\t') s += "\\t";
    else if (quoted && c == '"') s += "\\\"";
    else if (quoted && c == '\\') s += "\\\\";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      s += "\\x" + sim::HexNumber(static_cast<unsigned char>(c), 2, sim::HexLetters::Upper).substr(2);
    else s += c;
  }
  return s;
}

}  // namespace

std::string Quoted(const std::string& text) { return "\"" + EscapedBytes(text, true) + "\""; }

std::string Escaped(const std::string& text) { return EscapedBytes(text, false); }

std::string WordText(const std::string& text) {
  // Starting false for empty text makes it print as "" instead of vanishing.
  bool plain = !text.empty();
  for (char c : text) plain = plain && c > 0x20 && c < 0x7F && c != '"' && c != '\\';
  return plain ? text : Quoted(text);
}

}  // namespace report
