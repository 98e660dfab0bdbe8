// The instructions of an image that cannot be made to fault in user mode but
// must be answered by the simulated machine: CPUID (the machine's leaves and
// the simulator's private one) and PAUSE (counted by the machine). They are
// found by disassembling the executable sections, once per image file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"

namespace image {

enum class SiteKind { Cpuid, Pause };

struct TrapSite {
  uint32_t rva = 0;
  SiteKind kind = SiteKind::Cpuid;
};

// The sites of the image at Path (whose contents are Bytes, parsed as Pe).
// The disassembly runs once per distinct file contents in this process; later
// calls return the kept list. False (and Error) when the disassembler cannot
// be run or its listing disagrees with the file. Error never names Path (a
// volume's file is disassembled from a temporary copy): the caller names
// the image as the user knows it.
bool FindTrapSites(const std::string& Path, const std::vector<uint8_t>& Bytes, const PeFile& Pe,
                   std::vector<TrapSite>& Sites, std::string& Error);

// The two bytes that stand in for a site in the mapped copy: HLT, which
// faults as a general-protection exception in user mode (SIGSEGV; SIGILL
// under valgrind), then a NOP to fill the site; the handler answers only at
// the recorded sites. Not UD2: a hypervisor intercepts every invalid-opcode
// exception, which makes each several times dearer.
inline constexpr uint8_t TrapSiteOpcode[2] = {0xF4, 0x90};

}  // namespace image
