// Children started through spawn(), running real programs: what reaches
// them and what keeps them from starting.
#include "subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "posix.h"
#include "process.h"

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fixtures::TempDir;
using fixtures::writeScript;

std::string readToEnd(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// How a child ended and what it wrote on standard output and error.
struct Finished {
  int waitStatus = -1;
  std::string output;
};

// Runs `path` to its end with both its output streams on one pipe.
Finished run(const std::string& path, const std::vector<std::string>& args,
             SpawnOptions options = {}) {
  Finished finished;
  Result<Pipe> output = makePipe();
  if (!output.ok()) {
    ADD_FAILURE() << output.error().text();
    return finished;
  }
  options.stdio[1] = options.stdio[2] = output->write.get();
  Result<pid_t> pid = spawn(path, args, options);
  output->write.reset();
  if (!pid.ok()) {
    ADD_FAILURE() << pid.error().text();
    return finished;
  }
  finished.output = readToEnd(output->read.get());
  ::waitpid(*pid, &finished.waitStatus, 0);
  return finished;
}

// A socket left open without close-on-exec at descriptor 57, as a library's
// connection might be.
UniqueFd leakedSocket() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (!socket || ::dup2(socket.get(), 57) != 57) return UniqueFd();
  return UniqueFd(57);
}

TEST(Spawn, OnlyTheStandardDescriptorsReachTheChild) {
  UniqueFd leaked = leakedSocket();
  ASSERT_TRUE(leaked.valid());
  // ls lists its own descriptors: the ones it inherited and its directory.
  Finished ls = run("/bin/sh", {"-c", "ls /dev/fd/"});
  EXPECT_EQ(ls.waitStatus, 0) << ls.output;
  std::set<std::string> fds = linesOf(ls.output);
  EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u) << ls.output;
  EXPECT_EQ(fds.count("57"), 0u) << ls.output;
  EXPECT_LE(fds.size(), 4u) << "nothing but the standard three and the listed directory\n"
                            << ls.output;
}

// Where the C library cannot close a range of descriptors in one action,
// each open one gets its own.
TEST(CloseActions, OpenDescriptorsDoNotReachTheChild) {
  UniqueFd leaked = leakedSocket();
  ASSERT_TRUE(leaked.valid());
  Result<Pipe> out = makePipe();
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Not close-on-exec, like the socket: only a close action keeps it out.
  ASSERT_EQ(::fcntl(out->write.get(), F_SETFD, 0), 0);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, out->write.get(), 2), 0);
  EXPECT_EQ(addCloseActionsForOpenDescriptors(&actions, 3), 0);
  // ls lists its own descriptors: the ones it inherited and its directory.
  const char* argv[] = {"/bin/sh", "-c", "ls /dev/fd/", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  leaked.reset();
  out->write.reset();
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  std::string listing = readToEnd(out->read.get());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << listing;

  std::set<std::string> fds = linesOf(listing);
  EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u) << listing;
  EXPECT_EQ(fds.count("57"), 0u) << listing;
  EXPECT_LE(fds.size(), 4u) << "nothing but the standard three and the listed directory\n"
                            << listing;
}

// Each script touches a file when it runs, so that a start shows.
struct SpawnRefusal : ::testing::Test {
  TempDir dir;
  std::string script = dir.file("script");
  std::string ran = dir.file("ran");

  void SetUp() override { ASSERT_TRUE(writeScript(script, "#!/bin/sh\ntouch " + ran + "\n")); }

  // The error of a start that must not happen.
  std::string refusal(const std::string& path, const std::vector<std::string>& args,
                      const SpawnOptions& options = {}) {
    Result<pid_t> pid = spawn(path, args, options);
    if (pid.ok()) {
      ::waitpid(*pid, nullptr, 0);
      return "started";
    }
    return pid.error().text();
  }
};

TEST_F(SpawnRefusal, NulBytesStartNothing) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {script + "\0x"s, {}, "path holds a NUL byte: Invalid argument"},
      {script, {"a\0b"s}, "argument 1 holds a NUL byte: Invalid argument"},
      {script, {"ok", "\0"s}, "argument 2 holds a NUL byte: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(refusal(c.path, c.args), c.error);
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

TEST_F(SpawnRefusal, FailedPreparationStartsNothing) {
  // -1 cannot become the child's standard output; a child started anyway
  // would write into this process's own.
  EXPECT_EQ(refusal(script, {}, {.stdio = {kNullDevice, -1, STDERR_FILENO}}),
            std::string("prepare start: ") + std::strerror(EBADF));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(SpawnRefusal, MissingProgramNamesThePath) {
  for (const std::string& missing : {dir.file("missing"), "vexlor-no-such-program"s}) {
    EXPECT_EQ(refusal(missing, {}), missing + ": No such file or directory");
  }
}

TEST(Spawn, LooksUpANameWithoutSlashInPath) {
  Finished sh = run("sh", {"-c", "echo found"});
  EXPECT_EQ(sh.waitStatus, 0);
  EXPECT_EQ(sh.output, "found\n");
}

// The shell signals itself: a signal blocked or ignored here must still end
// it, except one ignored here that the options leave alone.
TEST(Spawn, ChildGetsAnEmptyMaskAndDefaultDispositions) {
  struct Case {
    int signal;
    bool blockedHere;  // else ignored here
    bool resetAllSignals;
    bool ends;
  };
  const Case cases[] = {
      {SIGINT, true, false, true},     // kovad blocks it in its threads
      {SIGTERM, true, false, true},    // as any other blocked signal
      {SIGPIPE, false, false, true},   // kovad and the tests ignore it
      {SIGUSR1, false, false, false},  // ignored here otherwise: stays ignored
      {SIGUSR1, false, true, true},    // unless every signal gets its default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    sigset_t only, mask;
    sigemptyset(&only);
    sigaddset(&only, c.signal);
    struct sigaction ignore = {}, disposition = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, c.blockedHere ? &only : nullptr, &mask), 0);
    ASSERT_EQ(sigaction(c.signal, c.blockedHere ? nullptr : &ignore, &disposition), 0);
    Finished sh = run("/bin/sh", {"-c", "kill -" + std::to_string(c.signal) + " $$; echo survived"},
                      {.resetAllSignals = c.resetAllSignals});
    sigaction(c.signal, &disposition, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (c.ends) {
      EXPECT_TRUE(WIFSIGNALED(sh.waitStatus) && WTERMSIG(sh.waitStatus) == c.signal)
          << sh.waitStatus << " " << sh.output;
    } else {
      EXPECT_EQ(sh.waitStatus, 0);
      EXPECT_EQ(sh.output, "survived\n");
    }
  }
}

TEST(Spawn, AppliesEnvironmentWorkingDirectoryAndProcessGroup) {
  TempDir dir;
  // "kill -0 -<pid>" finds a process group only if the shell leads one.
  const std::string script =
      "echo \"${FOO-unset}|${HOME-unset}|$(pwd)\"\n"
      "kill -0 -$$ 2>/dev/null && echo leader\n"
      "exit 0\n";
  Finished own = run("/bin/sh", {"-c", script},
                     {.environment = std::vector<std::string>{"FOO=bar"},
                      .workingDirectory = dir.path(),
                      .newProcessGroup = true});
  EXPECT_EQ(own.output, "bar|unset|" + dir.path() + "\nleader\n");
  Finished inherited = run("/bin/sh", {"-c", "kill -0 -$$ 2>/dev/null && echo leader; exit 0"});
  EXPECT_EQ(inherited.output, "");
}

TEST(Spawn, RetriesWhileTheProgramIsOpenForWriting) {
  TempDir dir;
  const std::string script = dir.file("script");
  ASSERT_TRUE(writeScript(script, "#!/bin/sh\necho ran\n"));
  UniqueFd writer(::open(script.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  Result<pid_t> busy = spawn(script, {});
  if (busy.ok()) {
    ::waitpid(*busy, nullptr, 0);
    GTEST_SKIP() << "this system runs programs that are open for writing";
  }
  EXPECT_EQ(busy.error().text(), script + ": " + std::strerror(ETXTBSY));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    writer.reset();
  });
  Finished retried = run(script, {}, {.retryWhileBusy = true});
  closer.join();
  EXPECT_EQ(retried.waitStatus, 0);
  EXPECT_EQ(retried.output, "ran\n");
}

}  // namespace
}  // namespace support
