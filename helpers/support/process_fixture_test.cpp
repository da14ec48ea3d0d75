// Checks the process fixture of tests/ against /bin/sh scripts, so that the
// process-level tests built on it can trust what it reports.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace fixtures {
namespace {

using namespace std::chrono_literals;

class ProcessFixture : public ::testing::Test {
 protected:
  // A started script; fails the test when it cannot be started.
  ProcessOptions script(const std::string& body) {
    const std::string path = dir_.file("script" + std::to_string(++scripts_) + ".sh");
    EXPECT_TRUE(writeScript(path, "#!/bin/sh\n" + body));
    return ProcessOptions{.path = path};
  }

  TempDir dir_;
  int scripts_ = 0;
};

TEST_F(ProcessFixture, ExchangesLinesAndSeesEndOfInput) {
  Process cat(script("exec cat\n"));
  ASSERT_TRUE(cat.started()) << cat.startError();
  ASSERT_TRUE(cat.writeStdin("first\nsecond\n"));
  EXPECT_EQ(cat.readStdoutLine(), "first");
  EXPECT_EQ(cat.readStdoutLine(), "second");
  ASSERT_TRUE(cat.writeStdin("no newline"));
  cat.closeStdin();
  EXPECT_EQ(cat.readStdoutLine(), std::nullopt);
  EXPECT_EQ(cat.readAllStdout(), "no newline");
  EXPECT_EQ(cat.waitExit(), 0);
  EXPECT_EQ(cat.waitExit(), 0);
}

TEST_F(ProcessFixture, ReportsExitCodeAndStandardError) {
  Process p(script("echo out; echo err >&2; exit 3\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.waitExit(), 3);
  EXPECT_EQ(p.readAllStdout(), "out\n");
  EXPECT_EQ(p.readAllStderr(), "err\n");
}

TEST_F(ProcessFixture, PassesArgumentsUnchanged) {
  ProcessOptions options = script("for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  options.args = {"a b", "\"q\"; rm -rf /", "", "$HOME"};
  Process p(options);
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.readAllStdout(), "[a b][\"q\"; rm -rf /][][$HOME]");
}

TEST_F(ProcessFixture, AppliesEnvironmentAndWorkingDirectory) {
  ProcessOptions options = script("echo \"${FOO-unset}|${HOME-unset}|$(pwd)\"\n");
  options.env = {{"FOO", "bar"}, {"HOME", std::nullopt}};
  options.workingDir = dir_.path();
  Process p(options);
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.readStdoutLine(), "bar|unset|" + dir_.path());
}

TEST_F(ProcessFixture, SignalEndsTheChild) {
  Process p(script("exec sleep 30\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.waitExit(50ms), std::nullopt);
  ASSERT_TRUE(p.sendSignal(SIGTERM));
  EXPECT_EQ(p.waitExit(), -SIGTERM);
  EXPECT_FALSE(p.sendSignal(SIGTERM));
}

TEST_F(ProcessFixture, ReadLineTimesOut) {
  Process p(script("exec sleep 30\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.readStdoutLine(20ms), std::nullopt);
  EXPECT_EQ(p.readAllStdout(20ms), std::nullopt);
}

TEST_F(ProcessFixture, DestructionKillsAndReaps) {
  pid_t pid;
  {
    Process p(script("exec sleep 30\n"));
    ASSERT_TRUE(p.started()) << p.startError();
    pid = p.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessFixture, WaitingDrainsLargeOutput) {
  // Far more than a pipe holds: the child can only exit if the wait reads.
  Process p(script("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(p.readAllStdout().value_or("").size(), 5000000u);
  EXPECT_EQ(p.readAllStderr().value_or("").size(), 3000000u);
}

TEST_F(ProcessFixture, WritingLargeInputDrainsOutput) {
  Process cat(script("exec cat\n"));
  ASSERT_TRUE(cat.started()) << cat.startError();
  std::string input;
  for (int i = 0; input.size() < 4000000; ++i) input += std::to_string(i) + "\n";
  ASSERT_TRUE(cat.writeStdin(input));
  cat.closeStdin();
  EXPECT_EQ(cat.readAllStdout(), input);
}

TEST_F(ProcessFixture, WriteFailsOnceChildClosedInput) {
  Process p(script("exec 0<&-; echo closed; exec sleep 30\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  ASSERT_EQ(p.readStdoutLine(), "closed");
  EXPECT_FALSE(p.writeStdin("x\n"));
}

// The child gets default signal dispositions although the test ignores
// SIGPIPE: a write after closeStdout ends the shell with SIGPIPE.
TEST_F(ProcessFixture, ClosedStdoutBreaksChildWrites) {
  Process p(script("read a; echo first; read b; echo second; echo survived >&2\n"));
  ASSERT_TRUE(p.started()) << p.startError();
  ASSERT_TRUE(p.writeStdin("1\n"));
  ASSERT_EQ(p.readStdoutLine(), "first");
  p.closeStdout();
  ASSERT_TRUE(p.writeStdin("2\n"));
  EXPECT_EQ(p.waitExit(), -SIGPIPE);
  EXPECT_EQ(p.readAllStderr(), "");
}

TEST_F(ProcessFixture, ChildInheritsOnlyTheThreePipes) {
  // A descriptor without FD_CLOEXEC, as code under test might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 50), 50);
  ::close(fd);
  Process p(script("if [ -e /dev/fd/50 ]; then echo leaked; else echo closed; fi\n"));
  ::close(50);
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.readStdoutLine(), "closed");
}

TEST_F(ProcessFixture, MissingProgramDoesNotStart) {
  Process p(ProcessOptions{.path = dir_.file("missing")});
  EXPECT_FALSE(p.started());
  EXPECT_NE(p.startError().find("missing"), std::string::npos) << p.startError();
  EXPECT_EQ(p.startError(), "start " + dir_.file("missing") + ": " + std::strerror(ENOENT));
  EXPECT_EQ(p.waitExit(10ms), std::nullopt);
}

TEST(TempDir, RemovesEverythingInside) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(dir.file("a/b"));
    ASSERT_TRUE(writeScript(dir.file("a/b/run.sh"), "#!/bin/sh\n"));
    EXPECT_EQ(std::filesystem::status(dir.file("a/b/run.sh")).permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace fixtures
