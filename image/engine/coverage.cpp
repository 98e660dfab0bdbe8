// The breakpoints are planted in the mapping only: the engine reads the
// instructions it answers from the copy as loaded (MappedImage::Loaded), so
// a breakpoint not yet hit never changes what it decodes, and a hit puts
// the loaded byte back before the instruction runs.
#include "image/engine/coverage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
  std::vector<uint32_t> number;  // by RVA: the site's number in address order
  size_t sites = 0;
  std::map<std::string, bool> same_code;  // by image path: whether it runs the debug file's code
  void (*listener)(size_t) = nullptr;
  std::vector<const MappedImage*> planted;
  bool read = false, read_ok = false;
  std::string error;  // why the line table could not be read
};
Coverage* mCoverage = nullptr;
int mMemory = -1;  // /proc/self/mem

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

// Writes one byte of the copy's code without changing its protection (as
// a debugger does, through the process's own memory file): the page stays
// what the loader and the SMRAM guard made it.
bool Poke(uint64_t address, uint8_t value) {
  return mMemory >= 0 && pwrite(mMemory, &value, 1, static_cast<off_t>(address)) == 1;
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
  if (mMemory < 0) mMemory = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  if (mMemory < 0) {
    error = "cannot open this process's memory to place breakpoints";
    return false;
  }
  delete mCoverage;
  mCoverage = c.release();
  StartReadingDebugLines(debug_path, mCoverage->pe.image_base, mCoverage->lines);
  StartReadingDebugFunctions(debug_path);
  return true;
}

// The rows' instructions, once the line table is read (at the first copy's load).
bool SitesKnown() {
  Coverage& c = *mCoverage;
  if (c.read) return c.read_ok;
  c.read = true;
  std::string error;
  c.read_ok = FinishReadingDebugLines(error);
  if (!c.read_ok) c.error = error;
  c.site.assign(c.pe.size_of_image, 0);
  c.hit.assign(c.pe.size_of_image, 0);
  c.number.assign(c.pe.size_of_image, 0);
  for (const LineRow& r : c.lines.rows)
    if (r.rva < c.site.size()) c.site[r.rva] = 1;
  for (size_t rva = 0; rva < c.site.size(); ++rva)
    if (c.site[rva]) c.number[rva] = static_cast<uint32_t>(c.sites++);
  return c.read_ok;
}

bool CoverageOn() { return mCoverage != nullptr; }

size_t CoverageSiteCount() { return mCoverage != nullptr && SitesKnown() ? mCoverage->sites : 0; }

void SetCoverageHitListener(void (*listener)(size_t)) {
  if (mCoverage != nullptr) mCoverage->listener = listener;
}

void PlantCoverage(const MappedImage& image) {
  if (mCoverage == nullptr || !SitesKnown()) return;
  // A process loads the same file many times (a fuzzer's runs): compared once.
  auto known = mCoverage->same_code.find(image.Path());
  if (known == mCoverage->same_code.end()) known = mCoverage->same_code.emplace(image.Path(), SameCode(image)).first;
  if (!known->second) return;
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
  if (!Poke(address, *image->Loaded(address))) return false;
  mCoverage->hit[rva] = 1;
  if (mCoverage->listener) mCoverage->listener(mCoverage->number[rva]);
  g[REG_RIP] = static_cast<greg_t>(address);
  return true;
}

bool WriteCoverage(std::ostream& out, const std::string& test_name, std::string& error) {
  if (mCoverage == nullptr) return true;
  if (!SitesKnown()) {
    error = mCoverage->error;
    return false;
  }
  FinishReadingDebugFunctions(mCoverage->pe.image_base, mCoverage->lines);
  const DebugLines& d = mCoverage->lines;
  struct FileRecord {
    std::map<uint32_t, bool> lines;                               // line: hit
    std::map<std::pair<uint32_t, std::string>, bool> functions;  // (line, name): hit
  };
  std::map<uint32_t, FileRecord> files;
  for (const LineRow& r : d.rows) {
    if (d.file_of[r.file] < 0) continue;
    bool& hit = files[static_cast<uint32_t>(d.file_of[r.file])].lines[r.line];
    hit = hit || mCoverage->hit[r.rva];
  }
  for (const DebugFunction& f : d.functions) {
    auto first = std::lower_bound(d.rows.begin(), d.rows.end(), f.low,
                                  [](const LineRow& r, uint32_t rva) { return r.rva < rva; });
    if (first == d.rows.end() || first->rva != f.low || d.file_of[first->file] < 0) continue;
    bool hit = false;
    for (auto r = first; r != d.rows.end() && r->rva < f.high; ++r) hit = hit || mCoverage->hit[r->rva];
    bool& h = files[static_cast<uint32_t>(d.file_of[first->file])].functions[{first->line, f.name}];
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
  return true;
}

}  // namespace image
