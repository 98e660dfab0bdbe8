// Function and variable names for addresses in a loaded copy.
#include "sim/trace/hex.h"
#include "tools/report/symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace report {
namespace {

// "?Name@Scope@@..." -> "Scope::Name"; anonymous-namespace parts ("?A0x...")
// are left out. Other forms ("??0", "??_C@" string literals) stay as they are.
std::string PlainMsvcName(const std::string& m) {
  // A second '?' marks a special name, which has no plain identifier to take out.
  if (m.size() < 2 || m[0] != '?' || m[1] == '?') return m;
  const size_t end = m.find("@@");
  if (end == std::string::npos) return m;
  std::vector<std::string> parts;
  std::string part;
  // The loop runs up to and including the first '@' of "@@", because that position is what stores
  // the last part.
  for (size_t i = 1; i <= end; i++) {
    if (i == end || m[i] == '@') {
      if (!part.empty() && part[0] != '?') parts.push_back(part);
      part.clear();
    } else {
      part += m[i];
    }
  }
  std::string out;
  // The mangled form lists the innermost name first, so the parts are joined backwards:
  // "?Name@Scope@@YAXXZ" gives {Name, Scope} and then "Scope::Name".
  for (size_t i = parts.size(); i-- > 0;) out += parts[i] + (i ? "::" : "");
  return out.empty() ? m : out;
}

// "ns::Foo(int, char*) const" -> "ns::Foo": the parameter list that ends the
// name is cut, matching parentheses from the end.
std::string WithoutParameters(std::string d) {
  // Qualifiers after the parameter list have to go first, or the text would not end in ')' and
  // nothing would be cut.
  for (const char* tail : {" const", " volatile"})
    if (d.size() > std::strlen(tail) && d.compare(d.size() - std::strlen(tail), std::string::npos, tail) == 0)
      d.resize(d.size() - std::strlen(tail));
  if (d.empty() || d.back() != ')') return d;
  int depth = 0;
  // Scanning from the end finds the '(' that pairs with the last ')', even when parameters hold
  // parentheses of their own: "Foo(void (*)(int))" is cut to "Foo". Unbalanced text comes back
  // with its parentheses.
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] == ')') depth++;
    if (d[i] == '(' && --depth == 0) return i ? d.substr(0, i) : d;
  }
  return d;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// The "_Z" prefix selects the Itanium C++ scheme; any other name goes to PlainMsvcName, which
// returns plain C names unchanged.
std::string PlainName(const std::string& mangled) {
  if (mangled.rfind("_Z", 0) == 0) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d) {
      std::string s = WithoutParameters(d);
      // The demangler allocates its result with malloc, so it must be released with free on both
      // paths; s already holds its own copy.
      std::free(d);
      // As the image's map names them: without the anonymous namespace.
      const std::string anonymous = "(anonymous namespace)::";
      for (size_t at; (at = s.find(anonymous)) != std::string::npos;) s.erase(at, anonymous.size());
      return s;
    }
    std::free(d);
    return mangled;
  }
  return PlainMsvcName(mangled);
}

SymbolTable SymbolTable::FromImageMap(const std::string& image_path) {
  SymbolTable t;
  std::string map_path = image_path;
  const size_t dot = map_path.rfind('.');
  const size_t slash = map_path.rfind('/');
  // The last dot starts an extension only when it comes after the last slash. "out/SmmReset.efi"
  // becomes "out/SmmReset.map", while "out.d/SmmReset" keeps its directory name and just gains
  // ".map".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) map_path.resize(dot);
  map_path += ".map";
  std::string text;
  if (!ReadFile(map_path, &text)) return t;
  // Header lines name each section ("0001:00000000 000029d3H .text  CODE");
  // public lines give section:offset, the name, then RVA plus the preferred
  // base ("0001:000009c0  ?ErrorStop@@YAEI@Z  00000000000019c0  file.obj").
  uint64_t preferred = 0;
  // Section names come from the header lines and section starts from the public lines, so they are
  // collected apart by section number and joined at the end.
  std::map<unsigned, std::string> section_names;
  std::map<unsigned, uint64_t> section_rva;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t p = line.find("Preferred load address is ");
    if (p != std::string::npos) {
      // 26 is the length of the searched phrase. The value must be read before the public lines,
      // since their addresses are made relative to it.
      preferred = std::strtoull(line.c_str() + p + 26, nullptr, 16);
      continue;
    }
    std::istringstream words(line);
    std::string where, second, third;
    // Lines with fewer than three words, such as blank ones and headings, carry no symbol.
    if (!(words >> where >> second >> third)) continue;
    unsigned section = 0;
    unsigned long long offset = 0;
    char colon = 0;
    if (std::sscanf(where.c_str(), "%x%c%llx", &section, &colon, &offset) != 3 || colon != ':') continue;
    if (!second.empty() && second.back() == 'H') {  // a section header line
      // A section may be listed in several pieces; the first piece at offset 0 gives the name.
      if (offset == 0 && !section_names.count(section)) section_names[section] = third;
      continue;
    }
    char* end = nullptr;
    const uint64_t rva_base = std::strtoull(third.c_str(), &end, 16);
    // The third word must be a hex number from start to end, which drops other lines that happen
    // to start with a section and offset.
    if (!end || *end || third.empty()) continue;
    const uint64_t rva = rva_base - preferred;
    // The first public of a section fixes where the section starts: RVA 0x19c0 at offset 0x9c0
    // puts it at 0x1000. This comes before the string literals are skipped, so they can locate a
    // section too.
    if (!section_rva.count(section)) section_rva[section] = rva - offset;
    if (second.rfind("??_C@", 0) == 0) continue;  // string literals
    // emplace keeps the first name when several publics share an address. The map gives no sizes,
    // hence 0.
    t.symbols_.emplace(rva, Symbol{PlainName(second), 0});
  }
  // A section without any public line has no known start and is left out.
  for (const auto& [number, name] : section_names)
    if (section_rva.count(number)) t.sections_[name] = section_rva[number];
  return t;
}

SymbolTable SymbolTable::FromSharedObject(const std::string& path) {
  SymbolTable t;
  std::string f;
  if (!ReadFile(path, &f) || f.size() < sizeof(Elf64_Ehdr)) return t;
  Elf64_Ehdr eh;
  // The headers are copied out of the buffer because its bytes need not be aligned for these
  // structures.
  std::memcpy(&eh, f.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return t;
  // Comparing len with the space left after off avoids computing off + len, which could wrap
  // around for a damaged header and appear to fit.
  auto fits = [&](uint64_t off, uint64_t len) { return off <= f.size() && len <= f.size() - off; };
  // Offsets count from the lowest loaded address, as the copy's base does.
  uint64_t low = UINT64_MAX;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!fits(eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph)) return t;
    std::memcpy(&ph, f.data() + eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && ph.p_vaddr < low) low = ph.p_vaddr;
  }
  // Without a loadable segment there is no base to count offsets from.
  if (low == UINT64_MAX) return t;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    if (!fits(eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr))) return t;
    std::memcpy(&sh[i], f.data() + eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
  }
  // The full symbol table is tried first; the dynamic one is read only if that gave no symbols, as
  // in a stripped object.
  for (uint32_t want : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
    for (const Elf64_Shdr& s : sh) {
      // sh_link is the index of the string table holding this symbol table's names, so it is
      // checked before it is used.
      if (s.sh_type != want || s.sh_link >= sh.size() || !fits(s.sh_offset, s.sh_size)) continue;
      const Elf64_Shdr& strtab = sh[s.sh_link];
      if (!fits(strtab.sh_offset, strtab.sh_size)) continue;
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, f.data() + s.sh_offset + off, sizeof sym);
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        // Only functions and data objects defined in this file are kept; undefined symbols have no
        // address here.
        if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size)
          continue;
        const char* name = f.data() + strtab.sh_offset + sym.st_name;
        const size_t max = strtab.sh_size - sym.st_name;
        // strnlen stops at the end of the string table, so a name without a terminator cannot run
        // past it. Of several aliases at one address, the first stays.
        t.symbols_.emplace(sym.st_value - low, Symbol{PlainName(std::string(name, strnlen(name, max))), sym.st_size});
      }
    }
    if (!t.symbols_.empty()) break;
  }
  return t;
}

std::string SymbolTable::Name(uint64_t offset) const {
  // upper_bound finds the first symbol above the offset, so the one before it is the nearest at or
  // below. At begin() there is none.
  auto it = symbols_.upper_bound(offset);
  if (it == symbols_.begin()) return "";
  --it;
  const uint64_t delta = offset - it->first;
  // With a known size, addresses in the gap after a symbol get no name. For size 0x20 at 0x100,
  // offset 0x11a is "+0x1a" and 0x120 gives "".
  if (it->second.size && delta >= it->second.size) return "";
  return delta ? it->second.name + "+" + sim::HexText(delta, 0, {}) : it->second.name;
}

std::string SymbolTable::NameInSection(const std::string& section, uint64_t offset) const {
  auto it = sections_.find(section);
  return it == sections_.end() ? "" : Name(it->second + offset);
}

// Copies loaded from the same file share one table, which works because its offsets count from
// each copy's base. Empty tables are cached too, and std::map keeps returned references valid as
// more are added.
const SymbolTable& AddressNames::Table(const sim::LoadedObject& o) {
  auto it = tables_.find(o.file);
  if (it != tables_.end()) return it->second;
  return tables_[o.file] = o.image ? SymbolTable::FromImageMap(o.file) : SymbolTable::FromSharedObject(o.file);
}

// The event number goes along with the address so that the lookup is made for that point in the
// run.
std::string AddressNames::Symbol(uint64_t address, uint64_t seq) {
  const sim::LoadedObject* o = platform_.ObjectAt(address, seq);
  return o ? Table(*o).Name(address - o->base) : "";
}

std::string AddressNames::Text(uint64_t address, uint64_t seq) {
  std::string text = sim::HexText(address, seq, platform_.trace.Addresses());
  // A result starting with "0x" was not turned into a copy-relative form; it is written again with
  // upper-case digits.
  if (text.rfind("0x", 0) == 0) {
    text = sim::HexNumber(address, 0, sim::HexLetters::Upper);
  }
  const std::string symbol = Symbol(address, seq);
  return symbol.empty() ? text : text + " (" + symbol + ")";
}

std::string AddressNames::SectionSymbol(const std::string& section_and_offset, uint64_t seq) {
  const size_t plus = section_and_offset.find("+0x");
  if (plus == std::string::npos) return "";
  char* end = nullptr;
  // Everything after "+0x" must be hex, so ".text+0x1a2c" splits into ".text" and 0x1a2c, while
  // trailing text makes the result "".
  const uint64_t offset = std::strtoull(section_and_offset.c_str() + plus + 3, &end, 16);
  if (!end || *end) return "";
  const std::vector<sim::LoadedObject>& objects = platform_.LoadedObjects();
  // Walking backwards finds the last listed image that was already loaded at event seq; hosted
  // objects are passed over.
  for (size_t i = objects.size(); i-- > 0;)
    if (objects[i].image && objects[i].from_seq <= seq)
      return Table(objects[i]).NameInSection(section_and_offset.substr(0, plus), offset);
  return "";
}

}  // namespace report
