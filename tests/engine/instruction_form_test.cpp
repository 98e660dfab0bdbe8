// The instruction reader the SMRAM guard runs single instructions out of
// line with, against the disassembler: every instruction of the shipped
// image and of the hosted driver has the length, the RIP-relative operand
// and the control transfer the listing shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/engine/instruction_form.h"

namespace {

struct Listed {
  std::vector<uint8_t> bytes;
  std::string text;
};

// "  1a6b: 48 83 ec 28   subq $0x28, %rsp" lines of the disassembly.
std::vector<Listed> Disassemble(const std::string& file) {
  std::vector<Listed> out;
  FILE* pipe = popen((std::string(SMMRESET_TEST_OBJDUMP) + " -d " + file + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    const size_t colon = s.find(':');
    const size_t tab = s.find('\t', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || tab == std::string::npos || s.find_first_not_of(" 0123456789abcdef") != colon)
      continue;
    Listed l;
    std::istringstream hex(s.substr(colon + 1, tab - colon - 1));
    std::string byte;
    while (hex >> byte) l.bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    l.text = s.substr(tab + 1);
    if (l.bytes.empty() || l.text.rfind("<unknown>", 0) == 0) continue;  // data amid the code
    // A prefix the listing shows on a line of its own belongs to the next one.
    const std::string last = out.empty() ? "" : out.back().text.substr(0, out.back().text.find_first_of(" \t\n"));
    if (last == "lock" || last == "rep" || last == "repne" || last == "data16" || last == "addr32") {
      l.bytes.insert(l.bytes.begin(), out.back().bytes[0]);
      out.back() = l;
      continue;
    }
    out.push_back(l);
  }
  pclose(pipe);
  return out;
}

bool Transfers(const std::string& text) {
  const std::string m = text.substr(0, text.find_first_of(" \t\n"));
  return m[0] == 'j' || m.rfind("call", 0) == 0 || m.rfind("ret", 0) == 0 || m.rfind("loop", 0) == 0 ||
         m == "int3" || m == "int" || m == "syscall" || m == "ud2" || m.rfind("lret", 0) == 0 || m.rfind("iret", 0) == 0;
}

void CheckEvery(const std::string& file, bool every_known) {
  const std::vector<Listed> listed = Disassemble(file);
  ASSERT_GT(listed.size(), 100u) << "no listing of " << file;
  size_t unknown = 0;
  for (const Listed& l : listed) {
    std::vector<uint8_t> code = l.bytes;
    code.resize(code.size() + 15, 0x90);  // what follows never changes the length
    sim::InstructionForm f;
    if (!sim::ReadInstructionForm(code.data(), code.size(), f)) {
      unknown++;
      EXPECT_FALSE(every_known) << "not read: " << l.text;
      continue;
    }
    ASSERT_EQ(f.length, l.bytes.size()) << l.text;
    EXPECT_EQ(f.rip_relative, l.text.find("(%rip)") != std::string::npos) << l.text;
    if (l.text.rfind("nop", 0) != 0) {
      EXPECT_EQ(f.transfers_control, Transfers(l.text)) << l.text;
    }
  }
  EXPECT_LT(unknown * 100, listed.size()) << unknown << " of " << listed.size() << " not read in " << file;
}

TEST(InstructionForm, ReadsEveryInstructionOfTheShippedImage) {
  if (!std::ifstream(SMMRESET_TEST_IMAGE)) GTEST_SKIP() << "no image in this build";
  CheckEvery(SMMRESET_TEST_IMAGE, true);
}

TEST(InstructionForm, AgreesWithTheListingOfTheHostedDriver) { CheckEvery(SMMRESET_TEST_HOSTED, false); }

}  // namespace
