#include "platform.h"

#include <limits.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "posix.h"

namespace kovad {

namespace {

support::Result<std::string> executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0 || buf[0] == '\0') {
    return support::Error("cannot find executable path");
  }
  return std::string(buf.data());
#else
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0 || n == 0) return support::Error("cannot find executable path");
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
#endif
}

support::Result<std::string> workingDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return support::errnoError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

const startPaths& processStartPaths() {
  static const startPaths paths{executablePath(), workingDirectory()};
  return paths;
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kovad
