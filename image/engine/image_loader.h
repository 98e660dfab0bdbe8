// Our own loader of the shipped image: maps a private copy below 4 GiB,
// copies the sections, applies the base relocations, stands HLT in for the
// PAUSE sites (and for the CPUID sites when CPUID cannot be made to fault)
// and protects each section as its header says. The
// file itself is never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/engine/image_file.h"
#include "image/engine/pe_file.h"
#include "image/engine/trap_sites.h"

namespace image {

// Whether the loader stands HLT in for the trap sites (the image engine,
// which traps them) or leaves the bytes as the file has them (the QEMU
// engine, whose processor runs them).
enum class TrapSites { Patched, Unchanged };

class MappedImage {
 public:
  ~MappedImage();
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  uint64_t EntryAddress() const { return base_ + Pe().entry_rva; }
  const PeFile& Pe() const { return file_->pe; }
  const std::string& Path() const { return path_; }

  bool Contains(uint64_t address) const { return address - base_ < size_; }
  // The copy's bytes at Address (which it contains) as the loader left them:
  // the engine reads instructions here, not in the mapping, where a
  // debugger's breakpoints stand in for the first byte of an instruction.
  const uint8_t* Loaded(uint64_t address) const { return loaded_.data() + (address - base_); }
  // True when [Address, Address + Length) lies in an executable section.
  bool InCode(uint64_t address, uint64_t length = 1) const;
  // The kind of the trap site at Address, or false when there is none.
  bool SiteAt(uint64_t address, SiteKind& kind) const;
  // Whether the sites of that kind carry HLT in this copy: PAUSE sites
  // always; CPUID sites only where the kernel offers no CPUID faulting.
  bool Patched(SiteKind kind) const { return kind == SiteKind::Pause || cpuid_patched_; }
  // What a fault's reason adds when the image holds no base relocations
  // and was mapped away from its base (its absolute addresses then point
  // elsewhere); "" otherwise.
  std::string UnrelocatedNote() const;
  // The section holding Address ("" outside every section).
  std::string SectionName(uint64_t address) const;

 private:
  friend std::unique_ptr<MappedImage> LoadImage(const std::string&, std::string&, TrapSites);
  MappedImage() = default;

  std::string path_;
  std::shared_ptr<const ImageFile> file_;  // the file's bytes and headers, shared by its copies
  uint64_t base_ = 0;
  uint64_t size_ = 0;  // mapped bytes (SizeOfImage rounded up to pages)
  std::vector<TrapSite> sites_;
  std::vector<uint8_t> loaded_;  // the mapping as loaded, before any protection
  bool cpuid_patched_ = false;
};

// The protection a section is mapped with (code R-X, constants R--, data RW-).
int SectionProtection(const PeSection& section);

// Loads the image at Path. On any problem with the file (truncated, wrong
// signature or machine, relocations stripped, a section outside the file, an
// unknown relocation type, an import directory, ...) returns nullptr and
// sets Error.
std::unique_ptr<MappedImage> LoadImage(const std::string& Path, std::string& Error,
                                       TrapSites trap_sites = TrapSites::Patched);

}  // namespace image
