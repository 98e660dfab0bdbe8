// Outputs the command writes: a write that fails is exit 4 with one message,
// a file appears under its name only once complete, a link is written
// through to its target, one file is never named for two outputs (by the
// file a name reaches), and a run that never started leaves no files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/command/cli_run.h"
#include "tools/cli/output_file.h"
#include "tools/platform/paths.h"

namespace {

using command_test::RunCli;
using command_test::RunCliTo;
using command_test::TempDir;

// Reads in binary so that the bytes are compared as written. A file that cannot be opened also
// gives an empty string, so the tests check which files exist through dir.Names().
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// /dev/full can be opened, but writes to it fail with no space left, so these cases fail at the
// write and not at the open. They cover both file options and the standard output in its several
// uses.
TEST(OutputFile, AFailedWriteIsExitFourWithOneMessage) {
  struct Case {
    std::vector<std::string> args;
    bool standard_output_full;
    const char* message;
  } cases[] = {
      {{"--trace", "/dev/full"}, false, "smmreset-sim: --trace: cannot write /dev/full (No space left on device)"},
      {{"--timeline", "/dev/full"}, false, "smmreset-sim: --timeline: cannot write /dev/full (No space left on device)"},
      {{}, true, "smmreset-sim: cannot write the standard output"},
      {{"--trace", "-"}, true, "smmreset-sim: cannot write the standard output"},
      {{"--help"}, true, "smmreset-sim: cannot write the standard output"},
      {{"--list", "guids"}, true, "smmreset-sim: cannot write the standard output"},
      {{"--print-scenario"}, true, "smmreset-sim: cannot write the standard output"},
  };
  for (const Case& c : cases) {
    // The case's options go between these three words and the scenario reset cold, as a user would
    // type them.
    std::vector<std::string> args = {"--engine", "hosted", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("reset");
    args.push_back("cold");
    // args[3] is the first word the case added, or reset when it added none.
    SCOPED_TRACE(args[3] + (c.standard_output_full ? " with the standard output full" : ""));
    std::ofstream full("/dev/full");
    std::ostringstream ignored;
    // The cast gives both arms of the conditional one type. An ofstream and an ostringstream share
    // a base, but neither converts to the other.
    auto r = RunCliTo(args, c.standard_output_full ? static_cast<std::ostream&>(full) : ignored);
    EXPECT_EQ(r.status, cli::ExitWriteFailed);
    // One message, the last line (with --trace - the summary goes before it).
    const size_t at = r.err.find("smmreset-sim: ");
    // The first and the last place of the prefix are the same, so there is one message.
    EXPECT_EQ(r.err.rfind("smmreset-sim: "), at) << r.err;
    EXPECT_EQ(r.err.compare(at, std::strlen(c.message), c.message), 0) << r.err;
    // The first line break after the message's start is the last character of the text, so the
    // message is a single line with nothing after it.
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
  }
}

// Makes a write fail part way by limiting the file size, then checks that the old trace is intact
// and no timeline appeared. A second run without the limit shows that both files do get written.
TEST(OutputFile, AFileAppearsUnderItsNameOnlyWhenWhollyWritten) {
  TempDir dir;
  const std::string trace = dir.File("trace.jsonl", "the previous run's trace\n");
  const std::string timeline = dir.path() + "/timeline.json";
  // An error stop of 100 cycles writes a trace of megabytes.
  const std::string scn = dir.File("stop.scn", "error-stop-cycles 100\nload\nerror-stop 0x00010170\n");
  // In a child whose files may hold only a little more than the driver's
  // copy the engine makes: the trace's write fails part way, and the name
  // keeps what it had.
  struct stat so {};
  ASSERT_EQ(stat(tools::HostedDriverPath().c_str(), &so), 0);
  // The limit applies to each file separately, not to their sum. It must leave room for the
  // driver's copy, or the run would fail before it wrote a trace; 256 KiB is added on top.
  const rlim_t most = static_cast<rlim_t>(so.st_size) + (256 << 10);
  // With a limit above 3 MiB the trace might fit and the write would not fail, so there would be
  // nothing to check.
  if (most > (3u << 20)) GTEST_SKIP() << "the driver's copy is too large for this check";
  // A lowered hard limit cannot be raised again without privilege, so it is set in a child and the
  // later run in this process is unaffected.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{most, most};
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default this signal ends the process. When it is ignored, the write returns the error
    // File too large, which the command can report.
    signal(SIGXFSZ, SIG_IGN);
    auto r = RunCli({"--engine", "hosted", "--quiet", "--time-limit", "0", "--trace", trace, "--timeline", timeline, scn});
    // A test failure recorded in the child would not reach the parent, so the result travels as
    // the exit status. _exit leaves without running destructors or flushing output buffers copied
    // from the parent.
    if (r.status == cli::ExitWriteFailed && r.err.find("File too large") != std::string::npos) _exit(0);
    std::fprintf(stderr, "status %d: %s\n", r.status, r.err.c_str());
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit 4 naming the failed write";
  EXPECT_EQ(Slurp(trace), "the previous run's trace\n");
  // timeline.json is missing from the list as well: the failed run left no second output behind.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"stop.scn", "trace.jsonl"})) << "no partial or temporary file";

  // Without the limit both are written and nothing else is left.
  auto r = RunCli({"--engine", "hosted", "--quiet", "--trace", trace, "--timeline", timeline, "boot"});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"stop.scn", "timeline.json", "trace.jsonl"}));
  EXPECT_NE(Slurp(trace).find("\"op\":\"end\""), std::string::npos);
}

TEST(OutputFile, OneFileIsNeverNamedForTwoOutputs) {
  TempDir dir;
  const std::string scn = dir.File("a.scn", "load\n");
  const std::string existing = dir.File("existing.json", "");
  ASSERT_EQ(symlink(existing.c_str(), (dir.path() + "/link.json").c_str()), 0);
  const std::string fresh = dir.path() + "/fresh.json";
  // A link to a file not yet written, by a relative name.
  ASSERT_EQ(symlink("fresh.json", (dir.path() + "/to-fresh.json").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--trace", existing, "--timeline", existing}, "name the same file"},
      {{"--trace", existing, "--timeline", dir.path() + "/link.json"}, "name the same file"},
      {{"--trace", fresh, "--timeline", dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/fresh.json"},
       "name the same file"},
      {{"--trace", fresh, "--timeline", dir.path() + "/to-fresh.json"}, "name the same file"},
      {{"--trace", scn}, "names the same file as the scenario"},
      {{"--timeline", existing, "--volume", dir.path() + "/link.json"}, "names the same file as --volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back(scn);
    auto r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Slurp(scn), "load\n");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.scn", "existing.json", "link.json", "to-fresh.json"}));
  }
}

// A symbolic link is written through: the link stays, its target (in
// another directory, by an absolute or a relative name, through a chain of
// links, or not there yet) is replaced whole, and nothing is left beside
// either; a loop of links is a write that fails.
TEST(OutputFile, ALinkIsWrittenThroughToItsTarget) {
  TempDir links, targets;
  const std::string abs_target = targets.File("a.jsonl", "old\n");
  ASSERT_EQ(symlink(abs_target.c_str(), (links.path() + "/abs.jsonl").c_str()), 0);
  const std::string rel = "../" + targets.path().substr(targets.path().rfind('/') + 1) + "/b.json";
  targets.File("b.json", "old\n");
  ASSERT_EQ(symlink(rel.c_str(), (links.path() + "/rel.json").c_str()), 0);
  ASSERT_EQ(symlink("abs.jsonl", (links.path() + "/chain.jsonl").c_str()), 0);
  ASSERT_EQ(symlink((targets.path() + "/new.json").c_str(), (links.path() + "/dangling.json").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (links.path() + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (links.path() + "/loop2").c_str()), 0);
  const std::vector<std::string> link_names = {"abs.jsonl", "chain.jsonl", "dangling.json", "loop1", "loop2", "rel.json"};

  auto r = RunCli({"--engine", "hosted", "--quiet", "--trace", links.path() + "/abs.jsonl", "--timeline",
                   links.path() + "/rel.json", "boot"});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_NE(Slurp(abs_target).find("\"op\":\"end\""), std::string::npos);
  EXPECT_NE(Slurp(targets.path() + "/b.json").find("traceEvents"), std::string::npos);
  r = RunCli({"--engine", "hosted", "--quiet", "--trace", links.path() + "/chain.jsonl", "--timeline",
              links.path() + "/dangling.json", "load"});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_EQ(Slurp(abs_target).find("\"name\":\"exit-boot-services\""), std::string::npos) << "the load's trace";
  EXPECT_NE(Slurp(targets.path() + "/new.json").find("traceEvents"), std::string::npos);
  for (const std::string& name : link_names) {
    struct stat st {};
    EXPECT_EQ(lstat((links.path() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is still a link";
  }
  EXPECT_EQ(links.Names(), link_names);
  EXPECT_EQ(targets.Names(), (std::vector<std::string>{"a.jsonl", "b.json", "new.json"}));

  r = RunCli({"--engine", "hosted", "--quiet", "--trace", links.path() + "/loop1", "load"});
  EXPECT_EQ(r.status, cli::ExitWriteFailed);
  EXPECT_NE(r.err.find("cannot write " + links.path() + "/loop1 (Too many levels of symbolic links)"),
            std::string::npos)
      << r.err;
}

TEST(OutputFile, TheStandardOutputIsOneOfTheOutputs) {
  // Standard output sent to the file --trace names: refused before the run.
  TempDir dir;
  const std::string trace = dir.File("trace.jsonl", "");
  // Redirecting descriptor 1 would also divert the test program's own output, so it is done in a
  // child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(trace.c_str(), O_WRONLY);
    // Status 2 marks a failed setup and 1 a wrong result. The parent accepts only 0.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(2);
    cli::FdBuffer buffer(STDOUT_FILENO);
    std::ostream out(&buffer);
    // The extra /./ makes the path differ as text from the one opened above, though both lead to
    // the same file.
    auto r = RunCliTo({"--engine", "hosted", "--trace", dir.path() + "/./trace.jsonl", "boot"}, out);
    _exit(r.status == cli::ExitBadInput && r.err.find("and the standard output name the same file") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Slurp(trace), "");
}

TEST(OutputFile, ARunThatNeverStartedLeavesNoFiles) {
  TempDir dir;
  const std::string trace = dir.path() + "/trace.jsonl", timeline = dir.path() + "/timeline.json";
  const std::string bad_image = dir.File("bad.efi", "not an image");
  // Both lists are built before the loop starts, so bad.scn already exists in both rounds and
  // belongs in the expected names.
  for (std::vector<std::string> why : {std::vector<std::string>{dir.File("bad.scn", "load\nfrobnicate\n")},
                                       {"--image", bad_image, "boot"}}) {
    std::vector<std::string> args = {"--trace", trace, "--timeline", timeline};
    args.insert(args.end(), why.begin(), why.end());
    auto r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitBadInput) << r.err;
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"bad.efi", "bad.scn"}));
  }
  // A directory that cannot take the file, or no name at all: nothing runs.
  auto empty = RunCli({"--engine", "hosted", "--timeline", "", "boot"});
  EXPECT_EQ(empty.status, cli::ExitWriteFailed);
  EXPECT_EQ(empty.out, "");
  auto r = RunCli({"--engine", "hosted", "--trace", dir.path() + "/missing/trace.jsonl", "boot"});
  EXPECT_EQ(r.status, cli::ExitWriteFailed);
  EXPECT_NE(r.err.find("cannot write " + dir.path() + "/missing/trace.jsonl (No such file or directory)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
