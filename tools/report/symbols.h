// Function and variable names for addresses in a loaded copy: from the map
// the image build writes beside SmmReset.efi (SmmReset.map), or from the
// symbol table of a hosted shared object. The readable trace and the summary
// show an address in a copy as "0x50001D30 (LockBoxSave+0x1a)".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/platform/platform.h"

namespace report {

class SymbolTable {
 public:
  // The map of a PE image (its publics by RVA); an image without a map
  // beside it ("X.map" for "X.efi") has no names.
  static SymbolTable FromImageMap(const std::string& image_path);
  // The symbol table (else the dynamic one) of an ELF shared object, by
  // offset from its lowest loaded address.
  static SymbolTable FromSharedObject(const std::string& path);

  // "Name" or "Name+0x1a" for an offset from the copy's base; "" when no
  // symbol covers it.
  std::string Name(uint64_t offset) const;
  // "Name+0x1a" for a section and an offset in it (an image's "at" field:
  // ".text+0x1a2c"); "" when unknown.
  std::string NameInSection(const std::string& section, uint64_t offset) const;
  bool Empty() const { return symbols_.empty(); }

 private:
  struct Symbol {
    std::string name;
    uint64_t size = 0;  // 0: up to the next symbol
  };
  std::map<uint64_t, Symbol> symbols_;      // by offset from the base
  std::map<std::string, uint64_t> sections_;  // section name -> offset of its start
};

// Addresses of a run as the readable trace and the summary write them: an
// address in a hosted copy relative to it ("copy1+0x4d30"), any other in hex
// ("0x50004D30"), and for an address in a loaded object its symbol after it
// ("copy1+0x4d30 (LockBoxSave)"). Each object's symbols are read once.
class AddressNames {
 public:
  explicit AddressNames(const sim::Platform& platform) : platform_(platform) {}
  std::string Text(uint64_t address, uint64_t seq);
  // "LockBoxSave+0x1a", or "" outside every object or symbol.
  std::string Symbol(uint64_t address, uint64_t seq);
  // The symbol at a section and an offset of the image copy loaded last
  // before event `seq` (an image-fault's "at": ".text+0x1a2c").
  std::string SectionSymbol(const std::string& section_and_offset, uint64_t seq);

 private:
  const SymbolTable& Table(const sim::LoadedObject& o);
  const sim::Platform& platform_;
  std::map<std::string, SymbolTable> tables_;  // by file
};

// A readable name from a mangled one: the qualified name without its
// parameter list ("?LockBoxSave@@YA_K..." and "_Z11LockBoxSavePK8EFI_GUIDPvm"
// are both "LockBoxSave").
std::string PlainName(const std::string& mangled);

}  // namespace report
