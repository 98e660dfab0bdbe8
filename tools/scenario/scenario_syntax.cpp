// Tokens, numbers, GUIDs and places of a scenario line.
#include "tools/scenario/scenario_syntax.h"

#include <algorithm>

#include "sim/firmware/guid_names.h"
#include "sim/trace/hex.h"
#include "tools/scenario/scenario.h"

namespace scenario {

namespace {

int HexDigit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

}  // namespace

bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '#') break;
    Token t;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] == '#') break;
      if (line[i] != '"') {
        t.text += line[i++];
        continue;
      }
      t.quoted = true;
      i++;
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q != '\\') {
          t.text += q;
          continue;
        }
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 'r': t.text += '\r'; break;
          case 't': t.text += '\t'; break;
          case '"': t.text += '"'; break;
          case '\\': t.text += '\\'; break;
          case 'x': {
            if (i + 1 >= line.size() || HexDigit(line[i]) < 0 || HexDigit(line[i + 1]) < 0) {
              *error = "malformed escape \\x in a quoted text (two hex digits follow \\x)";
              return false;
            }
            t.text += static_cast<char>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1]));
            i += 2;
            break;
          }
          case 'u': {
            // One byte as the JSON lines write it: \u00HH.
            if (i + 3 >= line.size() || line[i] != '0' || line[i + 1] != '0' || HexDigit(line[i + 2]) < 0 ||
                HexDigit(line[i + 3]) < 0) {
              *error = "malformed escape \\u in a quoted text (\\u00HH, one byte)";
              return false;
            }
            t.text += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
            i += 4;
            break;
          }
          default:
            *error = std::string("unknown escape \\") + e + " in a quoted text";
            return false;
        }
      }
      if (!closed) {
        *error = "a quoted text is not closed";
        return false;
      }
    }
    tokens->push_back(t);
  }
  return true;
}

std::string Words::Word(const char* what) {
  if (!More()) return Fail(std::string("missing ") + what), "";
  return t_[i_++].text;
}

uint64_t Words::Number(const char* what, uint64_t max) {
  if (!More()) return Fail(std::string("missing ") + what), 0;
  uint64_t v = 0;
  std::string error;
  if (!ParseBoundedNumber(t_[i_++].text, max, what, &v, &error)) return Fail(error), 0;
  return v;
}

EFI_GUID Words::Guid(const char* what) {
  EFI_GUID g{};
  if (!More()) return Fail(std::string("missing ") + what), g;
  const std::string& s = t_[i_++].text;
  if (!sim::GuidByName(s, &g))
    Fail("malformed GUID \"" + s + "\" (registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or a known name)");
  return g;
}

std::vector<uint8_t> Words::Bytes(const char* what, uint64_t max_count) {
  std::vector<uint8_t> b;
  while (More() && ok_) {
    b.push_back(static_cast<uint8_t>(Number(what, 0xFF)));
    if (b.size() > max_count) {
      Fail("more bytes than the " + std::to_string(max_count) + " the step allows");
      break;
    }
  }
  return b;
}

void Words::End() {
  if (ok_ && More()) Fail("unexpected \"" + t_[i_].text + "\"");
}

void Words::Fail(const std::string& m) {
  if (ok_) error_ = m;
  ok_ = false;
}

std::string Shown(const std::string& text, size_t longest) {
  if (text.size() <= longest) return text;
  return text.substr(0, longest - 20) + "...(" + std::to_string(text.size()) + " characters)";
}

std::string CutQuoted(const std::string& message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t open = message.find('"', i);
    if (open == std::string::npos) {
      out += message.substr(i);
      break;
    }
    size_t close = message.find('"', open + 1);
    if (close == std::string::npos) {
      out += message.substr(i, open + 1 - i) + Shown(message.substr(open + 1));
      break;
    }
    out += message.substr(i, open + 1 - i) + Shown(message.substr(open + 1, close - open - 1)) + '"';
    i = close + 1;
  }
  return out;
}

std::string Nearest(const std::string& name, const std::vector<std::string>& names) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  std::string best;
  size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const std::string& n : names) {
    // Edit distance, letters compared without case.
    std::vector<size_t> row(n.size() + 1);
    for (size_t j = 0; j <= n.size(); j++) row[j] = j;
    for (size_t i = 1; i <= name.size(); i++) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= n.size(); j++) {
        size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(name[i - 1]) != lower(n[j - 1]))});
        diagonal = up;
      }
    }
    if (row[n.size()] < best_distance) {
      best_distance = row[n.size()];
      best = n;
    }
  }
  return best;
}

std::string InBaseOf(const std::string& written, uint64_t v) {
  const bool hex = written.size() > 1 && written[0] == '0' && (written[1] == 'x' || written[1] == 'X');
  return hex ? sim::HexNumber(v, 0, sim::HexLetters::Upper) : std::to_string(v);
}

bool ParseLockBoxAttributes(const std::string& text, uint64_t* value) {
  if (text == "none") return *value = 0, true;
  if (text == "RESTORE_IN_PLACE") return *value = 1, true;
  if (text == "RESTORE_IN_S3_ONLY") return *value = 2, true;
  return ParseScenarioNumber(text, value);
}

namespace {

bool IsPlace(const std::string& name) {
  if (IsLoadedObjectName(name)) return true;
  for (const std::string& p : PlaceNames())
    if (p == name) return true;
  return false;
}

}  // namespace

bool ParseWhere(const std::string& s, std::string* place, uint64_t* offset, std::string* error) {
  size_t plus = s.find('+');
  std::string name = s.substr(0, plus);
  *offset = 0;
  if (plus != std::string::npos && !ParseScenarioNumber(s.substr(plus + 1), offset)) {
    *error = "malformed offset in \"" + s + "\"";
    return false;
  }
  uint64_t address = 0;
  if (plus == std::string::npos && ParseScenarioNumber(s, &address)) {
    place->clear();
    *offset = address;
    return true;
  }
  if (!IsPlace(name)) {
    *error = "unknown place \"" + name + "\" (an address, or one of:";
    for (const std::string& p : PlaceNames()) *error += " " + p;
    *error += ", or a loaded object: copy1, copy2, ..., lock-box-module";
    *error += ")";
    return false;
  }
  *place = name;
  return true;
}

}  // namespace scenario
