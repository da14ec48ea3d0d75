// The few POSIX pieces every part of the project shares: the text of a
// failed system call, an owning file descriptor, close-on-exec pipes, the
// address of a Unix-domain socket and memory for large buffers. Where macOS and Linux differ, the
// difference lives in posix.cpp and subprocess.cpp, not in their callers.
//
// The functions are safe to call from any thread; one UniqueFd belongs to one
// thread at a time.
#pragma once

#include <sys/un.h>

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

// Memory for a buffer of `size` bytes that is filled once, front to back
// (a chunk of a large output). On Linux a buffer of whole huge pages is
// asked for in transparent huge pages, which the system grants on request
// by default: there, first touching each 4 KiB page costs more than the
// bytes written to it. Null when no memory is left. Freed with std::free.
char* allocateFilledOnce(size_t size);

}  // namespace support
