// The postfix program is replayed on a stack of phrases, each marked with
// the operator that joins it. An operand is parenthesised when another
// operator joins it, so "a or (b and c)" never leans on a precedence the
// reader must remember; a chain of one operator needs none (both are
// associative).
#include "image/pack/depex_words.h"

#include <vector>

#include "image/pack/module_files.h"
#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"

namespace image {
namespace {

enum Joint { Or, And, Atom };  // "not x" is as tight as a name

struct Phrase {
  std::string text;
  Joint joint;
};

std::string Operand(const Phrase& p, Joint by) {
  return p.joint == Atom || p.joint == by ? p.text : "(" + p.text + ")";
}

}  // namespace

std::string GuidWord(const EFI_GUID& guid) {
  for (const ModuleFile& m : ModuleFiles()) {
    if (sim::GuidEqual(m.file_guid, guid)) return m.name;
  }
  return sim::GuidName(guid);
}

std::string DepexInWords(const sim::Depex& e) {
  std::vector<Phrase> stack;
  std::string prefix;
  for (const sim::DepexOp& op : e.ops) {
    switch (op.opcode) {
      case EFI_DEP_BEFORE: return "before the file " + GuidWord(op.guid);
      case EFI_DEP_AFTER: return "after the file " + GuidWord(op.guid);
      case EFI_DEP_SOR: prefix = "on a schedule request, "; break;
      case EFI_DEP_PUSH: stack.push_back({GuidWord(op.guid), Atom}); break;
      case EFI_DEP_TRUE: stack.push_back({"true", Atom}); break;
      case EFI_DEP_FALSE: stack.push_back({"false", Atom}); break;
      case EFI_DEP_NOT: stack.back() = {"not " + Operand(stack.back(), Atom), Atom}; break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        const Joint j = op.opcode == EFI_DEP_AND ? And : Or;
        const Phrase right = stack.back();
        stack.pop_back();
        stack.back() = {Operand(stack.back(), j) + (j == And ? " and " : " or ") + Operand(right, j), j};
        break;
      }
      case EFI_DEP_END: return prefix + "when " + stack.back().text;
      default: break;
    }
  }
  return prefix;  // not reached for a parsed expression
}

}  // namespace image
