// A child process for process-level tests, with its three standard streams
// connected to this process through pipes.
//
//   fixtures::Process kovad({.path = std::string(VEXLOR_BIN_DIR) + "/kovad"});
//   ASSERT_TRUE(kovad.started()) << kovad.startError();
//   ASSERT_TRUE(kovad.writeStdin("{\"id\":\"1\",\"method\":\"ping\"}\n"));
//   EXPECT_EQ(kovad.readStdoutLine(), R"({"id":"1","result":{}})");
//   kovad.closeStdin();
//   EXPECT_EQ(kovad.waitExit(), 0);
//
// The program is started directly (no shell) in a process group of its own,
// with default signal dispositions, an empty signal mask, and no descriptors
// of this process other than the three pipes. Nothing is read in the
// background: output accumulates in the pipe until a call below waits, and
// every waiting call (writing input included) drains both output pipes into
// buffers, so a child that writes much output never blocks while the test
// waits for something else. A test that wants the child blocked on a full
// pipe simply makes no call.
//
// Creating a Process makes this test program ignore SIGPIPE, so that writing
// to a child that has closed its input fails instead of ending the test.
//
// Not thread-safe: use one Process from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix.h"

namespace fixtures {

// Every member has a default, so designated initializers may leave any out.
struct ProcessOptions {
  // A path without "/" is looked up in PATH.
  std::string path{};
  // The arguments after argv[0], which is `path`.
  std::vector<std::string> args{};
  // Changes to this process's environment: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // Start from an empty environment instead (`env` still applies).
  bool clearEnv = false;
  // Empty: this process's working directory.
  std::string workingDir{};
  // Hands the child its standard input and standard output with O_NONBLOCK
  // set, as some hosts do (the flag lives on the open pipe end, which the
  // child shares with whoever else holds it).
  bool nonBlockingStdio = false;
};

class Process {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

  explicit Process(const ProcessOptions& options);
  // Kills the process group with SIGKILL if the child has not been reaped,
  // and reaps the child.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // Why the program could not be started ("" when it was).
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input. False when the
  // child has closed it (EPIPE), stdin was closed, or `timeout` passed; the
  // part not written is then dropped.
  bool writeStdin(std::string_view bytes, Duration timeout = kDefaultTimeout);
  // Closes the child's standard input, so that it reads end of file.
  void closeStdin();

  // The next line of standard output without its "\n"; nullopt when
  // `timeout` passes first or output ends (a last line without "\n" stays
  // for readAllStdout).
  std::optional<std::string> readStdoutLine(Duration timeout = kDefaultTimeout);
  // Everything on standard output (or standard error) not read yet, once the
  // child has closed it; nullopt when `timeout` passes first, the data read
  // so far being kept. A grandchild that inherited the stream keeps it open.
  std::optional<std::string> readAllStdout(Duration timeout = kDefaultTimeout);
  std::optional<std::string> readAllStderr(Duration timeout = kDefaultTimeout);
  // What has arrived on standard error so far and was not read yet, without
  // waiting and without consuming it (for failure messages).
  std::string stderrSoFar();

  // Closes this side of the standard output pipe: the child's next write
  // fails with EPIPE (or SIGPIPE ends it). Unread output is dropped.
  void closeStdout();

  // Sends `signal` to the child only (not to its process group). False once
  // the child has been reaped.
  bool sendSignal(int signal);

  // The exit code, or minus the signal number that ended the child; nullopt
  // when `timeout` passes first. Output keeps being drained while waiting.
  // Once known, the status is returned again on later calls.
  std::optional<int> waitExit(Duration timeout = kDefaultTimeout);

 private:
  struct Stream {
    support::UniqueFd fd;
    std::string buffer;
    bool eof = false;
  };
  using Clock = std::chrono::steady_clock;

  // Moves bytes between the pipes and the buffers until `done` holds or
  // `deadline` passes; returns the last value of `done`.
  template <typename Done>
  bool pump(Clock::time_point deadline, Done done);
  void readSome(Stream& stream);
  void writeSome();
  void reap(bool block);
  std::optional<std::string> readAll(Stream& stream, Duration timeout);

  pid_t pid_ = -1;
  std::string startError_;
  support::UniqueFd stdinFd_;
  std::string pendingInput_;
  bool inputFailed_ = false;
  Stream stdout_;
  Stream stderr_;
  std::optional<int> exitStatus_;
};

// Writes `content` (the whole file, "#!/bin/sh" line included) to `path`
// with mode 0755. Reports a test failure and returns false when it cannot.
bool writeScript(const std::string& path, std::string_view content);

// A fresh directory, removed with everything in it when this goes away.
// It lies under /tmp so that Unix-socket paths inside it stay short.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, with symbolic links resolved ("" if it could not be made).
  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace fixtures
