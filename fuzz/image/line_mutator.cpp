// Every mutation keeps the input a list of lines; which lines parse is the
// decoder's business (input_script.h).
#include "fuzz/image/line_mutator.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/firmware/fault_plan.h"
#include "sim/firmware/firmware.h"
#include "tools/scenario/scenario_steps.h"

namespace fuzz_image {
namespace {

using Rng = std::minstd_rand;

// EFI_WARN_UNKNOWN_GLYPH is a warning, not an error: the decoder keeps a fail step that carries it
// only for a service in sweep::WarningServices.
const char* const kStatuses[] = {"EFI_OUT_OF_RESOURCES", "EFI_NOT_FOUND", "EFI_INVALID_PARAMETER",
                                 "EFI_BUFFER_TOO_SMALL", "EFI_ACCESS_DENIED", "EFI_UNSUPPORTED",
                                 "EFI_WARN_UNKNOWN_GLYPH", "EFI_DEVICE_ERROR"};
// Another module's own boxes (the decoder keeps it off the driver's boot-script boxes).
const char* const kBoxes[] = {"11111111-2222-3333-4444-555555555555", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
                              "01234567-89AB-CDEF-0123-456789ABCDEF"};
const char* const kMsrs[] = {"0xC0010058", "0xC0010063", "0xC0010064", "0xC0010015", "0x10"};
// Several entries come as neighbours (23, 24, 25 and 39, 40, 41), so a comparison is tried below,
// at and above its limit.
const uint64_t kNumbers[] = {0,          1,          2,          3,          4,          7,          8,
                             15,         16,         17,         23,         24,         25,         39,
                             40,         41,         0x7F,       0x80,       0xFF,       0x100,      0xFFF,
                             0x1000,     0x1001,     0xFFFF,     0x10000,    0xFFFFFFFF, 0x20000000, 0x20001000,
                             0x3FFFFFFF, 0x40000000, 0x40000560, 0x40FFFFFF, 0x50000000, 0x50005000, 0xC0,
                             0xC1,       0xC2,       0xB2,       0xCF9,      0xA014};

// N is deduced from the table, so entries can be added without touching a count; the overload for
// vectors divides by the size and so needs a non-empty list.
template <size_t N>
const char* Pick(Rng& rng, const char* const (&table)[N]) {
  return table[rng() % N];
}
const std::string& Pick(Rng& rng, const std::vector<std::string>& names) { return names[rng() % names.size()]; }

// The + 1 makes VirtualAddressChange itself reachable; a phase numbered after it would never be
// picked.
const char* AnyPhase(Rng& rng) {
  return sim::PhaseName(static_cast<sim::Phase>(rng() % (static_cast<unsigned>(sim::Phase::VirtualAddressChange) + 1)));
}

std::string Number(Rng& rng) {
  char text[32];
  // Three draws in four take a table entry, the fourth any value from 0 to 0xFF. Both print in hex
  // with a leading 0x, so ChangeNumber finds the result again by its first digit.
  const uint64_t v = rng() % 4 ? kNumbers[rng() % (sizeof kNumbers / sizeof kNumbers[0])] : rng() % 0x100;
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Bytes(Rng& rng, unsigned most) {
  std::string out;
  // Each byte brings its own leading space, so a count of 0 adds nothing and the step stays well
  // formed.
  for (unsigned i = 0, n = rng() % (most + 1); i < n; ++i) out += " " + std::to_string(rng() % 0x100);
  return out;
}

// One step of the platform's inputs, with its arguments picked.
std::string NewStep(Rng& rng) {
  // The draw gives 0 to 16, and 16 has no case of its own: it lands on default. A new case needs a
  // larger modulus or it takes over the load step's draw.
  switch (rng() % 17) {
    case 0: return std::string("phase ") + AnyPhase(rng);
    case 1: return "smi " + Number(rng);
    case 2:
      return "fail " + Pick(rng, sim::InjectableServices()) + (rng() % 2 ? " on " : " from ") +
             std::to_string(1 + rng() % 6) + (rng() % 2 ? std::string(" status ") + Pick(rng, kStatuses) : "");
    case 3: return std::string("lockbox save ") + Pick(rng, kBoxes) + " " + Number(rng) + Bytes(rng, 8);
    // The value 3 sets both attribute bits, a combination the model in lock_box_fuzz.cpp expects
    // to be refused.
    case 4: return std::string("lockbox set-attributes ") + Pick(rng, kBoxes) + " " + std::to_string(rng() % 4);
    case 5: return std::string("lockbox restore ") + Pick(rng, kBoxes) + (rng() % 2 ? " " + Number(rng) : "");
    case 6: {
      const char* types[] = {"cold", "warm", "shutdown", "3"};
      return std::string("reset ") + types[rng() % 4] + (rng() % 3 == 0 ? " via-smi" : "");
    }
    case 7: return std::string("msr ") + Pick(rng, kMsrs) + " " + Number(rng);
    case 8: return "pm " + Number(rng) + " " + Number(rng);
    case 9: return "pm1-control " + Number(rng);
    case 10: return "protocol absent " + Pick(rng, scenario::PlatformProtocolNames());
    case 11: return "boot-script-record " + Number(rng) + " " + std::to_string(rng() % 4);
    case 12: return "hob heap " + Number(rng) + " " + Number(rng) + " " + std::to_string(rng() % 16) + " " +
                    std::to_string(rng() % 2) + Bytes(rng, 8);
    case 13: return "smram " + Number(rng) + " " + Number(rng) + " " + Number(rng);
    case 14: return std::string("pcd ColdResetIsFullReset ") + (rng() % 2 ? "1" : "0");
    case 15: {
      const unsigned offsets[] = {0, 1, 2, 8, 0x10, 0x18, 0x20, 0x28, 0x2C, 0x30};
      // The byte added after Bytes guarantees that a write has data, 1 to 9 bytes in all. On
      // s3-save-table the decoder drops whatever touches 0x20 to 0x2F: from offset 0x18, 8 bytes
      // end at 0x20 and stay, 9 end at 0x21 and go.
      return std::string("write ") + (rng() % 2 ? "comm-buffer" : "s3-save-table") + "+" +
             std::to_string(offsets[rng() % 10]) + Bytes(rng, 8) + " " + std::to_string(rng() % 0x100);
    }
    default: return rng() % 2 ? "load" : "load copies 2";
  }
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else lines.back() += static_cast<char>(data[i]);
  }
  // A final newline leaves an empty last entry, removed here: "a\n" is one line and an empty input
  // is none. Empty lines in the middle are kept.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// Sets one number of the line (a word that starts with a digit) to a value that matters.
void ChangeNumber(std::string& line, Rng& rng) {
  // Start and length of each candidate word. In "write comm-buffer+8 0x10" only 0x10 qualifies,
  // since the offset belongs to a word that starts with a letter.
  std::vector<std::pair<size_t, size_t>> numbers;
  for (size_t i = 0; i < line.size();) {
    const size_t start = line.find_first_not_of(' ', i);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (std::isdigit(static_cast<unsigned char>(line[start]))) numbers.emplace_back(start, end - start);
    i = end;
  }
  if (numbers.empty()) return;
  const auto [at, length] = numbers[rng() % numbers.size()];
  line.replace(at, length, Number(rng));
}

// libFuzzer's byte mutations on one line only; a new line it makes becomes a space.
void MutateBytes(std::string& line, Rng& rng, ByteMutator bytes) {
  std::vector<uint8_t> buffer(line.begin(), line.end());
  // The mutator gets 32 bytes of room to grow, but is told the line's real length so that it does
  // not take the zero padding for input.
  buffer.resize(line.size() + 32);
  const size_t n = bytes(buffer.data(), line.size(), buffer.size());
  line.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
  for (char& c : line)
    if (c == '\n') c = ' ';
  (void)rng;
}

}  // namespace

// Splits the input, applies one mutation picked by the seed, and joins the lines again. The text
// is built apart from data, so nothing is overwritten while still being read.
size_t MutateLines(uint8_t* data, size_t size, size_t max_size, unsigned seed, ByteMutator bytes) {
  Rng rng(seed);
  std::vector<std::string> lines = Lines(data, size);
  const size_t pick = lines.empty() ? 0 : rng() % lines.size();
  // With no lines only an insertion is possible, and it also avoids a modulo by zero. Otherwise a
  // number change has two chances in eight and each other mutation one.
  switch (lines.empty() ? 3 : rng() % 8) {
    case 0: ChangeNumber(lines[pick], rng); break;
    case 1: ChangeNumber(lines[pick], rng); break;
    case 2: lines.erase(lines.begin() + static_cast<long>(pick)); break;
    case 3: lines.insert(lines.begin() + static_cast<long>(lines.empty() ? 0 : rng() % (lines.size() + 1)), NewStep(rng)); break;
    // The modulus is size + 1, so the copy may also go after the last line.
    case 4: lines.insert(lines.begin() + static_cast<long>(rng() % (lines.size() + 1)), lines[pick]); break;
    case 5: std::swap(lines[pick], lines[rng() % lines.size()]); break;
    case 6: MutateBytes(lines[pick], rng, bytes); break;
    // The whole input goes to the mutator in place, newlines included, so lines may split or
    // merge; the result is already in data and skips the join below.
    default: return bytes(data, size, max_size);
  }
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  // Joining ends every line with a newline, so the text can outgrow the limit even without an
  // insertion. The cut may fall inside the last line, which the decoder then judges like any
  // other.
  if (text.size() > max_size) text.resize(max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

}  // namespace fuzz_image
