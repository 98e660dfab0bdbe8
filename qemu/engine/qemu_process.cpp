#include "qemu/engine/qemu_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "qemu/engine/guest_layout.h"

namespace qemu {
namespace {

// A processor of the family the driver is written for (its PM registers at
// 0xCD6/0xCD7 and the MSRs it reads are that family's), so the driver takes
// the paths it takes on its own hardware; TCG leaves out what it cannot
// emulate of the model and says so on its output.
constexpr const char* CpuModel = "EPYC";
// 2^InstructionShift ns of virtual time per guest instruction: the
// time-stamp counter advances 1024 a guest instruction, so it counts the
// instructions the guest executed, and the driver's stalls (2.5 s a step
// of an error stop, timed by that counter) pass in a few million
// instructions rather than billions.
const std::string InstructionCounting = "shift=" + std::to_string(InstructionShift) + ",sleep=off";

unsigned mDebuggerPort = 0;

}  // namespace

void SetDebuggerPort(unsigned port) { mDebuggerPort = port; }
unsigned DebuggerPort() { return mDebuggerPort; }

std::string FindQemu() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool QemuProcess::Start(const QemuOptions& o, std::string* error) {
  const std::string ram_mib = std::to_string(GuestRamSize >> 20) + "M";
  std::vector<std::string> args = {
      o.binary,
      "-machine", "q35,smm=on,memory-backend=ram",
      "-accel", "tcg",
      "-cpu", CpuModel,
      "-m", ram_mib,
      "-object", "memory-backend-file,id=ram,size=" + ram_mib + ",mem-path=" + o.ram_path + ",share=on",
      "-global", "mch.extended-tseg-mbytes=" + std::to_string(TsegMbytes),
      "-icount", InstructionCounting,
      "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
      "-bios", o.rom,
      "-no-reboot",
      // Recording devices where q35 decodes nothing, answering as it does.
      "-chardev", "null,id=pm-index", "-device", "isa-debugcon,iobase=0xcd6,chardev=pm-index,readback=0",
      "-chardev", "null,id=pm-data", "-device", "isa-debugcon,iobase=0xcd7,chardev=pm-data,readback=0",
      "-trace", "memory_region_ops_read", "-trace", "memory_region_ops_write", "-D", o.log_path,
  };
  if (mDebuggerPort != 0) {
    args.push_back("-gdb");
    args.push_back("tcp:127.0.0.1:" + std::to_string(mDebuggerPort));
    args.push_back("-S");
  }
  // SMMRESET_QEMU_DEBUG=int,cpu_reset (any -d items) makes QEMU log those
  // into the port log, which is then kept.
  if (const char* debug = std::getenv("SMMRESET_QEMU_DEBUG"); debug && *debug) {
    args.push_back("-d");
    args.push_back(debug);
  }
  output_path_ = o.log_path + ".out";
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    *error = "cannot start QEMU";
    return false;
  }
  if (pid_ == 0) {
    const int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // QEMU ends with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

bool QemuProcess::Exited(int* status) {
  if (pid_ > 0 && !exited_) {
    int s = 0;
    if (waitpid(pid_, &s, WNOHANG) == pid_) {
      exited_ = true;
      status_ = s;
    }
  }
  if (status) *status = status_;
  return exited_ || pid_ <= 0;
}

void QemuProcess::Stop() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int s = 0;
    waitpid(pid_, &s, 0);
    exited_ = true;
    status_ = s;
  }
  if (!output_path_.empty() && !std::getenv("SMMRESET_QEMU_DEBUG")) unlink(output_path_.c_str());
  output_path_.clear();
}

void QemuProcess::ForgetOutput() {
  if (!output_path_.empty()) unlink(output_path_.c_str());
  output_path_.clear();
}

std::string QemuProcess::Output() const {
  std::ifstream in(output_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qemu
