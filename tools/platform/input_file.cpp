// Files the simulator reads: regular, bounded, read whole.
#include "tools/platform/input_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Opens input files, refuses those that are not regular or are too large, and reads them into
// memory. Both CheckInputFile and ReadInputFile go through OpenChecked, so they apply the same
// rules and word their errors alike. A separate helper lists a directory's files by extension.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

std::string TooLarge(const std::string& path, const char* what) {
  return path + ": the " + what + " is larger than the " + std::to_string(MaxInputFileBytes >> 20) +
         " MiB an input file may be";
}

// Opens without blocking (a FIFO with no writer would wait forever) and
// checks what the descriptor is; -1 with *error set.
int OpenChecked(const std::string& path, const char* what, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path + ": cannot read the " + what + " (" + std::strerror(errno) + ")";
    return -1;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the very one read later,
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": the " + what + " is " + (S_ISREG(st.st_mode) ? "unreadable" : FileKind(st.st_mode)) +
             ", not a regular file";
    close(fd);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > MaxInputFileBytes) {
    *error = TooLarge(path, what);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The answer holds only for this moment; ReadInputFile repeats the checks on its own descriptor.
bool CheckInputFile(const std::string& path, const char* what, std::string* error) {
  int fd = OpenChecked(path, what, error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// If opening fails, *bytes keeps its old contents; if a later step fails, it may hold part of the
// file.
bool ReadInputFile(const std::string& path, const char* what, std::string* bytes, std::string* error) {
  int fd = OpenChecked(path, what, error);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read the " + what + " (" + std::strerror(errno) + ")";
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (bytes->size() > MaxInputFileBytes) {
      *error = TooLarge(path, what);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// A directory that can't be opened gives an empty list, just like one without matches. The name
// must be longer than the extension, so a file called just ".efi" is skipped for ".efi".
std::vector<std::string> FilesWithExtension(const std::string& dir, const std::string& extension) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace sim
