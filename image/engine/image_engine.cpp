// The image engine: one DriverCopy per mapping of SmmReset.efi. The copy's
// entry point is the image's own DriverEntryPoint (EFIAPI on both sides);
// the Platform runs it on the runner's stack like a hosted entry.
#include <memory>
#include <string>
#include <vector>

#include "image/engine/coverage.h"
#include "image/engine/image_loader.h"
#include "image/engine/syscall_filter.h"
#include "image/engine/trap_handler.h"
#include "sim/engine/engine.h"

namespace sim {
namespace {

// Turns a copy request into a loaded image and keeps that image known to the runner, the trap
// handler and the coverage code while the copy object lives. LoadImageCopy checks the request and
// loads the file; only a successful load reaches the constructor, which takes ownership of the
// mapping and makes the registrations that the destructor undoes. The other methods only read the
// mapping, to give the entry point, the address range and the protected parts.
uint64_t PageRound(uint64_t v) { return (v + 4095) & ~uint64_t{4095}; }

class ImageCopy : public DriverCopy {
 public:
  // An empty request name falls back to the last part of the path: "a/b/x.efi" gives "x.efi". A
  // path without a slash is kept whole, because npos + 1 wraps to 0.
  ImageCopy(std::unique_ptr<image::MappedImage> mapped, const CopyRequest& request)
      : mapped_(std::move(mapped)),
        runner_(request.runner),
        name_(request.name.empty() ? request.path.substr(request.path.find_last_of('/') + 1) : request.name) {
    image::PlantCoverage(*mapped_);
    image::RegisterTrapTarget({mapped_.get(), request.machine, request.runner});
    runner_->AddDriverCode(mapped_->Base(), mapped_->Size());
  }
  ~ImageCopy() override {
    // These calls still need the mapping. It is a member, so its pages are unmapped only after
    // this body has finished.
    runner_->RemoveDriverCode(mapped_->Base());
    image::UnregisterTrapTarget(mapped_.get());
    image::RemoveCoverage(*mapped_);
  }

  DriverEntry EntryPoint() const override {
    return reinterpret_cast<DriverEntry>(mapped_->EntryAddress());
  }
  void* ImageBase() const override { return reinterpret_cast<void*>(mapped_->Base()); }
  uint64_t ImageSize() const override { return mapped_->Size(); }
  std::string Traps() const override {
    std::string cpuid = mapped_->Patched(image::SiteKind::Cpuid) ? "CPUID at the disassembled sites (HLT)"
                                                                  : "CPUID by the kernel's CPUID faulting";
    return cpuid + ", system calls " + image::SyscallFilterState();
  }
  // The headers and each section as the loader protected them, named by
  // the file and the section ("SmmReset.efi .data").
  std::vector<GuardedPart> GuardedParts() const override {
    const std::string& file = name_;
    std::vector<GuardedPart> parts;
    parts.push_back({mapped_->Base(), PageRound(mapped_->Pe().size_of_headers), PROT_READ, file + " headers",
                     mapped_->Loaded(mapped_->Base())});
    for (const image::PeSection& s : mapped_->Pe().sections) {
      if (s.MemorySize() == 0) continue;
      const uint64_t at = mapped_->Base() + s.virtual_address;
      // The length is rounded to whole pages, as the loader does when it protects the section:
      // 0x1234 bytes give 0x2000. The last field points into the loader's saved bytes, not into
      // the live pages.
      parts.push_back({at, PageRound(s.MemorySize()), image::SectionProtection(s), file + " " + s.name,
                       mapped_->Loaded(at)});
    }
    return parts;
  }

 private:
  std::unique_ptr<image::MappedImage> mapped_;
  Runner* runner_;
  std::string name_;
};

}  // namespace

std::unique_ptr<DriverCopy> LoadImageCopy(const CopyRequest& request, std::string* error) {
  std::string why;
  // Checked before the load because the constructor calls the runner without a test of its own.
  if (request.machine == nullptr || request.runner == nullptr) {
    if (error) *error = "the image engine needs a machine and a runner";
    return nullptr;
  }
  std::unique_ptr<image::MappedImage> mapped = image::LoadImage(request.path, why);
  if (!mapped) {
    if (error) *error = (request.name.empty() ? request.path : request.name) + ": " + why;
    return nullptr;
  }
  return std::make_unique<ImageCopy>(std::move(mapped), request);
}

}  // namespace sim
