// Which board the simulated machine answers as, and who answers the
// driver's MSR reads: the settings --board and --msrs (and the scenario
// steps board and msrs) choose.
#pragma once

#include <string>

namespace sim {

// simulated: the machine this project models (the south bridge's PM
// registers, ACPI blocks, the processor's MSRs). q35: QEMU's q35 machine
// where it lacks the driver's devices (q35_board.h): the reference the
// QEMU engine's runs are compared with.
enum class Board { Simulated, Q35 };

// machine: the simulated machine's MSRs answer (the QEMU engine answers the
// driver's RDMSR from it too). q35: as q35's processor under TCG answers,
// 0 for every MSR the driver reads and every write dropped (on the QEMU
// engine: RDMSR is left to QEMU).
enum class MsrAnswers { Machine, Q35 };

bool ParseBoard(const std::string& text, Board* out);
bool ParseMsrAnswers(const std::string& text, MsrAnswers* out);
const char* BoardName(Board b);
const char* MsrAnswersName(MsrAnswers m);

}  // namespace sim
