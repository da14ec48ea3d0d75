#include "posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace support {

Error errnoError(int err) {
  // The same text as strerror(), without its shared buffer: other threads
  // may be describing errors of their own.
  return Error(std::generic_category().message(err));
}

Error errnoError(std::string_view context, int err) {
  return errnoError(err).wrap(std::string(context));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> makePipe() {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2() here: the flag is set right after, and only a child started
  // by another thread in between could inherit the ends.
  if (::pipe(fds) != 0) return errnoError("pipe", errno);
  Pipe ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return errnoError("pipe", errno);
  }
  return ends;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#endif
}

std::optional<sockaddr_un> unixSocketAddress(std::string_view path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  if (path.size() > sizeof address.sun_path - 1) return std::nullopt;
#if defined(__APPLE__)
  // BSD socket addresses carry their own length.
  address.sun_len = sizeof address;
#endif
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

namespace {

using Clock = std::chrono::steady_clock;

// The longest a single poll or select call is asked to wait; a longer wait
// takes several. Darwin's select refuses a timeout of more than 10^8
// seconds with EINVAL.
constexpr std::chrono::hours kLongestSingleWait{24};

// How long the next call may wait: all that is left of the deadline
// (rounded up, so the wait does not end just before it), never less than
// zero, at most kLongestSingleWait; nullopt without a deadline.
template <typename Unit>
std::optional<Unit> nextWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::ceil<Unit>(*deadline - Clock::now());
  return std::clamp(left, Unit::zero(), std::chrono::duration_cast<Unit>(kLongestSingleWait));
}

// After a call that waited its whole time: whether the deadline has come.
// A wait may end a little early, or have been cut to kLongestSingleWait.
bool deadlinePassed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

Readiness waitUntilReady(int fd, Await what, std::optional<Clock::time_point> deadline) {
  // poll skips a negative descriptor and would wait for nothing.
  if (fd < 0) {
    errno = EBADF;
    return Readiness::failed;
  }
  for (;;) {
    std::optional<std::chrono::milliseconds> wait = nextWait<std::chrono::milliseconds>(deadline);
    pollfd watched{fd, static_cast<short>(what == Await::reading ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&watched, 1, wait ? static_cast<int>(wait->count()) : -1);
    if (ready > 0) {
      // POLLNVAL is poll's "I cannot watch this". On Linux that means a
      // descriptor that is not open. Darwin's poll(2) does not support
      // devices and answers POLLNVAL for a terminal as well, at once and
      // every time: taken for "ready", the caller's next read or write says
      // "try again" and the two spin a core between them. select(2) watches
      // devices on both systems and fails with EBADF on a descriptor that is
      // not open, so it decides.
      if ((watched.revents & POLLNVAL) != 0) return waitUntilReadyBySelect(fd, what, deadline);
      return Readiness::ready;
    }
    if (ready == 0) {
      if (deadlinePassed(deadline)) return Readiness::timedOut;
      continue;
    }
    if (errno != EINTR) return Readiness::failed;
  }
}

Readiness waitUntilReadyBySelect(int fd, Await what, std::optional<Clock::time_point> deadline) {
  if (fd < 0) {
    errno = EBADF;
    return Readiness::failed;
  }
  // An fd_set has a bit for each descriptor below FD_SETSIZE and no more:
  // FD_SET on a larger one would write past its end.
  if (fd >= FD_SETSIZE) {
    errno = EINVAL;
    return Readiness::failed;
  }
  for (;;) {
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(fd, &watched);
    std::optional<std::chrono::microseconds> wait = nextWait<std::chrono::microseconds>(deadline);
    timeval timeout{};
    if (wait) {
      timeout.tv_sec = static_cast<time_t>(wait->count() / 1000000);
      timeout.tv_usec = static_cast<suseconds_t>(wait->count() % 1000000);
    }
    int ready =
        ::select(fd + 1, what == Await::reading ? &watched : nullptr,
                 what == Await::writing ? &watched : nullptr, nullptr, wait ? &timeout : nullptr);
    if (ready > 0) return Readiness::ready;
    if (ready == 0) {
      if (deadlinePassed(deadline)) return Readiness::timedOut;
      continue;
    }
    if (errno != EINTR) return Readiness::failed;
  }
}

char* allocateFilledOnce(size_t size) {
#if defined(__APPLE__)
  // The system has no huge pages to ask for.
  return static_cast<char*>(std::malloc(size));
#else
  constexpr size_t kHugePage = 2 * 1024 * 1024;
  if (size < kHugePage || size % kHugePage != 0) return static_cast<char*>(std::malloc(size));
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
  // Advice only: where huge pages are off or none is free, small ones serve.
  (void)madvise(p, size, MADV_HUGEPAGE);
  return static_cast<char*>(p);
#endif
}

}  // namespace support
