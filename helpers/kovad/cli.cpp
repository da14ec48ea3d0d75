// The kova-tool runner: finding the executable and running it to its end.
#include "cli.h"

#include <dirent.h>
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
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "platform.h"
#include "text.h"

extern char** environ;

namespace kovad {

using support::Error;
using support::Result;

namespace {

constexpr const char* kToolName = "kova-tool";

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Keeps every descriptor from 3 up out of the child: API connections, the
// pipes of this run and whatever a library opened without close-on-exec.
int keepOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short& flags) {
#if defined(__APPLE__)
  // Only the descriptors that the file actions name reach the child.
  (void)actions;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  (void)flags;
  return addCloseActionsForOpenDescriptors(actions, 3);
#endif
}

// The file actions and attributes of one start, destroyed on every path.
struct spawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int actionsInit = -1;
  int attrInit = -1;

  spawnPlan() {
    actionsInit = posix_spawn_file_actions_init(&actions);
    attrInit = posix_spawnattr_init(&attr);
  }
  ~spawnPlan() {
    if (actionsInit == 0) posix_spawn_file_actions_destroy(&actions);
    if (attrInit == 0) posix_spawnattr_destroy(&attr);
  }
  spawnPlan(const spawnPlan&) = delete;
  spawnPlan& operator=(const spawnPlan&) = delete;
};

// Fills `plan` step by step and returns the error number of the first step
// that fails, or 0. Any failure must stop the start: a redirection left out
// would hand the child kovad's own standard input and output, which carry
// the host's protocol.
int prepareStart(spawnPlan& plan, int outFd, int errFd) {
  int rc = plan.actionsInit != 0 ? plan.actionsInit : plan.attrInit;
  // kovad blocks SIGINT in its threads and ignores SIGPIPE; the tool gets
  // the defaults back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&plan.attr, &defaults);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, outFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, errFd, 2);
  if (rc == 0) rc = keepOnlyStandardDescriptors(&plan.actions, flags);
  if (rc == 0) rc = posix_spawnattr_setflags(&plan.attr, flags);
  return rc;
}

struct pipePair {
  int read = -1;
  int write = -1;
  ~pipePair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Both ends are close-on-exec from the start, so that a child started by
// another thread meanwhile cannot inherit them.
bool makePipe(pipePair& p) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return ::fcntl(p.read, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(p.write, F_SETFD, FD_CLOEXEC) == 0;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
#endif
}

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
  auto pid = startProcess(path, args, outPipe.write, errPipe.write);
  if (!pid) return pid.error();
  // Our copies of the write ends would keep the reads below from ever
  // seeing the end.
  ::close(outPipe.write);
  outPipe.write = -1;
  ::close(errPipe.write);
  errPipe.write = -1;
  return finishProcess(*pid, std::exchange(outPipe.read, -1), std::exchange(errPipe.read, -1));
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, int outFd,
                           int errFd) {
  // The C strings handed to the child would end at the first NUL: the tool
  // would run with other arguments than the host sent.
  const Error nul(std::strerror(EINVAL));
  if (path.find('\0') != std::string::npos) return nul.wrap("path holds a NUL byte");
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return nul.wrap("argument " + std::to_string(i + 1) + " holds a NUL byte");
    }
  }

  spawnPlan plan;
  if (int rc = prepareStart(plan, outFd, errFd); rc != 0) {
    return Error(std::strerror(rc)).wrap("prepare start");
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A path without "/" is looked up in PATH, as a shell would.
  int rc = path.find('/') == std::string::npos
               ? posix_spawnp(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), environ)
               : posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), environ);
  if (rc != 0) return Error(path + ": " + std::strerror(rc));
  return pid;
}

Result<processOutcome> finishProcess(pid_t pid, int outFd, int errFd) {
  processOutcome outcome;
  support::Status collected = collect(outFd, errFd, outcome.out, outcome.err);
  // Closed before the wait: after a failed read the child may be blocked on
  // a full pipe, and only a pipe without reader ends that.
  ::close(outFd);
  ::close(errFd);
  while (::waitpid(pid, &outcome.waitStatus, 0) < 0) {
    if (errno != EINTR) return systemError("wait");
  }
  if (!collected) return collected.error();
  return outcome;
}

int addCloseActionsForOpenDescriptors(posix_spawn_file_actions_t* actions, int lowest) {
#if defined(__APPLE__)
  const char* listing = "/dev/fd";
#else
  const char* listing = "/proc/self/fd";
#endif
  std::vector<int> found;
  if (DIR* dir = ::opendir(listing)) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < lowest || fd > INT_MAX || fd == own) {
        continue;
      }
      found.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  } else {
    // Without the list (no /proc in a container, say), every number below
    // the descriptor limit is asked in turn.
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > (1 << 20)) limit = 1 << 20;
    for (int fd = lowest; fd < limit; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) found.push_back(fd);
    }
  }
  for (int fd : found) {
    // Close-on-exec ones go at exec anyway, and one closed meanwhile needs
    // no action.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  }
  return 0;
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
    return systemError("stat " + tool).wrap(std::string(kToolName) + " not found next to kovad");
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
