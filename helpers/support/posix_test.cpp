#include "posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace support {
namespace {

TEST(ErrnoError, PutsTheSystemsDescriptionAfterTheContext) {
  struct Case {
    const char* context;
    int err;
    const char* text;
  };
  const Case cases[] = {
      {"stat /no/such", ENOENT, "stat /no/such: No such file or directory"},
      {"read", EBADF, "read: Bad file descriptor"},
      {"argument 1 holds a NUL byte", EINVAL, "argument 1 holds a NUL byte: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const Error error = errnoError(c.context, c.err);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.text(), std::string(c.context) + ": " + std::strerror(c.err));
    // The system's description is the cause, so a caller can take it apart.
    EXPECT_EQ(error.message(), c.context);
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->text(), std::strerror(c.err));
  }
  EXPECT_EQ(errnoError(ENOENT).text(), "No such file or directory");
  EXPECT_EQ(errnoError(ENOENT).cause(), nullptr);
}

// Whether `fd` is an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  const int first = openNull();
  ASSERT_GE(first, 0);
  {
    UniqueFd owner(first);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), first);
    EXPECT_TRUE(isOpen(first));
  }
  EXPECT_FALSE(isOpen(first));

  UniqueFd held(openNull());
  const int replaced = held.get();
  held.reset(openNull());
  EXPECT_FALSE(isOpen(replaced));
  const int kept = held.get();
  UniqueFd other(openNull());
  const int overwritten = other.get();
  other = std::move(held);
  EXPECT_FALSE(isOpen(overwritten));
  EXPECT_EQ(other.get(), kept);

  const int released = other.release();
  EXPECT_FALSE(other.valid());
  other.reset();
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(MakePipe, BothEndsAreCloseOnExecAndConnected) {
  Result<Pipe> pipe = makePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().text();
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    SCOPED_TRACE(fd);
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  pipe->write.reset();
  char bytes[2];
  EXPECT_EQ(::read(pipe->read.get(), bytes, sizeof bytes), 1);
  EXPECT_EQ(bytes[0], 'x');
  EXPECT_EQ(::read(pipe->read.get(), bytes, sizeof bytes), 0);
}

TEST(UnixSocketAddress, TakesPathsUpToTheFieldLessOne) {
  const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  const std::string longest = "/" + std::string(limit - 1, 'a');
  std::optional<sockaddr_un> address = unixSocketAddress(longest);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address->sun_path, limit), longest);
  EXPECT_EQ(address->sun_path[limit], '\0');
  EXPECT_FALSE(unixSocketAddress(longest + "b").has_value());
}

}  // namespace
}  // namespace support
