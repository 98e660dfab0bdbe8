// Dependency expressions: read with the stack depth tracked, so evaluation
// never meets an empty stack.
#include "sim/firmware/depex.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "uefi/firmware_volume.h"

namespace sim {
namespace {

// Turns the bytes of a dependency expression into a list of DepexOp, evaluates that list on a
// stack of booleans, and writes such a list back as bytes. ParseDepex tracks only how deep the
// stack would be; EvaluateDepex then uses back() and pop_back() without a check, so it must be
// given lists that ParseDepex accepted. Ordering and OnRequest look at the first opcode alone,
// which is enough because the parser takes BEFORE, AFTER and SOR at byte 0 only.
constexpr size_t GuidSize = sizeof(EFI_GUID);

bool Fail(std::string& error, const std::string& why, size_t at) {
  error = "dependency expression: " + why + " at byte " + std::to_string(at);
  return false;
}

}  // namespace

bool Depex::Ordering() const {
  return !ops.empty() && (ops[0].opcode == EFI_DEP_BEFORE || ops[0].opcode == EFI_DEP_AFTER);
}

bool Depex::OnRequest() const { return !ops.empty() && ops[0].opcode == EFI_DEP_SOR; }

std::vector<EFI_GUID> Depex::Pushed() const {
  std::vector<EFI_GUID> out;
  std::unordered_set<std::string> seen;  // an expression may push hundreds of thousands
  for (const DepexOp& op : ops) {
    if (op.opcode != EFI_DEP_PUSH) continue;
    // insert().second is true only for GUID bytes not met before: PUSH A, PUSH B, PUSH A gives A,
    // B.
    if (seen.insert(std::string(reinterpret_cast<const char*>(&op.guid), sizeof op.guid)).second) out.push_back(op.guid);
  }
  return out;
}

bool ParseDepex(const uint8_t* data, size_t size, Depex& out, std::string& error) {
  // Cleared first, so no old ops survive; after a failure Out holds the ops read before the bad
  // one.
  out = Depex{};
  size_t depth = 0;
  size_t pos = 0;
  while (pos < size) {
    DepexOp op;
    op.opcode = data[pos];
    const size_t at = pos++;
    switch (op.opcode) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_PUSH:
        // pos is at most size here, so the unsigned subtraction cannot wrap.
        if (size - pos < GuidSize) return Fail(error, "a GUID cut short", at);
        memcpy(&op.guid, data + pos, GuidSize);
        pos += GuidSize;
        if (op.opcode == EFI_DEP_PUSH) {
          depth++;
        } else if (at != 0 || pos >= size || data[pos] != EFI_DEP_END) {
          // The one accepted form is 18 bytes: the opcode at 0, the GUID at 1 to 16, END at 17.
          return Fail(error, "BEFORE or AFTER not alone", at);
        } else {
          depth = 1;  // the ordering stands for the whole expression
        }
        break;
      case EFI_DEP_SOR:
        if (at != 0) return Fail(error, "SOR not first", at);
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        depth++;
        break;
      case EFI_DEP_NOT:
        if (depth < 1) return Fail(error, "NOT without an operand", at);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) return Fail(error, "an operator without two operands", at);
        // Two operands become one result: PUSH, PUSH, AND takes the depth through 1, 2, 1.
        depth--;
        break;
      case EFI_DEP_END:
        // Refuses leftover values and also an expression without any, such as SOR followed
        // directly by END (depth 0).
        if (depth != 1) return Fail(error, "END with " + std::to_string(depth) + " values", at);
        if (pos != size) return Fail(error, "bytes after END", pos);
        out.ops.push_back(op);
        return true;
      default:
        return Fail(error, "unknown opcode " + std::to_string(op.opcode), at);
    }
    out.ops.push_back(op);
  }
  return Fail(error, "no END", size);
}

bool EvaluateDepex(const Depex& e, const std::function<bool(const EFI_GUID&)>& installed) {
  // Must come before the loop: BEFORE and AFTER push nothing, so END would read an empty stack.
  if (e.Ordering()) return false;
  std::vector<bool> stack;
  for (const DepexOp& op : e.ops) {
    switch (op.opcode) {
      case EFI_DEP_PUSH: stack.push_back(installed(op.guid)); break;
      case EFI_DEP_TRUE: stack.push_back(true); break;
      case EFI_DEP_FALSE: stack.push_back(false); break;
      case EFI_DEP_NOT: stack.back() = !stack.back(); break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        bool b = stack.back();
        stack.pop_back();
        stack.back() = op.opcode == EFI_DEP_AND ? (stack.back() && b) : (stack.back() || b);
        break;
      }
      case EFI_DEP_END: return stack.back();
      default: break;  // SOR: the dispatcher's matter
    }
  }
  return false;  // not reached for a parsed expression
}

std::vector<uint8_t> EncodeDepex(const std::vector<DepexOp>& ops) {
  std::vector<uint8_t> out;
  for (const DepexOp& op : ops) {
    out.push_back(op.opcode);
    // The same three opcodes for which ParseDepex reads a GUID; the two lists must agree for the
    // bytes to read back.
    if (op.opcode == EFI_DEP_PUSH || op.opcode == EFI_DEP_BEFORE || op.opcode == EFI_DEP_AFTER) {
      const uint8_t* g = reinterpret_cast<const uint8_t*>(&op.guid);
      out.insert(out.end(), g, g + GuidSize);
    }
  }
  return out;
}

}  // namespace sim
