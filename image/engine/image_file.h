// An image file as the loader reads it: its bytes, its parsed headers and
// its trap sites, read once and kept for the next load of the same file. A
// file counts as the same while its device, inode, size and modification
// and change times are; a rewritten file is read again. A few files are
// kept (the most recently used), so the temporary copies a volume's loads
// make do not pile up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/engine/pe_file.h"
#include "image/engine/trap_sites.h"

namespace image {

struct ImageFile {
  std::string path;
  std::vector<uint8_t> bytes;
  PeFile pe;
};

// The file at Path, read and parsed; nullptr with Error when it cannot be
// read or is not a well-formed image (such a file is not kept).
std::shared_ptr<const ImageFile> OpenImageFile(const std::string& Path, std::string& Error);

// The trap sites of a file OpenImageFile returned (FindTrapSites), found
// once per kept file.
bool ImageFileTrapSites(const ImageFile& File, std::vector<TrapSite>& Sites, std::string& Error);

}  // namespace image
