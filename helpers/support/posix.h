// The few POSIX pieces every part of the project shares: the text of a
// failed system call, an owning file descriptor, close-on-exec pipes, the
// address of a Unix-domain socket, waiting for a descriptor and memory for
// large buffers. Where macOS and Linux differ, the difference lives in
// posix.cpp and subprocess.cpp, not in their callers.
//
// The functions are safe to call from any thread; one UniqueFd belongs to one
// thread at a time.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "error.h"

namespace support {

// The system's description of the error number `err`, e.g. "No such file or
// directory", as an error without context.
Error errnoError(int err);
// The same description wrapped in `context`, which names what failed:
// errnoError("stat /x", ENOENT).text() == "stat /x: No such file or directory".
Error errnoError(std::string_view context, int err);

// Owns one open file descriptor and closes it when destroyed. Move-only;
// -1 means "none". The result of close() is ignored: the descriptor is gone
// either way, and retrying could close one another thread just opened.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; this holds none afterwards.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each closed when it goes.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe whose two ends are close-on-exec from the moment they exist, so
// that a child another thread starts meanwhile cannot inherit them. A child
// meant to get an end receives it through spawn(), whose copy drops the
// flag. Fails with "pipe: %w".
Result<Pipe> makePipe();

// The address of the Unix-domain socket at `path`, the rest of the structure
// zero; nullopt when `path` does not fit the address's path field with its
// terminating NUL.
std::optional<sockaddr_un> unixSocketAddress(std::string_view path);

// What a wait for a descriptor came to.
enum class Readiness {
  ready,     // the next read or write will not block: it moves bytes, or reports an end or an error
  timedOut,  // the deadline came first
  failed,    // the wait itself failed; errno says why
};

// What a wait is for.
enum class Await { reading, writing };

// Waits until `fd` is ready for `what`, or until `deadline` (none: as long
// as it takes). A signal does not cut the wait short. Made for descriptors
// with O_NONBLOCK set that said "try again": the caller waits here the way
// a blocking call would have. poll(2) watches; a descriptor that poll
// cannot watch (a device on macOS) is waited on with select(2) instead, so
// the wait never returns at once for nothing. Fails with EBADF for a
// descriptor that is not open, and with EINVAL when select is needed for
// one at or above FD_SETSIZE, which select cannot take.
Readiness waitUntilReady(
    int fd, Await what,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The same wait through select(2) alone: what waitUntilReady turns to when
// poll cannot watch `fd`. Declared so that its tests reach it on a system
// whose poll watches every descriptor.
Readiness waitUntilReadyBySelect(
    int fd, Await what,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Memory for a buffer of `size` bytes that is filled once, front to back
// (a chunk of a large output). On Linux a buffer of whole huge pages is
// asked for in transparent huge pages, which the system grants on request
// by default: there, first touching each 4 KiB page costs more than the
// bytes written to it. Null when no memory is left. Freed with std::free.
char* allocateFilledOnce(size_t size);

}  // namespace support
