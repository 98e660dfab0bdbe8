// The kept files, most recently used first; a load looks its file up by
// one stat of the path.
#include "image/engine/image_file.h"

#include <sys/stat.h>

#include <mutex>

namespace image {
namespace {

// Keeps a short list of parsed image files, so that loading an unchanged file again skips the
// reading, the parsing and the search for trap sites. OpenImageFile finds an entry by path and
// identity or reads the file afresh; ImageFileTrapSites later adds the sites to the entry that
// holds the same object. Both hold mLock only while they use the entries and do the slow work
// outside it, so two threads may read one file at once. Files are handed out as shared pointers,
// so one dropped from the list lives on while a caller holds it.
constexpr size_t MaxKept = 8;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

struct Kept {
  Identity identity;
  std::shared_ptr<ImageFile> file;
  std::vector<TrapSite> sites;
  // Kept apart from the list because a file with no trap sites is also a finished search.
  bool sites_found = false;
};

std::mutex mLock;

// Never freed: a load may run while the process exits.
std::vector<Kept>& KeptFiles() {
  static auto* kept = new std::vector<Kept>();
  return *kept;
}

bool IdentityOf(const std::string& path, Identity* id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

}  // namespace

std::shared_ptr<const ImageFile> OpenImageFile(const std::string& path, std::string& error) {
  Identity id;
  const bool known = IdentityOf(path, &id);
  std::vector<Kept>& kept = KeptFiles();
  {
    std::lock_guard<std::mutex> lock(mLock);
    // Without an identity the loop does not run, and the file is read directly.
    for (size_t i = 0; known && i < kept.size(); i++) {
      if (kept[i].file->path != path || !(kept[i].identity == id)) continue;
      Kept k = std::move(kept[i]);
      kept.erase(kept.begin() + static_cast<long>(i));
      kept.insert(kept.begin(), std::move(k));
      return kept.front().file;
    }
  }
  auto file = std::make_shared<ImageFile>();
  file->path = path;
  if (!ReadFileBytes(path, file->bytes, error) || !ParsePeFile(file->bytes, file->pe, error)) return nullptr;
  // Kept only when the file read is the one stat described.
  Identity after;
  // A mismatch is not an error: the caller still gets the bytes just read, and only the list goes
  // without them.
  if (!known || !IdentityOf(path, &after) || !(after == id) || file->bytes.size() != static_cast<size_t>(id.size))
    return file;
  std::lock_guard<std::mutex> lock(mLock);
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].file->path != path) continue;
    kept.erase(kept.begin() + static_cast<long>(i));
    break;
  }
  kept.insert(kept.begin(), Kept{id, file, {}, false});
  if (kept.size() > MaxKept) kept.pop_back();
  return file;
}

bool ImageFileTrapSites(const ImageFile& file, std::vector<TrapSite>& sites, std::string& error) {
  std::vector<Kept>& kept = KeptFiles();
  {
    std::lock_guard<std::mutex> lock(mLock);
    for (const Kept& k : kept) {
      // Compared by object, not by path: a rewritten file has the same path but may have other
      // sites.
      if (k.file.get() != &file || !k.sites_found) continue;
      sites = k.sites;
      return true;
    }
  }
  if (!FindTrapSites(file.path, file.bytes, file.pe, sites, error)) return false;
  std::lock_guard<std::mutex> lock(mLock);
  for (Kept& k : kept) {
    // If the file has left the list meanwhile, nothing matches and the caller still gets its
    // sites.
    if (k.file.get() != &file) continue;
    k.sites = sites;
    k.sites_found = true;
  }
  return true;
}

}  // namespace image
