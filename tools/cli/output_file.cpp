// A file the command writes, replaced whole or not at all.
#include "tools/cli/output_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace cli {

// write may take only part of the buffer, so the loop carries on from where it stopped and retries
// after a signal. The first error is kept for Commit to report.
bool FdBuffer::Drain() {
  const char* p = pbase();
  while (p < pptr()) {
    ssize_t n = write(fd_, p, static_cast<size_t>(pptr() - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!errno_) errno_ = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return true;
}

FdBuffer::int_type FdBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdBuffer::sync() { return Drain() ? 0 : -1; }

bool LinkTarget(const std::string& path, std::string* reached) {
  std::string p = path;
  // As many links as the kernel follows in one name before it gives up.
  for (int links = 0; links <= 40; links++) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *reached = p;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    target[n] = '\0';
    if (target[0] == '/') {
      p = target;
    } else {
      std::string dir_copy = p;
      p = std::string(dirname(dir_copy.data())) + "/" + target;
    }
  }
  errno = ELOOP;
  return false;
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  // Not there yet (perhaps the target of a link): the name the write reaches.
  std::string reached;
  if (!LinkTarget(path, &reached)) reached = path;
  std::string dir_copy = reached, base_copy = reached;
  char resolved[PATH_MAX];
  const char* dir = dirname(dir_copy.data());
  id.canonical = (realpath(dir, resolved) ? std::string(resolved) : std::string(dir)) + "/" +
                 basename(base_copy.data());
  return id;
}

namespace {

std::string Reason(const std::string& path, int error) {
  return "cannot write " + path + " (" + std::strerror(error ? error : EIO) + ")";
}

}  // namespace

bool OutputFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path.empty()) {
    *error = "cannot write a file without a name";
    return false;
  }
  // Through symbolic links to the file they name: the link stays, its
  // target is replaced (and the temporary file made beside the target).
  std::string target;
  if (!LinkTarget(path, &target)) {
    *error = Reason(path, errno);
    return false;
  }
  target_ = target;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + path + " (a directory)";
    return false;
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } else {
    std::string dir_copy = target, base_copy = target;
    temp_ = std::string(dirname(dir_copy.data())) + "/." + basename(base_copy.data()) + ".XXXXXX";
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) temp_.clear();
    // As an ordinary new file would be: readable by whom the umask allows.
    mode_t mask = umask(0);
    umask(mask);
    if (fd_ >= 0) fchmod(fd_, 0666 & ~mask);
  }
  if (fd_ < 0) {
    *error = Reason(path, errno);
    return false;
  }
  buffer_ = std::make_unique<FdBuffer>(fd_);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  return true;
}

bool OutputFile::Commit(std::string* error) {
  stream_->flush();
  int failed = buffer_->Errno();
  if (!failed && !*stream_) failed = EIO;
  if (close(fd_) != 0 && !failed) failed = errno;
  fd_ = -1;
  if (!failed && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0) failed = errno;
  if (failed) {
    *error = Reason(path_, failed);
    return false;
  }
  temp_.clear();
  return true;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

}  // namespace cli
