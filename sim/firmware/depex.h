// Dependency expressions of firmware files: a postfix program of PUSH GUID,
// AND, OR, NOT, TRUE and FALSE ended by END, or one BEFORE/AFTER GUID, or
// SOR before an expression. The reader accepts only a program that a
// dispatcher can evaluate without a check of its own: every operator finds
// its operands, END leaves exactly one value and is the last byte.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

struct DepexOp {
  uint8_t opcode = 0;  // EFI_DEP_*
  EFI_GUID guid{};     // PUSH, BEFORE, AFTER
};

struct Depex {
  std::vector<DepexOp> ops;  // END included
  // BEFORE or AFTER: the file is ordered against another file, not evaluated.
  bool Ordering() const;
  // SOR: the file waits for a schedule request before its expression counts.
  bool OnRequest() const;
  // Every GUID the expression pushes, in program order, each once.
  std::vector<EFI_GUID> Pushed() const;
};

// Reads the data of a DEPEX section. False and Error for a malformed program.
bool ParseDepex(const uint8_t* Data, size_t Size, Depex& Out, std::string& Error);

// The expression's value with Installed telling whether a protocol is there.
// Ordering expressions are FALSE here: the dispatcher places those files itself.
bool EvaluateDepex(const Depex& Expression, const std::function<bool(const EFI_GUID&)>& Installed);

// The program as bytes (the packer's form; ParseDepex reads it back).
std::vector<uint8_t> EncodeDepex(const std::vector<DepexOp>& Ops);

}  // namespace sim
