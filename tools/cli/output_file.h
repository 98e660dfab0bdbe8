// A file the command writes (--trace, --timeline): written to a temporary
// file in the same directory and renamed over the name only once all of it
// was written, so a failed write or a run that never started leaves nothing
// that looks complete. A name that is not a regular file (/dev/null, a FIFO,
// a terminal) is written in place. A symbolic link is written through: its
// target is the file replaced, the link stays.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace cli {

// A stream buffer over a file descriptor that remembers the first failed
// write's errno.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  int Errno() const { return errno_; }
  int Fd() const { return fd_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();
  int fd_;
  int errno_ = 0;
  char buffer_[1 << 16];
};

// Which file a name stands for: the same file whatever the spelling (links,
// "./", "..", a name not yet created in the same directory).
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string canonical;  // for a name not yet created: its directory's real path + name
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : canonical == o.canonical);
  }
};
FileIdentity IdentityOf(const std::string& path);

// The name path reaches through symbolic links (itself when it is none; a
// relative target read from its link's directory); false with errno ELOOP
// after more links than the kernel follows.
bool LinkTarget(const std::string& path, std::string* reached);

class OutputFile {
 public:
  // Creates the temporary file (or opens a non-regular file); false with
  // *error = "cannot write PATH (reason)".
  bool Open(const std::string& path, std::string* error);
  ~OutputFile();  // removes the temporary file unless committed
  std::ostream& Stream() { return *stream_; }
  // Flushes, closes and renames into place; false with *error when any of it
  // failed (the temporary file is then removed).
  bool Commit(std::string* error);

 private:
  std::string path_, target_, temp_;  // target_: path_ through its links; temp_ empty: written in place
  int fd_ = -1;
  std::unique_ptr<FdBuffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace cli
