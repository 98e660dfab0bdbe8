// The breakpoints are planted in the mapping only: the engine reads the
// instructions it answers from the copy as loaded (MappedImage::Loaded), so
// a breakpoint not yet hit never changes what it decodes, and a hit puts
// the loaded byte back before the instruction runs.
#include "image/engine/coverage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "image/engine/debug_lines.h"
#include "image/engine/image_loader.h"

namespace image {
namespace {

constexpr uint8_t Breakpoint = 0xCC;
constexpr uint64_t PageSize = 4096;

struct Coverage {
  DebugLines lines;
  PeFile pe;
  std::vector<uint8_t> bytes;  // the debug file
  std::vector<uint8_t> site;   // by RVA: 1 where a row starts
  std::vector<uint8_t> hit;    // by RVA: 1 once its breakpoint was hit
  std::vector<const MappedImage*> planted;
};
Coverage* mCoverage = nullptr;

// The copy runs the code the debug file describes: every executable
// section lies at the same address with the same bytes in both files.
bool SameCode(const MappedImage& image) {
  std::vector<uint8_t> file;
  std::string error;
  if (!ReadFileBytes(image.Path(), file, error)) return false;
  PeFile pe;
  if (!ParsePeFile(file, pe, error)) return false;
  bool any = false;
  for (const PeSection& s : pe.sections) {
    if (!s.Executable()) continue;
    auto d = std::find_if(mCoverage->pe.sections.begin(), mCoverage->pe.sections.end(),
                          [&](const PeSection& x) { return x.name == s.name; });
    if (d == mCoverage->pe.sections.end() || d->virtual_address != s.virtual_address ||
        d->FileBytes() < s.FileBytes() ||
        memcmp(mCoverage->bytes.data() + d->raw_offset, file.data() + s.raw_offset, s.FileBytes()) != 0)
      return false;
    any = true;
  }
  return any;
}

const MappedImage* PlantedAt(uint64_t address) {
  if (mCoverage == nullptr) return nullptr;
  for (const MappedImage* m : mCoverage->planted)
    if (m->Contains(address)) return m;
  return nullptr;
}

std::string TestNameOf(const std::string& text) {
  std::string name;
  for (char c : text) name += (isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name.empty() ? "run" : name;
}

}  // namespace

bool StartCoverage(const std::string& debug_path, std::string& error) {
  auto c = std::make_unique<Coverage>();
  if (!ReadFileBytes(debug_path, c->bytes, error) || !ParsePeFile(c->bytes, c->pe, error)) {
    error = debug_path + ": " + error;
    return false;
  }
  if (!ReadDebugLines(debug_path, c->pe.image_base, c->lines, error)) return false;
  c->site.assign(c->pe.size_of_image, 0);
  c->hit.assign(c->pe.size_of_image, 0);
  for (const LineRow& r : c->lines.rows)
    if (r.rva < c->site.size()) c->site[r.rva] = 1;
  delete mCoverage;
  mCoverage = c.release();
  return true;
}

bool CoverageOn() { return mCoverage != nullptr; }

void PlantCoverage(const MappedImage& image) {
  if (mCoverage == nullptr || !SameCode(image)) return;
  for (const PeSection& s : image.Pe().sections) {
    if (!s.Executable() || s.MemorySize() == 0) continue;
    auto* at = reinterpret_cast<uint8_t*>(image.Base() + s.virtual_address);
    const uint64_t size = (s.MemorySize() + PageSize - 1) & ~(PageSize - 1);
    if (mprotect(at, size, PROT_READ | PROT_WRITE) != 0) return;
    for (uint64_t rva = s.virtual_address; rva < s.virtual_address + s.MemorySize() && rva < mCoverage->site.size();
         rva++)
      if (mCoverage->site[rva] && !mCoverage->hit[rva]) at[rva - s.virtual_address] = Breakpoint;
    mprotect(at, size, SectionProtection(s));
  }
  mCoverage->planted.push_back(&image);
}

void RemoveCoverage(const MappedImage& image) {
  if (mCoverage == nullptr) return;
  auto& p = mCoverage->planted;
  p.erase(std::remove(p.begin(), p.end(), &image), p.end());
}

bool ClaimCoverageTrap(int sig, const siginfo_t& info, ucontext_t& context) {
  if (sig != SIGTRAP || info.si_code != SI_KERNEL) return false;
  greg_t* g = context.uc_mcontext.gregs;
  const uint64_t address = static_cast<uint64_t>(g[REG_RIP]) - 1;  // INT3 reports the next instruction
  const MappedImage* image = PlantedAt(address);
  if (image == nullptr) return false;
  const uint64_t rva = address - image->Base();
  auto* byte = reinterpret_cast<uint8_t*>(address);
  if (rva >= mCoverage->site.size() || !mCoverage->site[rva] || *byte != Breakpoint) return false;
  void* page = reinterpret_cast<void*>(address & ~(PageSize - 1));
  if (mprotect(page, PageSize, PROT_READ | PROT_WRITE) != 0) return false;
  *byte = *image->Loaded(address);
  mprotect(page, PageSize, PROT_READ | PROT_EXEC);
  mCoverage->hit[rva] = 1;
  g[REG_RIP] = static_cast<greg_t>(address);
  return true;
}

void WriteCoverage(std::ostream& out, const std::string& test_name) {
  if (mCoverage == nullptr) return;
  const DebugLines& d = mCoverage->lines;
  struct FileRecord {
    std::map<uint32_t, bool> lines;                               // line: hit
    std::map<std::pair<uint32_t, std::string>, bool> functions;  // (line, name): hit
  };
  std::map<uint32_t, FileRecord> files;
  for (const LineRow& r : d.rows) {
    bool& hit = files[r.file].lines[r.line];
    hit = hit || mCoverage->hit[r.rva];
  }
  for (const DebugFunction& f : d.functions) {
    auto first = std::lower_bound(d.rows.begin(), d.rows.end(), f.low,
                                  [](const LineRow& r, uint32_t rva) { return r.rva < rva; });
    if (first == d.rows.end() || first->rva != f.low) continue;
    bool hit = false;
    for (auto r = first; r != d.rows.end() && r->rva < f.high; ++r) hit = hit || mCoverage->hit[r->rva];
    bool& h = files[first->file].functions[{first->line, f.name}];
    h = h || hit;
  }
  for (const auto& [file, record] : files) {
    out << "TN:" << TestNameOf(test_name) << "\nSF:" << d.files[file] << '\n';
    std::set<std::string> named;
    unsigned functions_hit = 0;
    for (const auto& [key, hit] : record.functions) {
      if (!named.insert(key.second).second) continue;  // one name per file (an inlined copy elsewhere)
      out << "FN:" << key.first << ',' << key.second << '\n';
    }
    named.clear();
    for (const auto& [key, hit] : record.functions) {
      if (!named.insert(key.second).second) continue;
      out << "FNDA:" << (hit ? 1 : 0) << ',' << key.second << '\n';
      functions_hit += hit;
    }
    out << "FNF:" << named.size() << "\nFNH:" << functions_hit << '\n';
    unsigned lines_hit = 0;
    for (const auto& [line, hit] : record.lines) {
      out << "DA:" << line << ',' << (hit ? 1 : 0) << '\n';
      lines_hit += hit;
    }
    out << "LF:" << record.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
  }
}

}  // namespace image
