#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace fixtures {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are closed on exec; the child gets its end through
// dup2, which clears that flag on the copy only.
bool makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(std::string(name).append("=").append(value));
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with stdin, stdout and stderr taken from `childFds`. Returns 0 or
// an error number.
int spawn(const ProcessOptions& options, const int childFds[3], pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    posix_spawn_file_actions_adddup2(&actions, childFds[target], target);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code in the test opened without FD_CLOEXEC (a
  // listening socket, say) must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  // Only the descriptors named in the file actions are inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  // The test ignores SIGPIPE, and ignored signals stay ignored across exec;
  // the child must see the dispositions it would get from a shell.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(options.path);
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  int err = 0;
  // A script written a moment ago can still be open for writing in a child
  // that another thread forked before its exec closed the descriptor.
  for (int attempt = 0; attempt < 100; ++attempt) {
    err = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
    if (err != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
    startError_ = "pipe: " + errnoText(errno);
  } else {
    if (options.nonBlockingStdio) {
      setNonBlocking(in[0]);
      setNonBlocking(out[1]);
    }
    const int childFds[3] = {in[0], out[1], err[1]};
    pid_t pid = -1;
    const int spawnErr = spawn(options, childFds, pid);
    if (spawnErr != 0) {
      startError_ = "start " + options.path + ": " + errnoText(spawnErr);
    } else {
      pid_ = pid;
    }
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (!started()) {
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return;
  }
  stdinFd_ = in[1];
  stdout_.fd = out[0];
  stderr_.fd = err[0];
  setNonBlocking(stdinFd_);
  setNonBlocking(stdout_.fd);
  setNonBlocking(stderr_.fd);
}

Process::~Process() {
  closeFd(stdinFd_);
  closeFd(stdout_.fd);
  closeFd(stderr_.fd);
  if (!started() || exitStatus_) return;
  // The whole group, so that helpers the child started do not linger.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap(/*block=*/true);
}

template <typename Done>
bool Process::pump(Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto now = Clock::now();
    pollfd fds[3];
    int count = 0;
    if (stdinFd_ >= 0 && !pendingInput_.empty()) fds[count++] = {stdinFd_, POLLOUT, 0};
    if (stdout_.fd >= 0) fds[count++] = {stdout_.fd, POLLIN, 0};
    if (stderr_.fd >= 0) fds[count++] = {stderr_.fd, POLLIN, 0};
    // The end of the child is no descriptor event, so a wait for it polls in
    // short steps. A deadline already passed still gets one pass without
    // waiting, which picks up what is in the pipes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10));
    const int ready = ::poll(fds, static_cast<nfds_t>(count), waitMs);
    for (int i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdinFd_) {
        writeSome();
      } else if (fds[i].fd == stdout_.fd) {
        readSome(stdout_);
      } else if (fds[i].fd == stderr_.fd) {
        readSome(stderr_);
      }
    }
    if (now >= deadline) return done();
  }
  return true;
}

bool Process::writeStdin(std::string_view bytes, Duration timeout) {
  if (stdinFd_ < 0 || inputFailed_) return false;
  pendingInput_.append(bytes);
  pump(Clock::now() + timeout, [this] { return pendingInput_.empty(); });
  const bool written = pendingInput_.empty() && !inputFailed_;
  pendingInput_.clear();
  return written;
}

void Process::closeStdin() {
  closeFd(stdinFd_);
  pendingInput_.clear();
}

std::optional<std::string> Process::readStdoutLine(Duration timeout) {
  size_t newline = std::string::npos;
  pump(Clock::now() + timeout, [&] {
    newline = stdout_.buffer.find('\n');
    return newline != std::string::npos || stdout_.fd < 0;
  });
  newline = stdout_.buffer.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = stdout_.buffer.substr(0, newline);
  stdout_.buffer.erase(0, newline + 1);
  return line;
}

std::optional<std::string> Process::readAll(Stream& stream, Duration timeout) {
  if (!pump(Clock::now() + timeout, [&] { return stream.fd < 0; })) return std::nullopt;
  if (!stream.eof) return std::nullopt;  // closed by closeStdout
  return std::exchange(stream.buffer, std::string());
}

std::optional<std::string> Process::readAllStdout(Duration timeout) {
  return readAll(stdout_, timeout);
}

std::optional<std::string> Process::readAllStderr(Duration timeout) {
  return readAll(stderr_, timeout);
}

std::string Process::stderrSoFar() {
  pump(Clock::now(), [] { return false; });
  return stderr_.buffer;
}

void Process::closeStdout() {
  closeFd(stdout_.fd);
  stdout_.buffer.clear();
}

bool Process::sendSignal(int signal) {
  if (!started() || exitStatus_) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<int> Process::waitExit(Duration timeout) {
  if (!started()) return std::nullopt;
  pump(Clock::now() + timeout, [this] {
    reap(/*block=*/false);
    return exitStatus_.has_value();
  });
  return exitStatus_;
}

void Process::readSome(Stream& stream) {
  char chunk[65536];
  while (stream.fd >= 0) {
    const ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
    if (n > 0) {
      stream.buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of file, or an error that ends the stream just the same.
    stream.eof = true;
    closeFd(stream.fd);
  }
}

void Process::writeSome() {
  while (!pendingInput_.empty() && stdinFd_ >= 0) {
    const ssize_t n = ::write(stdinFd_, pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EPIPE: the child closed its input or ended.
    inputFailed_ = true;
    pendingInput_.clear();
    closeFd(stdinFd_);
  }
}

void Process::reap(bool block) {
  if (!started() || exitStatus_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  if (WIFEXITED(status)) {
    exitStatus_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitStatus_ = -WTERMSIG(status);
  }
}

bool writeScript(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << errnoText(errno);
    return false;
  }
  bool ok = true;
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << errnoText(errno);
      ok = false;
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The umask may have taken bits away from the mode given to open.
  if (ok && ::fchmod(fd, 0755) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << errnoText(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/vexlor-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << errnoText(errno);
    return;
  }
  // On macOS /tmp is a link to /private/tmp; children report the real path.
  std::error_code ec;
  const auto real = std::filesystem::canonical(pattern, ec);
  path_ = ec ? pattern : real.string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace fixtures
