// The QEMU process of a run: q35 with SMM, our own ROM as its firmware,
// guest RAM from the shared file, deterministic instruction counting, and
// the device accesses it makes written to a log the engine reads
// (port_log.h). Stopping it (or destroying this) leaves nothing running.
#pragma once

#include <sys/types.h>

#include <string>

namespace qemu {

// The QEMU binary on PATH, or "" when it is not installed.
std::string FindQemu();
// Virtual nanoseconds a guest instruction takes (-icount shift): the
// time-stamp counter counts virtual nanoseconds.
inline constexpr unsigned InstructionShift = 10;

// What to install when FindQemu finds nothing.
inline constexpr const char* QemuPackage = "qemu-system-x86";

// A port for QEMU's debugger stub (0: none, the default). With one, QEMU
// starts with the stub listening on it and waits for a debugger before the
// ROM's first instruction.
void SetDebuggerPort(unsigned port);
unsigned DebuggerPort();

struct QemuOptions {
  std::string binary;    // FindQemu()
  std::string rom;       // the ROM the build made (-bios)
  std::string ram_path;  // GuestMemory::Path()
  std::string log_path;  // where QEMU writes the device accesses
};

class QemuProcess {
 public:
  QemuProcess() = default;
  ~QemuProcess() { Stop(); }
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  bool Start(const QemuOptions& options, std::string* error);
  // True once the process has ended (it exits when the guest resets or
  // powers off: -no-reboot); *status gets its exit status.
  bool Exited(int* status = nullptr);
  // Kills the process and waits for it.
  void Stop();
  // What QEMU printed (its warnings and errors), for a message.
  std::string Output() const;
  // Removes the name of the file QEMU prints to (it goes on writing there).
  void ForgetOutput();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_path_;
};

}  // namespace qemu
