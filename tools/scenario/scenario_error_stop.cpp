// The error-stop step: a loaded hosted copy's own ErrorStop, called directly.
#include "tools/scenario/scenario_error_stop.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace scenario {
namespace {

// The mangled name of BOOLEAN ErrorStop(UINT32).
constexpr char ErrorStopSymbol[] = "_Z9ErrorStopj";

template <typename T>
bool At(const std::vector<char>& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// The symbol's value and the lowest PT_LOAD address, from the file's section
// table (.symtab with its string table).
bool FindSymbol(const std::vector<char>& file, const char* name, uint64_t* value, uint64_t* low, std::string* error) {
  Elf64_Ehdr eh;
  if (!At(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    *error = "not a 64-bit ELF file";
    return false;
  }
  *low = UINT64_MAX;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!At(file, eh.e_phoff + uint64_t(i) * eh.e_phentsize, &ph)) return *error = "bad program headers", false;
    if (ph.p_type == PT_LOAD && ph.p_vaddr < *low) *low = ph.p_vaddr;
  }
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh;
    if (!At(file, eh.e_shoff + uint64_t(i) * eh.e_shentsize, &sh)) return *error = "bad section headers", false;
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strtab;
    if (sh.sh_link >= eh.e_shnum || !At(file, eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize, &strtab))
      return *error = "bad symbol string table", false;
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!At(file, sh.sh_offset + off, &sym)) break;
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strtab.sh_size) continue;
      const uint64_t at = strtab.sh_offset + sym.st_name;
      const size_t n = std::strlen(name);
      if (at + n + 1 > file.size() || std::memcmp(file.data() + at, name, n + 1) != 0) continue;
      *value = sym.st_value;
      return true;
    }
  }
  *error = std::string("no symbol ") + name + " (a stripped file?)";
  return false;
}

}  // namespace

ErrorStopFunction FindHostedErrorStop(const sim::LoadedCopy& copy, const std::string& path, std::string* error) {
  if (!copy.copy || (copy.engine != sim::EngineKind::Hosted && copy.engine != sim::EngineKind::HostedSettings)) {
    *error = "the error-stop step needs a loaded hosted copy of the driver";
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t value = 0, low = 0;
  std::string why;
  if (file.empty() || !FindSymbol(file, ErrorStopSymbol, &value, &low, &why)) {
    *error = "cannot find ErrorStop in " + path + (why.empty() ? "" : ": " + why);
    return nullptr;
  }
  const uint64_t base = reinterpret_cast<uint64_t>(copy.copy->ImageBase());
  if (value < low || value - low >= copy.copy->ImageSize()) {
    *error = "ErrorStop lies outside the loaded copy of " + path;
    return nullptr;
  }
  return reinterpret_cast<ErrorStopFunction>(base + (value - low));
}

}  // namespace scenario
