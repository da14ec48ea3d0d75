#include "posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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

// The two ways to wait: poll, with select where poll cannot watch the
// descriptor, and select alone, which Linux's poll never needs; on macOS a
// terminal takes the first way to the second.
struct Waiter {
  const char* name;
  Readiness (*wait)(int, Await, std::optional<std::chrono::steady_clock::time_point>);
};
const Waiter kWaiters[] = {
    {"waitUntilReady", waitUntilReady},
    {"waitUntilReadyBySelect", waitUntilReadyBySelect},
};

// A descriptor to wait on and the other end of what it reaches.
struct Ends {
  UniqueFd watched;
  UniqueFd peer;
};

Ends pipeToRead() {
  Result<Pipe> pipe = makePipe();
  EXPECT_TRUE(pipe.ok());
  return {std::move(pipe->read), std::move(pipe->write)};
}

Ends pipeToWrite() {
  Result<Pipe> pipe = makePipe();
  EXPECT_TRUE(pipe.ok());
  return {std::move(pipe->write), std::move(pipe->read)};
}

// A pipe whose writing end, watched, has no room left.
Ends fullPipe() {
  Ends ends = pipeToWrite();
  const int fd = ends.watched.get();
  EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  return ends;
}

// A pseudo-terminal: the watched end is the terminal a program would have
// as standard input, non-blocking; the peer is the side that types into it.
Ends terminal() {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY));
  EXPECT_TRUE(controller.valid()) << std::strerror(errno);
  if (!controller || ::grantpt(controller.get()) != 0 || ::unlockpt(controller.get()) != 0) {
    return {};
  }
  UniqueFd device(::open(::ptsname(controller.get()), O_RDWR | O_NOCTTY | O_NONBLOCK));
  EXPECT_TRUE(device.valid()) << std::strerror(errno);
  return {std::move(device), std::move(controller)};
}

void put(int fd, const char* bytes) {
  EXPECT_EQ(::write(fd, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes)));
}

// Time enough for any of these waits to end when they should.
std::chrono::steady_clock::time_point generousDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

TEST(WaitUntilReady, SaysReadyWhenTheNextCallWouldNotBlock) {
  struct Case {
    const char* what;
    Await await;
    Ends (*prepare)();
  };
  const Case cases[] = {
      {"a pipe holding a byte", Await::reading,
       [] {
         Ends ends = pipeToRead();
         put(ends.peer.get(), "x");
         return ends;
       }},
      {"a pipe whose writer is gone (the read sees the end)", Await::reading,
       [] {
         Ends ends = pipeToRead();
         ends.peer.reset();
         return ends;
       }},
      {"a pipe with room", Await::writing, pipeToWrite},
      {"a pipe whose reader is gone (the write fails)", Await::writing,
       [] {
         Ends ends = pipeToWrite();
         ends.peer.reset();
         return ends;
       }},
      {"a terminal holding a line", Await::reading,
       [] {
         Ends ends = terminal();
         put(ends.peer.get(), "x\n");
         return ends;
       }},
      {"a terminal", Await::writing, terminal},
  };
  for (const Waiter& waiter : kWaiters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(waiter.name) + ", " + c.what);
      Ends ends = c.prepare();
      ASSERT_TRUE(ends.watched.valid());
      EXPECT_EQ(waiter.wait(ends.watched.get(), c.await, generousDeadline()), Readiness::ready);
    }
  }
}

TEST(WaitUntilReady, WaitsUntilTheDeadlineOnADescriptorThatStaysBusy) {
  struct Case {
    const char* what;
    Await await;
    Ends (*prepare)();
  };
  const Case cases[] = {
      {"an empty pipe", Await::reading, pipeToRead},
      {"a full pipe", Await::writing, fullPipe},
      {"a terminal nobody types into", Await::reading, terminal},
  };
  const auto wait = std::chrono::milliseconds(100);
  for (const Waiter& waiter : kWaiters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(waiter.name) + ", " + c.what);
      Ends ends = c.prepare();
      ASSERT_TRUE(ends.watched.valid());
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(waiter.wait(ends.watched.get(), c.await, started + wait), Readiness::timedOut);
      EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
    }
  }
}

TEST(WaitUntilReady, WakesWhenThePeerActs) {
  struct Case {
    const char* what;
    Await await;
    Ends (*prepare)();
    void (*act)(UniqueFd& peer);
  };
  const Case cases[] = {
      {"a byte into an empty pipe", Await::reading, pipeToRead,
       [](UniqueFd& peer) { put(peer.get(), "x"); }},
      {"the writer of an empty pipe gone", Await::reading, pipeToRead,
       [](UniqueFd& peer) { peer.reset(); }},
      {"a full pipe drained", Await::writing, fullPipe,
       [](UniqueFd& peer) {
         char buffer[65536];
         EXPECT_GT(::read(peer.get(), buffer, sizeof buffer), 0);
       }},
      {"a line typed into a terminal", Await::reading, terminal,
       [](UniqueFd& peer) { put(peer.get(), "x\n"); }},
  };
  for (const Waiter& waiter : kWaiters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(waiter.name) + ", " + c.what);
      Ends ends = c.prepare();
      ASSERT_TRUE(ends.watched.valid());
      std::thread acting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.act(ends.peer);
      });
      // No deadline, as the programs wait on their standard streams.
      Readiness readiness = waiter.wait(ends.watched.get(), c.await, std::nullopt);
      acting.join();
      EXPECT_EQ(readiness, Readiness::ready);
    }
  }
}

TEST(WaitUntilReady, FailsOnADescriptorThatIsNotOpen) {
  // poll answers a closed descriptor with POLLNVAL; select, asked then,
  // tells it from a device that poll cannot watch.
  int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  for (const Waiter& waiter : kWaiters) {
    for (int fd : {closed, -1}) {
      for (Await await : {Await::reading, Await::writing}) {
        SCOPED_TRACE(std::string(waiter.name) + ", descriptor " + std::to_string(fd));
        errno = 0;
        EXPECT_EQ(waiter.wait(fd, await, generousDeadline()), Readiness::failed);
        EXPECT_EQ(errno, EBADF);
      }
    }
  }
}

TEST(WaitUntilReadyBySelect, RefusesADescriptorAnFDSetCannotHold) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur <= FD_SETSIZE) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 1);
    if (raised.rlim_cur <= FD_SETSIZE || ::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "no descriptor at FD_SETSIZE may be open";
    }
  }
  Ends ends = pipeToRead();
  put(ends.peer.get(), "x");
  UniqueFd high(::fcntl(ends.watched.get(), F_DUPFD_CLOEXEC, FD_SETSIZE));
  ASSERT_GE(high.get(), FD_SETSIZE) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(waitUntilReadyBySelect(high.get(), Await::reading, generousDeadline()),
            Readiness::failed);
  EXPECT_EQ(errno, EINVAL);
  // poll has no such limit, and select is asked only when poll cannot watch.
  EXPECT_EQ(waitUntilReady(high.get(), Await::reading, generousDeadline()), Readiness::ready);
  high.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

}  // namespace
}  // namespace support
