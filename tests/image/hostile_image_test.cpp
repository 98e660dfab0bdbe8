// Images that defeat the runner from inside the process they share with it:
// image code can reach host code and, through it, block every signal. The
// command runs the image engine in a child it watches, so the time limit and
// an interrupt still end the run. The test drivers' endless loop stands for
// such an image, with the signals blocked as it would block them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/image/image_support.h"
#include "tests/command/cli_run.h"

namespace {

const std::string EndlessLoop = std::string(SMMRESET_TEST_DRIVERS_DIR) + "/EndlessLoop.efi";

// Blocks what the hostile image would block, for this thread and the
// processes it forks.
struct Blocked {
  sigset_t old;
  Blocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
  }
  ~Blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

TEST(HostileImage, ALimitWhoseSignalNeverComesIsEnforcedFromOutside) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const auto start = std::chrono::steady_clock::now();
  command_test::CliResult r;
  {
    Blocked blocked;
    r = command_test::RunCli({"--image", EndlessLoop, "--time-limit", "0.2", "--quiet", "load"});
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.err;
  EXPECT_NE(r.out.find("outcome:       time-limit (a run on the driver stack passed the time limit of 200 ms"),
            std::string::npos)
      << r.out;
  // Not a speed check: without the watcher the run never ends.
  EXPECT_LT(took, std::chrono::seconds(8));
}

// SIGTERM to the command ends it and the image's process with it, whatever
// the image blocks; no time limit is needed for that.
TEST(HostileImage, AnInterruptEndsTheRunWhateverTheImageBlocks) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t command = fork();
  ASSERT_GE(command, 0);
  if (command == 0) {
    close(ready[0]);
    // The command itself takes SIGTERM; only the image's process blocks it.
    Blocked blocked;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    (void)!write(ready[1], "r", 1);
    command_test::RunCli({"--image", EndlessLoop, "--time-limit", "0", "--quiet", "load"});
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  usleep(300 * 1000);  // the image is in its loop by now, or soon
  kill(command, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(command, &status, 0), command);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
