#include "posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
