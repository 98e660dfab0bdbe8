// An image-engine run in a child process, watched and ended from outside.
//
// One pipe carries everything from the child, as frames (a tag byte, a
// 32-bit length, the bytes): 'O' and 'R' what it wrote to its output and
// error streams, 'B', 'L', 'E' its runner's notices. Output frames are
// written where the in-process command flushes, and forwarded and flushed at
// once, so the two streams interleave as they would in one process.
#include "tools/cli/watched_run.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <streambuf>
#include <string>

#include "sim/engine/runner.h"
#include "tools/cli/cli.h"

namespace cli {
namespace {

int gPipe = -1;                        // the child's write end
volatile sig_atomic_t gInterrupt = 0;  // the parent's: the signal that came

void WriteAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(gPipe, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the parent is gone: nothing to tell
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One frame in one write where it fits the pipe's atomic size, so a frame
// sent from the signal handler never splits another.
void SendFrame(char tag, const void* data, uint32_t n) {
  char head[PIPE_BUF];
  head[0] = tag;
  memcpy(head + 1, &n, 4);
  if (n <= sizeof head - 5) {
    memcpy(head + 5, data, n);
    WriteAll(head, 5 + n);
    return;
  }
  WriteAll(head, 5);
  WriteAll(data, n);
}

void OnNotice(sim::Runner::Notice notice, unsigned limit_ms) {
  SendFrame(static_cast<char>(notice), &limit_ms, sizeof limit_ms);
}

// A stream buffer whose flushes are frames of one tag.
class FrameBuffer : public std::streambuf {
 public:
  explicit FrameBuffer(char tag) : tag_(tag) { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  int_type overflow(int_type c) override {
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (pptr() > pbase()) SendFrame(tag_, pbase(), static_cast<uint32_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  char tag_;
  char buffer_[1 << 16];  // as the command's own standard output
};

[[noreturn]] void Child(int pipe_fd, const std::function<int(std::ostream&, std::ostream&)>& body) {
  // Dies with the parent, whatever the image does to its signals.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  gPipe = pipe_fd;
  sim::Runner::SetWatcher(OnNotice);
  FrameBuffer out_buffer('O'), err_buffer('R');
  std::ostream out(&out_buffer), err(&err_buffer);
  err.setf(std::ios::unitbuf);
  const int status = body(out, err);
  out.flush();
  err.flush();
  _exit(status);
}

void OnSignal(int sig) { gInterrupt = sig; }

const char* SignalName(int sig) {
  const char* name = strsignal(sig);
  return name ? name : "unknown signal";
}

}  // namespace

bool RunInProcess() {
  const char* env = std::getenv("SMMRESET_IN_PROCESS");
  if (env && *env && std::string(env) != "0") return true;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  return false;
}

int WatchedRun(std::ostream& out, std::ostream& err, const std::function<int(std::ostream&, std::ostream&)>& body) {
  out.flush();
  err.flush();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return body(out, err);  // no watcher to be had: run here
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return body(out, err);
  }
  if (child == 0) {
    close(fds[0]);
    Child(fds[1], body);
  }
  close(fds[1]);

  struct sigaction sa {}, old_int {}, old_term {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  gInterrupt = 0;
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  using Clock = std::chrono::steady_clock;
  bool timed = false;  // a run is on with a limit: it must end (or signal) by deadline
  Clock::time_point deadline{};
  unsigned limit_ms = 0;
  std::string pending;
  bool killed_for_time = false;
  char buf[1 << 16];
  for (;;) {
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (gInterrupt) break;
    if (ready < 0) continue;  // EINTR
    if (ready == 0) {
      if (timed && Clock::now() >= deadline) {
        killed_for_time = true;
        break;
      }
      continue;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end: it has ended
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (pending.size() - at >= 5) {
      uint32_t len;
      memcpy(&len, pending.data() + at + 1, 4);
      if (pending.size() - at - 5 < len) break;
      const char tag = pending[at];
      const char* data = pending.data() + at + 5;
      if (tag == 'O') {
        out.write(data, len);
        out.flush();
      } else if (tag == 'R') {
        err.write(data, len);
        err.flush();
      } else if (tag == 'B' && len == 4) {
        // The limit's signal is due at the limit; a second more is ample.
        memcpy(&limit_ms, data, 4);
        timed = limit_ms != 0;
        deadline = Clock::now() + std::chrono::milliseconds(limit_ms + 1000);
      } else if (tag == 'L') {
        // The runner ends the run itself now, within its grace periods.
        deadline = Clock::now() +
                   std::chrono::milliseconds(sim::Runner::GraceMs * (sim::Runner::StuckGracePeriods + 2));
      } else if (tag == 'E') {
        timed = false;
      }
      at += 5 + len;
    }
    pending.erase(0, at);
  }
  if (gInterrupt || killed_for_time) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  if (gInterrupt) {
    // Ended as the command would have been without a child.
    out.flush();
    signal(gInterrupt, SIG_DFL);
    raise(gInterrupt);
  }
  if (killed_for_time) {
    out << "\noutcome:       time-limit (a run on the driver stack passed the time limit of " << limit_ms
        << " ms and its signal never came: the image engine's process was killed)\n";
    return ExitFaultOrTime;
  }
  if (WIFSIGNALED(status)) {
    out << "\noutcome:       fault (the image engine's process ended by signal " << WTERMSIG(status) << ", "
        << SignalName(WTERMSIG(status)) << ")\n";
    return ExitFaultOrTime;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : ExitFaultOrTime;
}

}  // namespace cli
