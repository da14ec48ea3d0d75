#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "subprocess.h"

extern char** environ;

namespace fixtures {

namespace {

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

// The pipes of a child's standard input, output and error, each end
// close-on-exec: the child gets its ends as copies made by the start.
support::Result<std::array<support::Pipe, 3>> makeStdioPipes() {
  std::array<support::Pipe, 3> pipes;
  for (auto& pipe : pipes) {
    auto made = support::makePipe();
    if (!made) return made.error();
    pipe = std::move(*made);
  }
  return pipes;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto pipes = makeStdioPipes();
  if (!pipes) {
    startError_ = pipes.error().text();
    return;
  }
  auto& [in, out, err] = *pipes;
  if (options.nonBlockingStdio) {
    setNonBlocking(in.read.get());
    setNonBlocking(out.write.get());
  }
  auto pid = support::spawn(options.path, options.args,
                            {.stdio = {in.read.get(), out.write.get(), err.write.get()},
                             .environment = childEnvironment(options),
                             .workingDirectory = options.workingDir,
                             .newProcessGroup = true,
                             // The test ignores SIGPIPE; the child must see the
                             // dispositions it would get from a shell.
                             .resetAllSignals = true,
                             // Tests run scripts they have just written.
                             .retryWhileBusy = true});
  // The child's ends close here on return: only the child holds them then.
  if (!pid) {
    startError_ = "start " + pid.error().text();
    return;
  }
  pid_ = *pid;
  stdinFd_ = std::move(in.write);
  stdout_.fd = std::move(out.read);
  stderr_.fd = std::move(err.read);
  setNonBlocking(stdinFd_.get());
  setNonBlocking(stdout_.fd.get());
  setNonBlocking(stderr_.fd.get());
}

Process::~Process() {
  stdinFd_.reset();
  stdout_.fd.reset();
  stderr_.fd.reset();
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
    if (stdinFd_ && !pendingInput_.empty()) fds[count++] = {stdinFd_.get(), POLLOUT, 0};
    if (stdout_.fd) fds[count++] = {stdout_.fd.get(), POLLIN, 0};
    if (stderr_.fd) fds[count++] = {stderr_.fd.get(), POLLIN, 0};
    // The end of the child is no descriptor event, so a wait for it polls in
    // short steps. A deadline already passed still gets one pass without
    // waiting, which picks up what is in the pipes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10));
    const int ready = ::poll(fds, static_cast<nfds_t>(count), waitMs);
    for (int i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdinFd_.get()) {
        writeSome();
      } else if (fds[i].fd == stdout_.fd.get()) {
        readSome(stdout_);
      } else if (fds[i].fd == stderr_.fd.get()) {
        readSome(stderr_);
      }
    }
    if (now >= deadline) return done();
  }
  return true;
}

bool Process::writeStdin(std::string_view bytes, Duration timeout) {
  if (!stdinFd_ || inputFailed_) return false;
  pendingInput_.append(bytes);
  pump(Clock::now() + timeout, [this] { return pendingInput_.empty(); });
  const bool written = pendingInput_.empty() && !inputFailed_;
  pendingInput_.clear();
  return written;
}

void Process::closeStdin() {
  stdinFd_.reset();
  pendingInput_.clear();
}

std::optional<std::string> Process::readStdoutLine(Duration timeout) {
  size_t newline = std::string::npos;
  pump(Clock::now() + timeout, [&] {
    newline = stdout_.buffer.find('\n');
    return newline != std::string::npos || !stdout_.fd;
  });
  newline = stdout_.buffer.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = stdout_.buffer.substr(0, newline);
  stdout_.buffer.erase(0, newline + 1);
  return line;
}

std::optional<std::string> Process::readAll(Stream& stream, Duration timeout) {
  if (!pump(Clock::now() + timeout, [&] { return !stream.fd; })) return std::nullopt;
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
  stdout_.fd.reset();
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
  while (stream.fd) {
    const ssize_t n = ::read(stream.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      stream.buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of file, or an error that ends the stream just the same.
    stream.eof = true;
    stream.fd.reset();
  }
}

void Process::writeSome() {
  while (!pendingInput_.empty() && stdinFd_) {
    const ssize_t n = ::write(stdinFd_.get(), pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EPIPE: the child closed its input or ended.
    inputFailed_ = true;
    pendingInput_.clear();
    stdinFd_.reset();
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
  auto fail = [&path](const char* step) {
    const int error = errno;
    ADD_FAILURE() << support::errnoError(std::string(step) + " " + path, error).text();
    return false;
  };
  const support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return fail("create");
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The umask may have taken bits away from the mode given to open.
  if (::fchmod(fd.get(), 0755) != 0) return fail("chmod");
  return true;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/vexlor-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << support::errnoError("mkdtemp", errno).text();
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
