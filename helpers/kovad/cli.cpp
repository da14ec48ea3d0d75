// The kova-tool runner: finding the executable and running it to its end.
#include "cli.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "platform.h"
#include "subprocess.h"
#include "text.h"

namespace kovad {

using support::Error;
using support::Result;

namespace {

constexpr const char* kToolName = "kova-tool";

// Reads both pipes to their end, side by side, so a child that fills one
// pipe while we wait on the other cannot block. The bytes go straight into
// chunks that never move, however much the tool writes.
support::Status collect(int outFd, int errFd, support::ChunkedText& out,
                        support::ChunkedText& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  support::ChunkedText* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errnoError("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = sinks[i]->readFrom(fds[i].fd);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return support::errnoError("read", errno);
      }
      if (got == 0) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return {};
}

Result<processOutcome> runProcess(const std::string& path, const std::vector<std::string>& args) {
  auto out = support::makePipe();
  if (!out) return out.error();
  auto err = support::makePipe();
  if (!err) return err.error();
  auto pid = support::spawn(path, args,
                            {.stdio = {support::kNullDevice, out->write.get(), err->write.get()}});
  if (!pid) return pid.error();
  // Our copies of the write ends would keep the reads below from ever
  // seeing the end.
  out->write.reset();
  err->write.reset();
  return finishProcess(*pid, std::move(out->read), std::move(err->read));
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace

Result<processOutcome> finishProcess(pid_t pid, support::UniqueFd out, support::UniqueFd err) {
  processOutcome outcome;
  support::Status collected = collect(out.get(), err.get(), outcome.out, outcome.err);
  // Closed before the wait: after a failed read the child may be blocked on
  // a full pipe, and only a pipe without reader ends that.
  out.reset();
  err.reset();
  while (::waitpid(pid, &outcome.waitStatus, 0) < 0) {
    if (errno != EINTR) return support::errnoError("wait", errno);
  }
  if (!collected) return collected.error();
  return outcome;
}

Result<std::string> resolveCLIPath() {
  std::string override(support::trimSpace(processEnv("VEXLOR_KOVA_TOOL_PATH")));
  if (!override.empty()) return override;

  const startPaths& start = processStartPaths();
  if (!start.executable) return start.executable.error().wrap("resolve kovad path");
  std::string path = *start.executable;
  if (path.empty() || path[0] != '/') {
    if (!start.workingDirectory) return start.workingDirectory.error().wrap("resolve kovad path");
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    path = *start.workingDirectory + "/" + path;
  }
  // An unresolvable link is not an error: the path as reported still names
  // a directory to look in.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  std::string dir = directoryOf(path);
  std::string tool = (dir == "/" ? dir : dir + "/") + kToolName;
  struct stat st;
  if (::stat(tool.c_str(), &st) != 0) {
    const int error = errno;
    return support::errnoError("stat " + tool, error)
        .wrap(std::string(kToolName) + " not found next to kovad");
  }
  return tool;
}

Result<wire::cliExecResult> runCLI(const std::string& path, const std::vector<std::string>& args) {
  auto outcome = runProcess(path, args);
  if (!outcome) return outcome.error().wrap(std::string("run ") + kToolName);

  wire::cliExecResult result;
  if (WIFEXITED(outcome->waitStatus)) {
    result.ExitCode = WEXITSTATUS(outcome->waitStatus);
  } else if (WIFSIGNALED(outcome->waitStatus)) {
    result.ExitCode = -1;
  } else {
    return Error("unexpected wait status").wrap(std::string("run ") + kToolName);
  }
  result.Stdout = std::move(outcome->out);
  result.Stderr = std::move(outcome->err);
  return result;
}

}  // namespace kovad
