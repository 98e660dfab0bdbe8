/*
 * Backs guest RAM with a file in /dev/shm and puts this process's own memory onto it, so that host
 * and guest see the same bytes at the same addresses. Create must come first, since it opens the
 * file that ShareFixedPlaces copies into and maps. ShareFixedPlaces takes the current mappings
 * from /proc/self/maps, saves their contents to the file and then maps the file over them. File
 * offsets equal addresses throughout.
 */
#include "qemu/engine/guest_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "qemu/engine/guest_layout.h"

namespace qemu {
namespace {

// The fixed places start here (sim/address_map/fixed_places.cpp); below lie the
// ROM's own pages and the mailbox, which only the guest and this file use.
constexpr uint64_t SharedFrom = 0x10000000;

struct Mapping {
  uint64_t start = 0, end = 0;
  int prot = 0;
  bool anonymous = false;
};

// Ranges are half-open, and a mapping that crosses a limit is cut to the part inside it.
std::vector<Mapping> MappingsIn(uint64_t from, uint64_t to) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    Mapping m;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char dev[16] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset, dev, &inode,
                    &used) < 6)
      continue;
    if (end <= from || start >= to) continue;
    m.start = start < from ? from : start;
    m.end = end > to ? to : end;
    // The execute bit is dropped here, so the new mappings made from this value fault when the
    // host fetches code from them.
    m.prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0);
    // A mapping of the shared file has an inode, which is how a repeated ShareFixedPlaces passes
    // over what it has already moved.
    m.anonymous = inode == 0;
    out.push_back(m);
  }
  return out;
}

// Copies the pages of [start, start + size) that were ever touched into the
// file (an untouched anonymous page reads as zeros, as the file does).
bool CopyResidentPages(int fd, uint64_t start, uint64_t size, std::string* error) {
  const uint64_t page = 4096;
  std::vector<unsigned char> resident(size / page);
  // If mincore fails, every page counts as resident: more is copied, but nothing is missed.
  if (mincore(reinterpret_cast<void*>(start), size, resident.data()) != 0) resident.assign(size / page, 1);
  for (uint64_t i = 0; i < size / page; i++) {
    if (!(resident[i] & 1)) continue;
    const uint64_t at = start + i * page;
    if (pwrite(fd, reinterpret_cast<void*>(at), page, static_cast<off_t>(at)) != static_cast<ssize_t>(page)) {
      *error = "cannot copy guest memory at " + std::to_string(at) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

GuestMemory::~GuestMemory() {
  if (mailbox_) munmap(const_cast<uint8_t*>(mailbox_), MailboxSize);
  Unlink();
  if (fd_ >= 0) close(fd_);
}

bool GuestMemory::Create(std::string* error) {
  // The process id and this counter keep the names of several instances apart; O_EXCL makes an
  // existing name an error.
  static std::atomic<unsigned> count{0};
  path_ = "/dev/shm/smmreset-qemu-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0 || ftruncate(fd_, GuestRamSize) != 0) {
    *error = "cannot make guest RAM " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // The qualified name is needed because the member function Mailbox hides the constant.
  void* box = mmap(nullptr, MailboxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, qemu::Mailbox);
  if (box == MAP_FAILED) {
    *error = std::string("cannot map the mailbox: ") + std::strerror(errno);
    return false;
  }
  mailbox_ = static_cast<volatile uint8_t*>(box);
  return true;
}

void GuestMemory::Unlink() {
  if (!path_.empty()) unlink(path_.c_str());
  // Clearing the path makes a second call, such as the destructor's, do nothing.
  path_.clear();
}

bool GuestMemory::ShareFixedPlaces(std::string* error) {
  for (const Mapping& m : MappingsIn(SharedFrom, GuestRamSize)) {
    if (!m.anonymous) continue;
    const uint64_t size = m.end - m.start;
    void* at = reinterpret_cast<void*>(m.start);
    // The copy must come before the mmap, because MAP_FIXED discards the old pages. Unreadable
    // mappings are moved without a copy, as pwrite could not read them.
    if ((m.prot & PROT_READ) && !CopyResidentPages(fd_, m.start, size, error)) return false;
    if (mmap(at, size, m.prot, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(m.start)) != at) {
      *error = "cannot map guest memory at " + std::to_string(m.start) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace qemu
