// The kova-tool runner: finding the executable and running it to its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "credentials.h"
#include "platform.h"
#include "service.h"
#include "text.h"

extern char** environ;

namespace kovad {

using support::Error;
using support::Result;

namespace {

constexpr const char* kToolName = "kova-tool";

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Starting a child must not hand it any descriptor of ours besides the
// three standard ones: API connections and the pipes of this run included.
int closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr,
                          short& flags) {
#if defined(__APPLE__)
  (void)actions;
  (void)attr;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  (void)attr;
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

struct pipePair {
  int read = -1;
  int write = -1;
  ~pipePair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool makePipe(pipePair& p) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  // Close-on-exec keeps them out of children started by other threads.
  ::fcntl(p.read, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.write, F_SETFD, FD_CLOEXEC);
  return true;
}

struct processOutcome {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

// Reads both pipes to their end, side by side, so a child that fills one
// pipe while we wait on the other cannot block.
support::Status collect(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[64 * 1024];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return systemError("read");
      }
      if (got == 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  return {};
}

Result<processOutcome> runProcess(const std::string& path, const std::vector<std::string>& args) {
  pipePair outPipe, errPipe;
  if (!makePipe(outPipe) || !makePipe(errPipe)) return systemError("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // kovad blocks SIGINT in its threads and ignores SIGPIPE; the tool gets
  // the defaults back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe.write, 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe.write, 2);
  int rc = closeOtherDescriptors(&actions, &attr, flags);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) {
    // A path without "/" is looked up in PATH, as a shell would.
    rc = path.find('/') == std::string::npos
             ? posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
             : posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(path + ": " + std::strerror(rc));

  ::close(outPipe.write);
  outPipe.write = -1;
  ::close(errPipe.write);
  errPipe.write = -1;

  processOutcome outcome;
  support::Status collected = collect(outPipe.read, errPipe.read, outcome.out, outcome.err);
  while (::waitpid(pid, &outcome.waitStatus, 0) < 0) {
    if (errno != EINTR) return systemError("wait");
  }
  if (!collected) return collected.error();
  return outcome;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace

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
    return systemError("stat " + tool).wrap(std::string(kToolName) + " not found next to kovad");
  }
  return tool;
}

Result<cliExecResult> service::execCLI(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> lock(cliMu_);
  auto path = cliPath_();
  if (!path) return path.error();
  auto outcome = runProcess(*path, args);
  if (!outcome) return outcome.error().wrap(std::string("run ") + kToolName);

  cliExecResult result;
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
