// gdb in batch mode on the built command, as a firmware engineer would use
// it (the recipe of docs/smmreset-sim.md): breakpoints by name in the
// shipped image's code set before the run, the stack, arguments, locals and
// the driver's globals, finish and next, and every run going on to its end
// with the same trace as without the debugger, on both engines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

#define REQUIRE_GDB()                                                                                     \
  do {                                                                                                    \
    if (std::system("command -v gdb >/dev/null 2>&1") != 0) {                                             \
      if (UnderCi()) FAIL() << "gdb is missing: CI installs it (see .ci/run)";                            \
      GTEST_SKIP() << "gdb is not installed";                                                             \
    }                                                                                                     \
    if (!SMMRESET_TEST_IMAGE_EXPECTED) GTEST_SKIP() << "no image in this build";                          \
  } while (0)

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Temp(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/smmreset-gdb-" + std::to_string(getpid()) + "-" + name;
}

// Runs smmreset-sim ARGS (with --trace) under gdb with COMMANDS; the output
// of gdb and the command together, and the trace.
struct Session {
  std::string output, trace;
};

Session RunUnderGdb(const std::vector<std::string>& commands, const std::string& args) {
  const std::string script = Temp("commands.gdb"), trace = Temp("gdb.jsonl");
  std::ofstream(script) << [&] {
    std::string all;
    for (const std::string& c : commands) all += c + "\n";
    return all;
  }();
  // A sanitizer build's leak check refuses to run under a tracer and would
  // change the exit status.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 gdb -nx -batch -x " + std::string(SMMRESET_TEST_GDB_SCRIPT) + " -x " + script +
                              " --args " + SMMRESET_TEST_SIM + " --trace " + trace + " " + args + " 2>&1";
  Session s;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) s.output.append(buf, n);
  if (pipe != nullptr) pclose(pipe);
  s.trace = Read(trace);
  std::remove(script.c_str());
  std::remove(trace.c_str());
  return s;
}

std::string TraceWithoutGdb(const std::string& args) {
  const std::string trace = Temp("plain.jsonl");
  const std::string command = std::string(SMMRESET_TEST_SIM) + " --trace " + trace + " " + args + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  std::string t = Read(trace);
  std::remove(trace.c_str());
  return t;
}

// Each expected piece of gdb's output, in order.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& p : pieces) {
    const size_t found = output.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << p << "\n--- gdb said:\n" << output;
    at = found + p.size();
  }
}

TEST(Gdb, StopsInTheShippedImagesResetSystemByNameAndTheColdResetRunsOn) {
  REQUIRE_GDB();
  const std::string args = "--engine image reset cold";
  const Session s = RunUnderGdb({"break ResetSystem", "run", "bt", "info args", "print mSmmResetProtocol",
                                 "print/x mPciExpressBase", "break ConfigGetBool", "continue", "finish", "next",
                                 "info locals", "continue"},
                                args);
  ExpectInOrder(s.output, {"Breakpoint 1, ResetSystem (ResetType=EfiResetCold", "at reset/reset_system.cpp:",
                           "#0  ResetSystem (ResetType=EfiResetCold)", "Platform::CallResetSystem", "main (",
                           "ResetType = EfiResetCold",
                           "{ResetSystem = 0x", "<ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*)>}",
                           "= 0xf8000000", "Breakpoint 2, ConfigGetBool (",
                           "in ResetSystem (", "Value returned is", "= 0 '\\000'", "IoWrite8(PmIndexPort, PmResetConfig);",
                           "ResetValue = 6", "outcome:       cold-reset", "exited normally"});
  EXPECT_EQ(s.trace, TraceWithoutGdb(args)) << "the trace differs under gdb";
}

TEST(Gdb, StopsInAnSmmReadyToLockHandlerOfTheImageAndTheBootRunsToItsEnd) {
  REQUIRE_GDB();
  const std::string args = "--engine image boot";
  const Session s = RunUnderGdb(
      {"break BootScriptSmmReadyToLock", "run", "bt 2", "print mSmramRecord", "finish", "continue"},
      args);
  ExpectInOrder(s.output, {"Breakpoint 1, (anonymous namespace)::BootScriptSmmReadyToLock () at s3/boot_script.cpp:",
                           "#1  0x", "RunSmmNotifies", "$1 = (", "Value returned is", "outcome:       returned",
                           "exited normally"});
  EXPECT_EQ(s.trace, TraceWithoutGdb(args)) << "the trace differs under gdb";
}

// gdb writes a breakpoint over the port write it steps onto; the engine
// decodes the image as loaded, so the write is still answered.
TEST(Gdb, SteppingOntoAPortWriteLeavesItAnsweredByTheMachine) {
  REQUIRE_GDB();
  const std::string args = "--engine image reset cold";
  const Session s = RunUnderGdb({"break IoWrite8", "run", "stepi", "stepi", "stepi", "delete", "continue"}, args);
  ExpectInOrder(s.output, {"Breakpoint 1, IoWrite8 () at framework/io_x64.S:", "outb %al, %dx",
                           "outcome:       cold-reset", "exited normally"});
  EXPECT_EQ(s.trace, TraceWithoutGdb(args)) << "the trace differs under gdb";
}

// Runs that meet the SMRAM guard after ready-to-lock (DXE code reading
// SMRAM), on both engines, go on to their end as without the debugger.
TEST(Gdb, EveryEngineRunsBootAndS3ToTheirEnd) {
  REQUIRE_GDB();
  for (const char* args : {"--engine image boot", "--engine image s3", "--engine hosted boot", "--engine hosted s3",
                           "--engine image --smram-lock enforce boot"}) {
    SCOPED_TRACE(args);
    const Session s = RunUnderGdb({"run"}, args);
    EXPECT_EQ(s.output.find("received signal"), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("smmreset-sim: signal"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("[Inferior 1 (process"), std::string::npos) << s.output;
    EXPECT_EQ(s.trace, TraceWithoutGdb(args)) << "the trace differs under gdb";
  }
}

// A TCP port nothing listens on now.
unsigned FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return 0;
  close(s);
  return ntohs(a.sin_port);
}

std::string ReadLine(FILE* pipe) {
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF && c != '\n';) line += static_cast<char>(c);
  return line;
}

// --gdb PORT: QEMU's stub waits; the command printed attaches with the
// image's symbols, and a breakpoint by name stops in ResetSystem in SMM,
// where the driver's globals and the rest of SMRAM read back.
TEST(Gdb, StopsInResetSystemInRealSmmOnQemu) {
  REQUIRE_GDB();
  const unsigned port = FreePort();
  ASSERT_NE(port, 0u);
  const std::string trace = Temp("qemu.jsonl");
  const std::string sim = std::string(SMMRESET_TEST_SIM) + " --engine qemu --gdb " + std::to_string(port) +
                          " --trace " + trace + " reset cold 2>&1";
  FILE* run = popen(sim.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string said, attach;
  for (std::string line; attach.empty() && !(line = ReadLine(run)).empty();) {
    said += line + "\n";
    if (line.find("  gdb -ex ") == 0) attach = line.substr(2);
  }
  if (attach.empty()) {
    std::string rest;
    for (std::string line; !(line = ReadLine(run)).empty();) rest += line + "\n";
    pclose(run);
    if (said.find("QEMU is not installed") != std::string::npos || said.find("was not built") != std::string::npos) {
      if (UnderCi()) FAIL() << said;
      GTEST_SKIP() << said;
    }
    FAIL() << "no gdb command printed:\n" << said << rest;
  }
  ASSERT_NE(attach.find("add-symbol-file " + std::string(SMMRESET_BUILD_ROOT) + "/image/SmmReset.debug -o 0x"),
            std::string::npos)
      << attach;
  const std::string commands = Temp("qemu.gdb");
  std::ofstream(commands) << "break ResetSystem\ncontinue\nbt 1\nprint mSmmResetProtocol\n"
                             "print mSmmResetHandle != 0\nx/2xg &mSmmResetProtocol\nnext\ncontinue\n";
  // QEMU listens once it has started: gdb tries again until it answers.
  std::string output;
  for (int attempt = 0; attempt < 50 && output.find("Breakpoint 1, ") == std::string::npos; ++attempt) {
    if (attempt > 0) usleep(100 * 1000);
    const std::string gdb = "gdb -nx -batch -ex 'set pagination off' " +
                            attach.substr(4) + " -ex 'directory " + SMMRESET_SOURCE_ROOT + "' -x " + commands + " 2>&1";
    FILE* g = popen(gdb.c_str(), "r");
    ASSERT_NE(g, nullptr);
    output.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, g)) > 0) output.append(buf, n);
    pclose(g);
  }
  std::string rest;
  for (std::string line; !(line = ReadLine(run)).empty() || !std::feof(run);) rest += line + "\n";
  pclose(run);
  std::remove(commands.c_str());
  ExpectInOrder(output, {"Breakpoint 1, ResetSystem (ResetType=EfiResetCold", "at reset/reset_system.cpp:",
                         "#0  ResetSystem (ResetType=EfiResetCold)",
                         "{ResetSystem = 0x", "= true", "<mSmmResetProtocol>:", "ConfigGetBool(&guids::SouthBridgeTokenSpace"});
  // QEMU's time-stamp counter differs between runs, so its trace is not
  // compared; the accesses are the reset's own.
  EXPECT_NE(rest.find("outcome:       cold-reset (reset control 0x"), std::string::npos)
      << rest;
  std::remove(trace.c_str());
}

}  // namespace
