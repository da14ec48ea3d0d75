#include "subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "posix.h"

#if defined(__APPLE__)
#include <Availability.h>
#endif

extern char** environ;

namespace support {
namespace {

// Keeps every descriptor from 3 up out of the child: network connections,
// the pipes of other children and whatever a library opened without
// close-on-exec.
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

// Has the child start in `directory`.
int changeDirectory(posix_spawn_file_actions_t* actions, const char* directory) {
#if defined(__APPLE__) && __MAC_OS_X_VERSION_MIN_REQUIRED >= 260000
  // macOS 26 gives the call its standard name and deprecates the old one.
  return posix_spawn_file_actions_addchdir(actions, directory);
#elif defined(__APPLE__)
  // A build for systems before macOS 26 (the shipped one targets macOS 11)
  // has only the old name, which an SDK from macOS 26 on marks deprecated:
  // with warnings as errors that alone would stop the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return posix_spawn_file_actions_addchdir_np(actions, directory);
#pragma GCC diagnostic pop
#else
  return posix_spawn_file_actions_addchdir_np(actions, directory);
#endif
}

// The file actions and attributes of one start, destroyed on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int actionsInit = -1;
  int attrInit = -1;

  SpawnPlan() {
    actionsInit = posix_spawn_file_actions_init(&actions);
    attrInit = posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    if (actionsInit == 0) posix_spawn_file_actions_destroy(&actions);
    if (attrInit == 0) posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Fills `plan` step by step and returns the error number of the first step
// that fails, or 0. Any failure must stop the start: a redirection left out
// would hand the child this process's own standard streams, which may carry
// a protocol (kovad's do).
int prepareStart(SpawnPlan& plan, const SpawnOptions& options) {
  int rc = plan.actionsInit != 0 ? plan.actionsInit : plan.attrInit;
  // kovad blocks SIGINT in its threads and ignores SIGPIPE, and ignored
  // signals stay ignored across exec.
  sigset_t none, defaults;
  sigemptyset(&none);
  if (options.resetAllSignals) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&plan.attr, &defaults);
  if (rc == 0 && options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&plan.attr, 0);
  }
  for (int target = 0; target < 3 && rc == 0; ++target) {
    const int fd = options.stdio[static_cast<size_t>(target)];
    rc = fd == kNullDevice ? posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null",
                                                              target == 0 ? O_RDONLY : O_WRONLY, 0)
                           : posix_spawn_file_actions_adddup2(&plan.actions, fd, target);
  }
  if (rc == 0) rc = keepOnlyStandardDescriptors(&plan.actions, flags);
  if (rc == 0 && !options.workingDirectory.empty()) {
    rc = changeDirectory(&plan.actions, options.workingDirectory.c_str());
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&plan.attr, flags);
  return rc;
}

// The null-terminated array of C strings that exec takes.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  // The C strings handed to the child would end at the first NUL: the
  // program would run with other arguments than asked for.
  if (path.find('\0') != std::string::npos) return errnoError("path holds a NUL byte", EINVAL);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return errnoError("argument " + std::to_string(i + 1) + " holds a NUL byte", EINVAL);
    }
  }

  SpawnPlan plan;
  if (int rc = prepareStart(plan, options); rc != 0) return errnoError("prepare start", rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) envp = pointersTo(*options.environment);
  char** env = options.environment ? envp.data() : environ;

  // A path without "/" is looked up in PATH, as a shell would.
  const bool search = path.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    rc = search ? posix_spawnp(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), env)
                : posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), env);
    if (rc != ETXTBSY || !options.retryWhileBusy || attempt == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) return errnoError(path, rc);
  return pid;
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

}  // namespace support
