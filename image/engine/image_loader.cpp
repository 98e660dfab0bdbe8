// Loading steps in the order a firmware loader takes them; nothing is mapped
// executable until every fix-up is written.
#include "image/engine/image_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "image/engine/byte_reader.h"
#include "image/engine/cpu_faulting.h"
#include "image/engine/debugger_notice.h"
#include "image/engine/image_file.h"
#include "sim/address_map/fixed_places.h"

namespace image {
namespace {

// Builds a private, relocated copy of a PE image and answers questions about addresses inside it.
// LoadImage gets the parsed file, lets CheckLoadable refuse what it cannot map, fills writable
// memory, writes the fix-ups and trap opcodes, saves a snapshot and then sets the final
// protections. That order matters: the writes need writable pages, and the snapshot must contain
// their results. The query methods turn an address into an offset from the base and search the
// sections or trap sites with it.
constexpr uint64_t PageSize = 4096;

uint64_t RoundUp(uint64_t v) { return (v + PageSize - 1) & ~(PageSize - 1); }

// Checks everything the loader relies on beyond what the reader checks.
bool CheckLoadable(const PeFile& pe, std::string& error) {
  // Protection works on whole pages, so two sections must not share one: an alignment of 0x200
  // leaves a remainder of 512 and is refused, while 0x1000 passes.
  if (pe.section_alignment % PageSize != 0) {
    error = "section alignment is below the page size: sections cannot be protected apart";
    return false;
  }
  // Code that holds no absolute address has nothing to fix up: such an image
  // has no relocations, and its header says none were stripped.
  const bool relocatable = (pe.file_characteristics & PeFileRelocsStripped) == 0 &&
                           (pe.dll_characteristics & PeDllDynamicBase) != 0;
  if (pe.Directory(PeDirectoryBaseReloc).size == 0 && !relocatable) {
    error = "the image has no base relocations: it cannot be loaded at another address";
    return false;
  }
  // Firmware images are linked whole and resolve nothing at load.
  if (pe.Directory(PeDirectoryImport).size != 0) {
    error = "the image has an import directory: a firmware image imports nothing";
    return false;
  }
  for (const PeRelocation& r : pe.relocations) {
    if (r.type != PeRelocDir64 && r.type != PeRelocAbsolute) {
      error = "unsupported base-relocation type " + std::to_string(r.type);
      return false;
    }
  }
  for (const PeSection& s : pe.sections) {
    // With this refusal, SectionProtection gives no section of a loaded copy write and execute
    // access together.
    if (s.Writable() && s.Executable()) {
      error = "section " + s.name + " is both writable and executable";
      return false;
    }
  }
  const PeSection* entry = pe.SectionAt(pe.entry_rva);
  if (entry == nullptr || !entry->Executable()) {
    error = "the entry point does not lie in an executable section";
    return false;
  }
  return true;
}

}  // namespace

int SectionProtection(const PeSection& s) {
  int prot = 0;
  // Read access is added for executable and writable sections even when the header does not ask
  // for it; x86 page tables have no write-only pages.
  if (s.Readable() || s.Executable()) prot |= PROT_READ;
  if (s.Writable()) prot |= PROT_WRITE | PROT_READ;
  if (s.Executable()) prot |= PROT_EXEC;
  return prot;
}

MappedImage::~MappedImage() {
  // A zero base means that loading stopped before the memory was mapped, so there is nothing to
  // release.
  if (base_ == 0) return;
  SmmResetImageUnmapped(base_);
  munmap(reinterpret_cast<void*>(base_), size_);
}

bool MappedImage::InCode(uint64_t address, uint64_t length) const {
  if (!Contains(address)) return false;
  uint64_t rva = address - base_;
  for (const PeSection& s : Pe().sections) {
    // The whole range must fit in one section. With a section at 0x1000 of 0x200 bytes, offset
    // 0x11FF passes with length 1 (0x1200 <= 0x1200) and fails with length 2.
    if (s.Executable() && rva >= s.virtual_address && rva + length <= s.virtual_address + s.MemorySize()) {
      return true;
    }
  }
  return false;
}

bool MappedImage::SiteAt(uint64_t address, SiteKind& kind) const {
  if (!Contains(address)) return false;
  uint64_t rva = address - base_;
  for (const TrapSite& s : sites_) {
    // Only the first byte of a site matches, and the kind is left unset when none does.
    if (s.rva == rva) {
      kind = s.kind;
      return true;
    }
  }
  return false;
}

std::string MappedImage::UnrelocatedNote() const {
  if (base_ == Pe().image_base) return "";
  // A single 64-bit fix-up is enough to drop the note; padding entries do not count.
  for (const PeRelocation& r : Pe().relocations)
    if (r.type == PeRelocDir64) return "";
  return "; the image has no base relocations and was loaded at " + HexText(base_) + ", not at its base " +
         HexText(Pe().image_base);
}

std::string MappedImage::SectionName(uint64_t address) const {
  if (!Contains(address)) return "";
  const PeSection* s = Pe().SectionAt(static_cast<uint32_t>(address - base_));
  return s ? s->name : "";
}

std::unique_ptr<MappedImage> LoadImage(const std::string& path, std::string& error, TrapSites trap_sites) {
  std::shared_ptr<const ImageFile> file = OpenImageFile(path, error);
  if (!file) return nullptr;
  // The constructor is private, so make_unique cannot be used here. From this point each early
  // return destroys the partial object, and its destructor unmaps whatever was mapped.
  std::unique_ptr<MappedImage> image(new MappedImage());
  image->path_ = path;
  image->file_ = file;
  const std::vector<uint8_t>& bytes = file->bytes;
  const PeFile& pe = file->pe;
  if (!CheckLoadable(pe, error)) return nullptr;
  // For an unchanged copy the site list stays empty, so the patch loop below does nothing and
  // SiteAt finds nothing.
  if (trap_sites == TrapSites::Patched && !ImageFileTrapSites(*file, image->sites_, error)) return nullptr;

  // At a fixed place below 4 GiB: the driver hands addresses to 32-bit
  // registers, and two runs load each copy at the same address.
  image->size_ = RoundUp(pe.size_of_image);
  void* map = sim::MapFixed(sim::FixedPlace::ImageCopies, image->size_, PROT_READ | PROT_WRITE, &error);
  if (!map) return nullptr;
  image->base_ = reinterpret_cast<uint64_t>(map);
  uint8_t* base = static_cast<uint8_t*>(map);

  memcpy(base, bytes.data(), pe.size_of_headers);
  for (const PeSection& s : pe.sections) {
    // Only the bytes present in the file are copied. Nothing clears the rest of the section, so
    // its zero tail depends on the mapping starting out zeroed.
    memcpy(base + s.virtual_address, bytes.data() + s.raw_offset, s.FileBytes());
  }
  // Unsigned wrap-around makes this work for a move downwards too: from base 0x180000000 to
  // 0x10000000, a stored 0x180001000 becomes 0x10001000.
  const uint64_t delta = image->base_ - pe.image_base;
  for (const PeRelocation& r : pe.relocations) {
    if (r.type != PeRelocDir64) continue;
    uint64_t value;
    // Copied through a local because a fix-up need not lie on an 8-byte boundary.
    memcpy(&value, base + r.rva, 8);
    value += delta;
    memcpy(base + r.rva, &value, 8);
  }
  image->cpuid_patched_ = !CpuidFaultingWorks();
  for (const TrapSite& site : image->sites_) {
    // When CPUID can be made to fault, its sites keep their own bytes and only the PAUSE sites are
    // overwritten.
    if (!image->Patched(site.kind)) continue;
    memcpy(base + site.rva, TrapSiteOpcode, sizeof TrapSiteOpcode);
  }

  // Taken after the fix-ups and patches, while every page is still readable.
  image->loaded_.assign(base, base + image->size_);

  // Gaps between sections stay inaccessible, as on a loader that maps only
  // what the headers describe.
  if (mprotect(base, image->size_, PROT_NONE) != 0 ||
      mprotect(base, RoundUp(pe.size_of_headers), PROT_READ) != 0) {
    error = "cannot protect the image headers";
    return nullptr;
  }
  for (const PeSection& s : pe.sections) {
    // An empty section has no pages to open.
    if (s.MemorySize() == 0) continue;
    if (mprotect(base + s.virtual_address, RoundUp(s.MemorySize()), SectionProtection(s)) != 0) {
      error = "cannot protect section " + s.name;
      return nullptr;
    }
  }
  // Announced last, so a copy whose protection failed is never reported as mapped.
  SmmResetImageMapped(image->base_, image->size_);
  return image;
}

}  // namespace image
