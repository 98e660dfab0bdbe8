// Lines kept to a terminal's width, colour for a terminal only.
#include "tools/report/report_style.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace report {
namespace {

// A tone mark: kBegin and the tone's letter open it, kEnd closes it. Neither
// byte ever reaches the text from input: names and strings are written with
// control characters escaped.
constexpr char kBegin = '\x01';
constexpr char kEnd = '\x02';

const char* Ansi(char tone) {
  switch (tone) {
    case 'g': return "\x1b[32m";
    case 'r': return "\x1b[1;31m";
    case 'y': return "\x1b[33m";
    case 'd': return "\x1b[2m";
    case 'b': return "\x1b[1m";
  }
  return "";
}

// The column a summary line's continuation starts at: under the value of
// "name:   value", else four columns past its own indentation.
size_t ContinuationIndent(const std::string& line) {
  const size_t lead = line.find_first_not_of(' ');
  if (lead == std::string::npos) return 0;
  const size_t colon = line.find(": ", lead);
  if (colon != std::string::npos && line.find(' ', lead) > colon) {
    const size_t value = line.find_first_not_of(' ', colon + 1);
    if (value != std::string::npos && value > colon + 2 && value <= 24) return value;
  }
  return lead + 4;
}

}  // namespace

bool ColourWanted(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour && *no_colour) return false;
  return isatty(fd) == 1;
}

std::string Toned(Tone tone, const std::string& text) {
  return std::string(1, kBegin) + static_cast<char>(tone) + text + kEnd;
}

size_t Columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == kBegin) i++;
    else if (line[i] != kEnd) n++;
  }
  return n;
}

std::string Wrapped(const std::string& line, size_t indent, const Style& style) {
  const size_t width = style.width > indent + 20 ? style.width : indent + 20;
  std::string out;
  std::string rest = line;
  bool first = true;
  while (true) {
    const std::string lead = first ? "" : std::string(indent, ' ');
    if (Columns(lead + rest) <= width) return out + lead + rest + '\n';
    // Walk to the width, noting the last space outside quotes.
    size_t col = lead.size(), cut = std::string::npos, hard = rest.size();
    bool quoted = false;
    for (size_t i = 0; i < rest.size(); i++) {
      const char c = rest[i];
      if (c == kBegin) {
        i++;
        continue;
      }
      if (c == kEnd) continue;
      if (col == width) {
        hard = i;
        break;
      }
      if (c == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
      // Not between an address and its symbol, nor between "->" and the status.
      const bool keeps_together = (i + 1 < rest.size() && rest[i + 1] == '(') || (i >= 2 && rest.compare(i - 2, 2, "->") == 0);
      if (c == ' ' && !quoted && !keeps_together && col > indent + 8) cut = i;
      col++;
    }
    size_t next;
    if (cut != std::string::npos) {
      next = rest.find_first_not_of(' ', cut);
    } else {
      cut = hard;
      next = hard;
    }
    std::string piece = rest.substr(0, cut);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    out += lead + piece + '\n';
    if (next == std::string::npos) return out;
    rest = rest.substr(next);
    first = false;
  }
}

std::string Painted(const std::string& text, const Style& style) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == kBegin && i + 1 < text.size()) {
      if (style.colour) out += Ansi(text[i + 1]);
      i++;
    } else if (text[i] == kEnd) {
      if (style.colour) out += "\x1b[0m";
    } else {
      out += text[i];
    }
  }
  return out;
}

void WriteLines(const std::string& text, const Style& style, std::ostream& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out << Painted(Wrapped(line, ContinuationIndent(line), style), style);
}

}  // namespace report
