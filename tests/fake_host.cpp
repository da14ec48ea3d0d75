#include "fake_host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

namespace fixtures {
namespace {

sockaddr_un addressOf(const std::string& path) {
  std::optional<sockaddr_un> address = support::unixSocketAddress(path);
  if (!address) throw std::runtime_error("socket path too long");
  return *address;
}

// Throws the error of the call that just failed, naming `what` it did.
[[noreturn]] void throwErrno(const std::string& what) {
  const int error = errno;
  throw std::runtime_error(support::errnoError(what, error).text());
}

support::UniqueFd listenAt(const std::string& path, int backlog = 16) {
  unlink(path.c_str());
  support::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) throwErrno("socket");
  sockaddr_un address = addressOf(path);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), backlog) != 0) {
    throwErrno("listen at " + path);
  }
  return fd;
}

// Whether `fd` became readable (or hung up) before anything happened on
// `stopFd` and before `timeoutMs` passed.
bool waitReadable(int fd, int stopFd, int timeoutMs = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A closed stop pipe shows only POLLHUP.
    return fds[1].revents == 0;
  }
}

// Whether the other end of `fd` hung up before anything happened on
// `stopFd`; reads nothing from `fd`. Asking for no event leaves only those
// poll always reports: the hang-up and errors.
bool waitHangUp(int fd, int stopFd) {
  pollfd fds[2] = {{fd, 0, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return fds[1].revents == 0;
  }
}

}  // namespace

HostAnswer HostAnswer::reply(const std::string& line) { return raw(line + "\n"); }

HostAnswer HostAnswer::raw(const std::string& bytes) {
  HostAnswer answer;
  answer.bytes = bytes;
  return answer;
}

HostAnswer HostAnswer::rawThenAwaitHangUp(const std::string& bytes) {
  HostAnswer answer = raw(bytes);
  answer.then = Then::awaitHangUp;
  return answer;
}

HostAnswer HostAnswer::closeAtOnce() { return raw(""); }

HostAnswer HostAnswer::silence() { return rawThenAwaitHangUp(""); }

HostAnswer HostAnswer::trickle(const std::string& bytes, std::chrono::milliseconds gap) {
  HostAnswer answer = raw(bytes);
  answer.byteGap = gap;
  return answer;
}

HostAnswer HostAnswer::reset() {
  HostAnswer answer;
  answer.then = Then::reset;
  return answer;
}

HostAnswer HostAnswer::neverReads() {
  HostAnswer answer;
  answer.then = Then::ignore;
  return answer;
}

FakeHost::FakeHost(std::string path, std::vector<HostAnswer> answers,
                   std::chrono::milliseconds startAfter)
    : path_(std::move(path)), answers_(std::move(answers)), startAfter_(startAfter) {
  if (answers_.empty()) answers_.push_back(HostAnswer::closeAtOnce());
  auto stopPipe = support::makePipe();
  if (!stopPipe) throw std::runtime_error(stopPipe.error().text());
  stopPipe_ = std::move(*stopPipe);
  // Listening before the constructor returns spares the tests a wait.
  if (startAfter_.count() == 0) listenFd_ = listenAt(path_);
  thread_ = std::thread([this] { run(); });
}

FakeHost::~FakeHost() {
  char stop = 's';
  (void)!write(stopPipe_.write.get(), &stop, 1);
  thread_.join();
  if (listenFd_) {
    listenFd_.reset();
    unlink(path_.c_str());
  }
}

std::vector<FakeHost::Connection> FakeHost::waitForConnections(size_t count,
                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return finished_.size() >= count; });
  return finished_;
}

std::vector<FakeHost::Connection> FakeHost::connections() {
  std::lock_guard lock(mu_);
  return finished_;
}

bool FakeHost::pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return true;
  pollfd stop{stopPipe_.read.get(), POLLIN, 0};
  return poll(&stop, 1, static_cast<int>(duration.count())) == 0;
}

void FakeHost::run() {
  if (!listenFd_) {
    if (!pause(startAfter_)) return;
    // The destructor reads this only after joining the thread.
    listenFd_ = listenAt(path_);
  }
  for (size_t index = 0;; ++index) {
    if (!waitReadable(listenFd_.get(), stopPipe_.read.get())) return;
    int connection = accept(listenFd_.get(), nullptr, nullptr);
    if (connection < 0) return;
    serve(connection, answers_[std::min(index, answers_.size() - 1)]);
  }
}

void FakeHost::serve(int connection, const HostAnswer& answer) {
  Connection seen;
  seen.accepted = std::chrono::steady_clock::now();
  auto finish = [&] {
    close(connection);
    std::lock_guard lock(mu_);
    finished_.push_back(seen);
    changed_.notify_all();
  };

  if (answer.then == HostAnswer::Then::ignore) {
    seen.hungUp = waitHangUp(connection, stopPipe_.read.get());
    finish();
    return;
  }
  if (!pause(answer.readDelay)) {
    finish();
    return;
  }

  char buffer[64 * 1024];
  if (answer.then == HostAnswer::Then::reset) {
    // Closing with unread bytes is what makes the kernel reset a Unix-domain
    // connection; the zero linger does the same for the other families.
    while (seen.received.find('\n') == std::string::npos) {
      if (!waitReadable(connection, stopPipe_.read.get())) break;
      ssize_t count = recv(connection, buffer, sizeof buffer, MSG_PEEK);
      if (count <= 0) break;
      seen.received.assign(buffer, static_cast<size_t>(count));
      if (seen.received.find('\n') == std::string::npos && !pause(std::chrono::milliseconds(5))) {
        break;
      }
    }
    linger abort{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    finish();
    return;
  }

  while (seen.received.find('\n') == std::string::npos) {
    if (!waitReadable(connection, stopPipe_.read.get())) break;
    ssize_t count = read(connection, buffer, sizeof buffer);
    if (count <= 0) break;
    seen.received.append(buffer, static_cast<size_t>(count));
  }

  bool going = pause(answer.firstDelay);
  for (size_t offset = 0; going && offset < answer.bytes.size();) {
    size_t size = answer.bytes.size() - offset;
    if (answer.byteGap.count() > 0) {
      going = pause(answer.byteGap);
      size = 1;
    }
    if (!going) break;
    ssize_t count = send(connection, answer.bytes.data() + offset, size, MSG_NOSIGNAL);
    if (count <= 0) break;
    offset += static_cast<size_t>(count);
  }

  if (answer.then == HostAnswer::Then::awaitHangUp) {
    for (;;) {
      if (!waitReadable(connection, stopPipe_.read.get())) {
        // Told to stop: keep what already arrived.
        ssize_t count;
        while ((count = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
          seen.received.append(buffer, static_cast<size_t>(count));
        }
        seen.hungUp = count == 0;
        break;
      }
      ssize_t count = read(connection, buffer, sizeof buffer);
      if (count <= 0) {
        seen.hungUp = true;
        break;
      }
      seen.received.append(buffer, static_cast<size_t>(count));
    }
  }
  finish();
}

ForeignUserHost::ForeignUserHost(const std::string& path, uid_t uid, gid_t gid) {
  const sockaddr_un address = addressOf(path);
  auto control = support::makePipe();
  auto result = support::makePipe();
  if (!control || !result) throw std::runtime_error("pipe failed");
  const int controlRead = control->read.get();
  const int resultWrite = result->write.get();
  unlink(path.c_str());

  child_ = fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // Only system calls from here on: the parent may have had other threads.
    // No destructor runs either: the child leaves through _exit.
    close(control->write.get());
    close(result->read.get());
    char status = 'e';
    int listener = -1;
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      // Created after the switch, so the kernel records the new user as the
      // listener's credentials.
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener >= 0 &&
          bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(listener, 64) == 0) {
        status = 'r';
      }
    }
    (void)!write(resultWrite, &status, 1);
    if (status != 'r') _exit(1);

    Seen seen;
    for (;;) {
      if (!waitReadable(listener, controlRead)) break;
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) break;
      ++seen.connections;
      char buffer[4096];
      ssize_t count;
      while (waitReadable(connection, controlRead) &&
             (count = read(connection, buffer, sizeof buffer)) > 0) {
        seen.bytes += static_cast<size_t>(count);
      }
      close(connection);
    }
    (void)!write(resultWrite, &seen, sizeof seen);
    _exit(0);
  }

  // Only the child holds these now: its end makes the reads below see an
  // end of file when it goes.
  control->read.reset();
  result->write.reset();
  controlWrite_ = std::move(control->write);
  resultRead_ = std::move(result->read);
  char status = 0;
  listening_ = read(resultRead_.get(), &status, 1) == 1 && status == 'r';
}

ForeignUserHost::Seen ForeignUserHost::stop() {
  Seen seen;
  if (stopped_) return seen;
  stopped_ = true;
  controlWrite_.reset();
  if (listening_) {
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&seen);
    while (got < sizeof seen) {
      ssize_t count = read(resultRead_.get(), bytes + got, sizeof seen - got);
      if (count <= 0) break;
      got += static_cast<size_t>(count);
    }
  }
  resultRead_.reset();
  int status = 0;
  waitpid(child_, &status, 0);
  return seen;
}

ForeignUserHost::~ForeignUserHost() { stop(); }

void makeStaleSocket(const std::string& path) {
  unlink(path.c_str());
  sockaddr_un address = addressOf(path);
  // Closed right away: a bound socket that goes leaves its file behind.
  int bound = bind(support::UniqueFd(socket(AF_UNIX, SOCK_STREAM, 0)).get(),
                   reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0) throw std::runtime_error("bind " + path + " failed");
}

UnacceptingHost::UnacceptingHost(std::string path) : path_(std::move(path)) {
  // The smallest backlog, so that one or two connections fill it; how many
  // fit differs between kernels, hence connecting until one finds no room.
  listenFd_ = listenAt(path_, 0);
  const sockaddr_un address = addressOf(path_);
  for (int tries = 0; tries < 16 && !backlogFull_; ++tries) {
    support::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd) break;
    // Non-blocking, so that the connection that finds no room fails at once
    // instead of waiting.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      queued_.push_back(std::move(fd));
      continue;
    }
    backlogFull_ = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED;
    if (!backlogFull_) break;
  }
}

// The listener goes first; the queued connections follow with the members.
UnacceptingHost::~UnacceptingHost() { close(); }

void UnacceptingHost::close() {
  if (!listenFd_) return;
  listenFd_.reset();
  unlink(path_.c_str());
}

}  // namespace fixtures
