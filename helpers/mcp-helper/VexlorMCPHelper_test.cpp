/*
 * Runs the bridge's functions inside the test process against real sockets, pipes and scripted
 * hosts, and checks what they return, throw and put on the wire. Calls that may fail go through
 * outcomeOf, which turns a thrown HelperError into a value that threw can compare and that another
 * thread can hand over. The Exchange tests cover whole requests from connect to reply, while
 * ReadLine and WriteLine take the two directions alone on a socket pair or pipe. The remaining
 * tests check address building, metadata parsing and error replies without any connection. Many
 * checks depend on time, so their limits and delays have to be changed together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VexlorMCPHelperTesting.h"
#include "fake_host.h"
#include "process.h"

namespace {

using Bridge = VexlorMCPHelperTesting;
using HelperError = Bridge::HelperError;
using fixtures::FakeHost;
using fixtures::HostAnswer;
using namespace std::chrono_literals;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// HelperError grows. A value outside the list ends at the final return.
const char* name(HelperError error) {
  switch (error) {
    case HelperError::bridgeUnavailable:
      return "bridgeUnavailable";
    case HelperError::responseTimeout:
      return "responseTimeout";
    case HelperError::emptyResponse:
      return "emptyResponse";
    case HelperError::invalidSocketPath:
      return "invalidSocketPath";
    case HelperError::socketCreateFailed:
      return "socketCreateFailed";
    case HelperError::writeFailed:
      return "writeFailed";
  }
  return "?";
}

// What a bridge call produced: the returned text, or the error it threw.
struct Outcome {
  // Both members are empty when the call succeeded without text, as it does for a delivered
  // notification.
  std::optional<std::string> text;
  std::optional<HelperError> error;
};

// The call's result must convert to an optional string, so void functions are wrapped in a lambda
// that returns an empty one. Only HelperError is caught; another exception goes on to the test
// framework and fails the test.
template <typename Call>
Outcome outcomeOf(Call call) {
  try {
    return {call(), std::nullopt};
  } catch (HelperError error) {
    return {std::nullopt, error};
  }
}

::testing::AssertionResult threw(const Outcome& outcome, HelperError expected) {
  // An empty optional is unequal to any plain value, so a call that returned normally fails here
  // and reaches the messages below.
  if (outcome.error == expected) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure() << "expected " << name(expected) << ", got ";
  if (outcome.error) return result << name(*outcome.error);
  return result << "text " << (outcome.text ? "\"" + *outcome.text + "\"" : "(none)");
}

// Metadata is built by hand, with both limits in seconds, so that a test can end within a second
// or so where parseRequestMetadata would give 10 s or more.
Bridge::RequestMetadata request(double startupTimeout = 1, double responseTimeout = 1) {
  return {true, "1", startupTimeout, responseTimeout};
}

// The id "null" is what parseRequestMetadata gives an object without an id.
Bridge::RequestMetadata notification(double startupTimeout = 1) {
  return {false, "null", startupTimeout, 1};
}

// A real listener on a socket path of its own, with a short pause between
// attempts so that windows of a second or two hold many of them.
class Exchange : public ::testing::Test {
 protected:
  // A write to a closed connection can raise SIGPIPE, whose default action would end the whole
  // test run. Ignored, it leaves an ordinary write error.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  Outcome send(const std::string& line, const Bridge::RequestMetadata& metadata) {
    return outcomeOf([&] { return Bridge::sendRequest(line, metadata, options()); });
  }
  // With 20 ms between attempts, a window of 1 s has room for about 50 of them.
  Bridge::ExchangeOptions options() const { return {socketPath, 20ms}; }

  // Must stay above socketPath, whose initialiser calls dir.file: members are initialised in the
  // order of their declaration.
  fixtures::TempDir dir;
  const std::string socketPath = dir.file("host.sock");
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Far more than a Unix-domain socket buffers (8 KiB on macOS, some
  // 200 KiB on Linux): the host must read for it to go out.
  const std::string longLine = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":")" +
                               std::string(1 << 20, 'p') + R"("})";
};

TEST_F(Exchange, ReturnsTheFirstLineOfTheReply) {
  struct Case {
    const char* what;
    HostAnswer answer;
    const char* reply;
  };
  // The trickled reply takes at least 1.2 s for its four bytes, more than the 1 s response
  // timeout, so it passes only if the limit applies to each wait and not to the whole reply. A
  // carriage return before the line feed belongs to the returned text.
  const Case cases[] = {
      {"a JSON line", HostAnswer::reply(R"({"id":1,"result":{}})"), R"({"id":1,"result":{}})"},
      {"a bare line feed", HostAnswer::raw("\n"), ""},
      {"no line feed before closing", HostAnswer::raw("abc"), "abc"},
      {"CR LF", HostAnswer::raw("abc\r\n"), "abc\r"},
      {"two lines", HostAnswer::rawThenAwaitHangUp("first\nsecond\n"), "first"},
      {"one byte at a time, slower in total than the timeout", HostAnswer::trickle("abc\n", 400ms),
       "abc"},
      {"a pause shorter than the timeout",
       [] {
         HostAnswer answer = HostAnswer::reply("late");
         answer.firstDelay = 600ms;
         return answer;
       }(),
       "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(socketPath, {c.answer});
    Outcome outcome = send(line, request(1, 1));
    // An error leaves text empty, which differs from the present but zero-length string that a
    // bare line feed must give.
    EXPECT_EQ(outcome.text, c.reply);
    auto connections = host.waitForConnections(1);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].received.substr(0, line.size() + 1), line + "\n");
  }
}

TEST_F(Exchange, ClosesWithTheSecondLineUnread) {
  FakeHost host(socketPath, {HostAnswer::rawThenAwaitHangUp("first\nsecond\n")});
  EXPECT_EQ(send(line, request()).text, "first");
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].received, line + "\n");
  // The host keeps the connection open after its two lines, so the hang-up can only come from the
  // bridge.
  EXPECT_TRUE(connections[0].hungUp);
}

// An orderly close or undecodable bytes end the exchange for good. A reset is different: it counts
// as an absent host and leads to another attempt, as the tests of resets below show.
TEST_F(Exchange, RefusesAnEmptyOrUndecodableReplyWithoutRetry) {
  struct Case {
    const char* what;
    HostAnswer answer;
  };
  const Case cases[] = {
      {"closed before any byte", HostAnswer::closeAtOnce()},
      {"not UTF-8", HostAnswer::raw("\xff\xfe{}\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(socketPath, {c.answer});
    // A retry would have ended in bridgeUnavailable once the window closed.
    EXPECT_TRUE(threw(send(line, request(5, 1)), HelperError::emptyResponse));
    EXPECT_EQ(host.waitForConnections(1).size(), 1u);
  }
}

TEST_F(Exchange, TimesOutOnSilenceWithoutRetry) {
  FakeHost host(socketPath, {HostAnswer::silence()});
  // The 5 s startup window would leave time for more attempts after the 1 s of silence. Getting
  // responseTimeout rather than bridgeUnavailable shows that the window no longer matters once the
  // line is out.
  EXPECT_TRUE(threw(send(line, request(5, 1)), HelperError::responseTimeout));
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].received, line + "\n");
  EXPECT_TRUE(connections[0].hungUp);
}

// The host has read the whole line before it resets the connection, so a retry delivers the same
// line twice. Both records must therefore hold the full request.
TEST_F(Exchange, SendsAgainAfterAResetWithinTheWindow) {
  FakeHost host(socketPath, {HostAnswer::reset(), HostAnswer::reply("second try")});
  EXPECT_EQ(send(line, request(5, 1)).text, "second try");
  auto connections = host.waitForConnections(2);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].received, line + "\n");
  EXPECT_EQ(connections[1].received, line + "\n");
}

TEST_F(Exchange, GivesUpOnResetsOnceTheWindowHasPassed) {
  // The last answer in the list also serves later connections, so the host goes on resetting until
  // the 0.5 s window closes.
  FakeHost host(socketPath, {HostAnswer::reset()});
  EXPECT_TRUE(threw(send(line, request(0.5, 1)), HelperError::bridgeUnavailable));
  // The number of attempts depends on scheduling, so only a second one is required.
  EXPECT_GE(host.waitForConnections(2).size(), 2u);
}

TEST_F(Exchange, FailsToSendWithoutRetryWhenTheHostTakesNothing) {
  // Held by pointer so that the test can destroy the host early and free a write that is stuck.
  auto host = std::make_unique<FakeHost>(socketPath, std::vector{HostAnswer::neverReads()});
  // The response timeout and a second; a retry would wait out another.
  const auto limit = 1s + 1s;
  auto started = std::chrono::steady_clock::now();
  // The send runs on a thread of its own so that wait_for can put a bound on it; called directly,
  // a write that never gives up would hang the test.
  auto pending = std::async(std::launch::async, [&] { return send(longLine, request(5, 1)); });
  if (pending.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still writing after the response timeout and 1 s more";
    host.reset();  // closes the connection, which ends the write
  }
  Outcome outcome = pending.get();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(threw(outcome, HelperError::writeFailed));
  EXPECT_LT(elapsed, limit);
  // Without the host there are no records to look at, and the failure has been noted above.
  if (!host) return;
  auto connections = host->waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].hungUp);
  // A retry would have left a second connection. The extra 200 ms give the host time to record it
  // before the count must still be 1.
  EXPECT_EQ(host->waitForConnections(2, 200ms).size(), 1u);
}

TEST_F(Exchange, SendsALongLineToAHostThatStartsReadingWithinTheTimeout) {
  // A host that starts reading within the timeout gets the whole line.
  HostAnswer late = HostAnswer::reply("done");
  // The write fills the socket's buffer, blocks for most of the 1 s limit and has to go on from
  // where it stopped once the host makes room.
  late.readDelay = 600ms;
  FakeHost host(socketPath, {late});
  EXPECT_EQ(send(longLine, request(5, 1)).text, "done");
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 1 MiB each.
  EXPECT_TRUE(connections[0].received == longLine + "\n");
}

TEST_F(Exchange, DeliversANotificationWithoutReading) {
  // The host sends a line nobody asked for and then waits. The bridge must neither return that
  // line nor hold the connection open for it.
  FakeHost host(socketPath, {HostAnswer::rawThenAwaitHangUp("never read\n")});
  Outcome outcome = send(R"({"method":"notifications/initialized"})", notification());
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.text);
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].received, "{\"method\":\"notifications/initialized\"}\n");
  EXPECT_TRUE(connections[0].hungUp);
}

TEST_F(Exchange, RetriesUntilTheWindowWhileNobodyListens) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& path);
  };
  // A missing file and a refused connection are different connect errors, and both must count as a
  // host that is not up yet. The case without a file has to run first, because the stale socket
  // stays in the shared directory.
  const Case cases[] = {
      {"no socket file", [](const std::string&) {}},
      {"a socket file nobody listens on", fixtures::makeStaleSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(socketPath);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(threw(send(line, request(1, 1)), HelperError::bridgeUnavailable));
    // Giving up early is a failure too: the full 1 s window has to be used.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(
        threw(send(R"({"method":"x"})", notification(0.3)), HelperError::bridgeUnavailable));
  }
}

TEST_F(Exchange, GivesUpWithinTheWindowOnAHostThatNeverAccepts) {
  // A zero window still makes its first attempt; a wider one keeps trying.
  const double windows[] = {0, 1};
  for (double window : windows) {
    SCOPED_TRACE(window);
    fixtures::UnacceptingHost host(socketPath);
    // A Unix-domain connect succeeds while the backlog has room, even if nobody accepts. Were it
    // not full, the bridge would send its line and the test would measure the response timeout
    // instead.
    ASSERT_TRUE(host.backlogFull());
    // The upper bound is 2 s for the zero window and 3 s for the other; the lower bound checked
    // below is the window itself.
    const auto limit = std::chrono::duration<double>(window) + 2s;
    auto started = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return send(line, request(window, 1)); });
    if (pending.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still connecting after the window and 2 s more";
      // Frees the connect from the backlog's wait queue.
      host.close();
    }
    Outcome outcome = pending.get();
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(threw(outcome, HelperError::bridgeUnavailable));
    EXPECT_GE(elapsed, std::chrono::duration<double>(window));
    EXPECT_LT(elapsed, limit);
  }
}

TEST_F(Exchange, ReachesAHostThatStartsLate) {
  // The host appears after 1.5 s, well inside the 5 s window. At 20 ms apart, up to about 75
  // attempts fail before that.
  FakeHost host(socketPath, {HostAnswer::reply("hello")}, 1500ms);
  EXPECT_EQ(send(line, request(5, 1)).text, "hello");
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].received, line + "\n");
}

TEST_F(Exchange, WritesNothingToAnotherUsersHost) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const uid_t nobody = 65534;
  // The other user's process needs to own the directory to create its socket there.
  ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
  fixtures::ForeignUserHost host(socketPath, nobody, nobody);
  ASSERT_TRUE(host.listening());
  EXPECT_TRUE(threw(send(line, request(1, 1)), HelperError::bridgeUnavailable));
  auto seen = host.stop();
  // Two or more connections show that a host with the wrong owner is retried like a missing one.
  // Zero bytes show that the owner is checked before the first write on each of them.
  EXPECT_GE(seen.connections, 2u);
  EXPECT_EQ(seen.bytes, 0u);
}

TEST_F(Exchange, StopsAtOnceOnAPathTooLongForTheAddress) {
  // Long enough for the limit, yet no retry may wait out the window.
  Bridge::ExchangeOptions tooLong{std::string(sizeof(sockaddr_un::sun_path), 'x'), 20ms};
  // The path has exactly as many bytes as sun_path, which leaves no place for the terminating NUL.
  EXPECT_TRUE(threw(outcomeOf([&] { return Bridge::sendRequest(line, request(5, 1), tooLong); }),
                    HelperError::invalidSocketPath));
}

TEST_F(Exchange, StopsAtOnceWhenNoDescriptorIsLeft) {
  FakeHost host(socketPath, {HostAnswer::reply("unreached")});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and RLIMIT_NOFILE is one more than the highest number
  // allowed. If 9 is the lowest free one, a limit of 9 permits 0 to 8, which are all taken, so the
  // next socket call fails.
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit exhausted = saved;
  // Only the soft limit goes down, so putting it back needs no privilege.
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  Outcome outcome = send(line, request(5, 1));
  // Restored before the checks, so that neither the host nor the test framework runs out of
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(threw(outcome, HelperError::socketCreateFailed));
  // The host was listening all along, so an empty list shows that the call failed before it could
  // connect.
  EXPECT_TRUE(host.connections().empty());
}

// readLine on one end of a socket pair whose other end the test writes.
class ReadLine : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // readLine takes no timeout argument; the limit it keeps is the receive timeout of the
    // descriptor, here 1 s.
    timeval timeout{1, 0};
    setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The loops below call TearDown and then SetUp to get a fresh pair for each case, and the last
  // pair is left to the framework's own call. A test that closes ends[1] itself must set it to -1.
  void TearDown() override {
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
  }
  // Writes `bytes` from another thread, so that lines larger than the
  // socket's buffer fit, and closes that end afterwards when asked.
  std::thread peerWrites(std::string bytes, bool thenClose) {
    // The bytes move into the thread, but ends is reached through this, so the thread must be
    // joined before the pair is closed or replaced.
    return std::thread([this, bytes = std::move(bytes), thenClose] {
      for (size_t offset = 0; offset < bytes.size();) {
        ssize_t count = write(ends[1], bytes.data() + offset, bytes.size() - offset);
        if (count <= 0) break;
        offset += static_cast<size_t>(count);
      }
      // Shutting down only the sending side gives the reader its end of stream and leaves the
      // descriptor for TearDown to close.
      if (thenClose) shutdown(ends[1], SHUT_WR);
    });
  }
  std::string unread() {
    std::string rest;
    char buffer[4096];
    ssize_t count;
    // MSG_DONTWAIT ends the loop as soon as the queue is empty, where a plain recv would wait out
    // the 1 s timeout.
    while ((count = recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      rest.append(buffer, static_cast<size_t>(count));
    }
    return rest;
  }
  int ends[2] = {-1, -1};
};

TEST_F(ReadLine, TakesUpToTheFirstLineFeedAndNoFurther) {
  const std::string big(8 << 20, 'x');
  // Two-byte letters after one ASCII byte: block boundaries split them.
  std::string accented = "a";
  while (accented.size() < (3 << 20)) accented += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string sent;
    bool thenClose;
    std::optional<std::string> line;
    // What must still be in the socket after the call. readLine gets a bare descriptor and has no
    // way to hand back extra bytes, so after "first\nsecond\n" the whole second line has to be
    // there.
    std::string left;
  };
  // A bare line feed gives a zero-length line, while a stream that ends before any byte, or a line
  // that is not UTF-8, gives no line. In the latter case 0xC3 opens a two-byte sequence and 0x28
  // cannot continue it; the bad line is still consumed.
  const Case cases[] = {
      {"one line", "abc\n", false, "abc", ""},
      {"a bare line feed", "\n", false, "", ""},
      {"end of stream without line feed", "abc", true, "abc", ""},
      {"end of stream before any byte", "", true, std::nullopt, ""},
      {"CR LF", "abc\r\n", false, "abc\r", ""},
      {"two lines", "first\nsecond\n", false, "first", "second\n"},
      {"not UTF-8", "\xc3\x28\n", false, std::nullopt, ""},
      {"8 MiB and more", big + "\nmore", false, big, "more"},
      {"3 MiB of two-byte letters", accented + "\n", false, accented, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::thread peer = peerWrites(c.sent, c.thenClose);
    Outcome outcome = outcomeOf([&] { return Bridge::readLine(ends[0]); });
    // The join comes before unread, so that everything the peer sent is in the queue when the rest
    // is collected.
    peer.join();
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.text == c.line);
    EXPECT_EQ(unread(), c.left);
  }
}

TEST_F(ReadLine, WaitsOutPausesShorterThanTheTimeout) {
  std::thread peer([this] {
    // Three pauses of 600 ms make 1.8 s, more than the 1 s limit, so the limit has to start again
    // whenever a byte arrives.
    for (char byte : std::string("ab\n")) {
      std::this_thread::sleep_for(600ms);
      (void)!write(ends[1], &byte, 1);
    }
  });
  Outcome outcome = outcomeOf([&] { return Bridge::readLine(ends[0]); });
  peer.join();
  EXPECT_EQ(outcome.text, "ab");
}

TEST_F(ReadLine, TimesOutOnSilenceAfterSomeBytes) {
  std::thread peer = peerWrites("partial", false);
  // Joined first, so all the bytes are queued before the read. The connection stays open, so there
  // is no end of stream to turn them into a line, and the silence after them must count as a
  // timeout.
  peer.join();
  EXPECT_TRUE(
      threw(outcomeOf([&] { return Bridge::readLine(ends[0]); }), HelperError::responseTimeout));
}

TEST_F(ReadLine, ResumesAfterAnInterruptionWithTheTimeWaitedCounted) {
  // A handler without SA_RESTART makes a wait end with EINTR, as a stop and
  // continue of the process does for a socket call under a timeout.
  struct sigaction interrupting {};
  // The handler does nothing; it exists because an ignored signal would not interrupt a wait. The
  // flags stay zero, so SA_RESTART is off.
  interrupting.sa_handler = [](int) {};
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &saved), 0);
  struct Case {
    const char* what;
    bool peerAnswers;  // "ab\n" 800 ms in, within the 1 s limit
  };
  for (const Case& c : {Case{"the reply comes", true}, Case{"silence", false}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The loop below needs the thread's native handle, which std::async does not give, so a
    // promise carries the outcome out of a plain thread.
    std::promise<Outcome> result;
    std::future<Outcome> outcome = result.get_future();
    const auto began = std::chrono::steady_clock::now();
    std::thread reader(
        [&] { result.set_value(outcomeOf([&] { return Bridge::readLine(ends[0]); })); });
    std::thread peer;
    if (c.peerAnswers) {
      peer = std::thread([this] {
        std::this_thread::sleep_for(800ms);
        (void)!write(ends[1], "ab\n", 3);
      });
    }
    // Interruptions every 100 ms until the call returns: were each to start
    // the limit anew, silence would never time out.
    while (outcome.wait_for(100ms) != std::future_status::ready) {
      // Aimed at the reader alone, as a signal to the whole process could be taken by another
      // thread. The reader is joined only after the loop, so its handle stays valid even if the
      // call has just returned.
      pthread_kill(reader.native_handle(), SIGUSR1);
      ASSERT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    reader.join();
    if (peer.joinable()) peer.join();
    Outcome got = outcome.get();
    if (c.peerAnswers) {
      EXPECT_EQ(got.text, "ab");
    } else {
      EXPECT_TRUE(threw(got, HelperError::responseTimeout));
    }
  }
  // Signal handlers belong to the whole process, so later tests would otherwise inherit this one.
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(ReadLine, ReportsABrokenConnectionAsUnavailable) {
  // Closing with unread bytes resets a Unix-domain connection.
  ASSERT_EQ(write(ends[0], "x", 1), 1);
  close(ends[1]);
  // Keeps TearDown from closing the number again, which by then could belong to another
  // descriptor.
  ends[1] = -1;
  // A reset must not look like an end of stream: sendRequest retries the one and reports the other
  // as an empty reply.
  EXPECT_TRUE(
      threw(outcomeOf([&] { return Bridge::readLine(ends[0]); }), HelperError::bridgeUnavailable));
}

TEST(WriteLine, AppendsOneLineFeed) {
  const std::string big(8 << 20, 'y');
  const std::string texts[] = {"", "abc", "caf\xc3\xa9", big};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string received;
    // The reader has to run alongside the write, since 8 MiB do not fit the socket's buffer and
    // writeLine waits for room by default.
    std::thread reader([&] {
      char buffer[65536];
      ssize_t count;
      while ((count = read(ends[1], buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<size_t>(count));
      }
    });
    Outcome outcome = outcomeOf([&] {
      Bridge::writeLine(text, ends[0]);
      return std::optional<std::string>();
    });
    // Closing the writing end is what ends the reader's loop, so it must come before the join.
    // Only after the join may received be read here.
    close(ends[0]);
    reader.join();
    close(ends[1]);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(received == text + "\n");
  }
}

TEST(WriteLine, WaitsForRoomOnANonBlockingDescriptor) {
  // A pipe, as standard output is, that the reader starts to drain only
  // after the writer has filled it.
  const std::string big(8 << 20, 'z');
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The two ends of a pipe have separate status flags, so the reader's end stays blocking.
  ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    char buffer[65536];
    ssize_t count;
    while ((count = read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(count));
    }
  });
  Outcome outcome = outcomeOf([&] {
    Bridge::writeLine(big, ends[1]);
    return std::optional<std::string>();
  });
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_FALSE(outcome.error);
  // Checked on its own, so that a line cut short shows up as two numbers.
  EXPECT_EQ(received.size(), big.size() + 1);
  EXPECT_TRUE(received == big + "\n");
}

TEST(WriteLine, FailsOnceTheSendTimeoutExpiresWhenAskedTo) {
  // The peer reads nothing: of the line, part fits in the socket's buffer,
  // or none.
  const std::string big(1 << 20, 'w');
  struct Case {
    const char* what;
    bool fillFirst;
  };
  const Case cases[] = {{"part of the line fits", false}, {"nothing more fits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // As with reading, the limit is a property of the descriptor and not an argument of the call.
    const timeval timeout{1, 0};
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
    if (c.fillFirst) {
      // Non-blocking mode lets the filling loop stop with an error once the buffer is full. The
      // old flags must be back before writeLine runs, because the send timeout acts only on a
      // blocking descriptor.
      const int flags = fcntl(ends[0], F_GETFL);
      ASSERT_EQ(fcntl(ends[0], F_SETFL, flags | O_NONBLOCK), 0);
      while (write(ends[0], big.data(), 64 * 1024) > 0) {
      }
      ASSERT_EQ(fcntl(ends[0], F_SETFL, flags), 0);
    }
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = outcomeOf([&] {
      Bridge::writeLine(big, ends[0], Bridge::WhenFull::fail);
      return std::optional<std::string>();
    });
    auto elapsed = std::chrono::steady_clock::now() - started;
    close(ends[0]);
    close(ends[1]);
    EXPECT_TRUE(threw(outcome, HelperError::writeFailed));
    // One timeout for the whole line, however it was cut.
    EXPECT_LT(elapsed, 2s);
  }
}

TEST(WriteLine, FailsWhenTheReaderIsGone) {
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  // Waiting for room is the default here, yet a reader that has gone will never make any, so the
  // call has to fail rather than wait.
  Outcome outcome = outcomeOf([&] {
    Bridge::writeLine("lost", ends[1]);
    return std::optional<std::string>();
  });
  close(ends[1]);
  EXPECT_TRUE(threw(outcome, HelperError::writeFailed));
}

TEST(MakeSocketAddress, TakesPathsUpToTheFieldLessOne) {
  // One byte is kept for the NUL. On Linux sun_path has 108 bytes, which makes the limit 107; on
  // macOS it has 104, which makes it 103.
  const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  // Built in place: GCC 12 at -O3 takes "/" + std::string(...) here for an
  // overlapping copy (-Wrestrict), which it is not.
  std::string longest(limit, 'a');
  longest[0] = '/';
  sockaddr_un address = Bridge::makeSocketAddress(longest);
  EXPECT_EQ(address.sun_family, AF_UNIX);
#if defined(__APPLE__)
  EXPECT_EQ(address.sun_len, sizeof(sockaddr_un));
#endif
  // Built with an explicit length, so this check does not depend on the terminator, which the next
  // one covers.
  EXPECT_EQ(std::string(address.sun_path, limit), longest);
  EXPECT_EQ(address.sun_path[limit], '\0');

  sockaddr_un shortAddress = Bridge::makeSocketAddress("/tmp/s");
  EXPECT_STREQ(shortAddress.sun_path, "/tmp/s");
  // "/tmp/s" fills bytes 0 to 5, so the rest of the field must be zero from byte 6 on, not just
  // the first byte after the path.
  for (size_t i = 6; i < sizeof shortAddress.sun_path; ++i) {
    ASSERT_EQ(shortAddress.sun_path[i], '\0') << "byte " << i;
  }

  EXPECT_TRUE(threw(outcomeOf([&] {
                      Bridge::makeSocketAddress(longest + "b");
                      return std::optional<std::string>();
                    }),
                    HelperError::invalidSocketPath));
}

TEST(ParseRequestMetadata, DerivesReplyIdAndTimeouts) {
  struct Case {
    const char* line;
    bool expectsResponse;
    // JSON text rather than a decoded value: a string keeps its quotes, and {"a": [1, 2]} loses
    // its spaces. errorResponse can put it into a reply as it stands.
    const char* id;
    double startupTimeout;
    double responseTimeout;
  };
  // An object expects a reply exactly when it has an id at its top level, even a null one. The
  // method "initialize", compared after decoding escapes, gives 30 s for both limits; otherwise
  // they are 10 s and 300 s. Of duplicate keys the last counts. A line that is no JSON object
  // still expects a reply, under the id null, with 10 s and 30 s.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", true, "1", 30, 30},
      {R"({"method":"initialize"})", false, "null", 30, 30},
      {R"({"id":1,"method":"\u0069nitialize"})", true, "1", 30, 30},
      {R"({"id":1,"method":"tools/call","params":{}})", true, "1", 10, 300},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, "null", 10, 300},
      {R"({"id":null,"method":"ping"})", true, "null", 10, 300},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true, "7", 10, 300},
      {"{}", false, "null", 10, 300},
      {R"({"id":2,"method":5})", true, "2", 10, 300},
      {R"({"id":3,"method":"Initialize"})", true, "3", 10, 300},
      {R"({"method":"x","params":{"id":4}})", false, "null", 10, 300},
      {R"({"id":1.5})", true, "1.5", 10, 300},
      {R"({"id":"abc"})", true, R"("abc")", 10, 300},
      {R"({"id":true})", true, "true", 10, 300},
      {R"({"id": {"a": [1, 2]}})", true, R"({"a":[1,2]})", 10, 300},
      {R"({"id":[1, "two words"]})", true, R"([1,"two words"])", 10, 300},
      {R"({"id":1,"id":"last","method":"initialize","method":"x"})", true, R"("last")", 10, 300},
      {R"({"method":"x","method":"initialize"})", false, "null", 30, 30},
      {"not json", true, "null", 10, 30},
      {R"({"id":1,"method":"initialize")", true, "null", 10, 30},
      {R"([{"id":1}])", true, "null", 10, 30},
      {R"("text")", true, "null", 10, 30},
      {"42", true, "null", 10, 30},
      {"true", true, "null", 10, 30},
      {"null", true, "null", 10, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Bridge::RequestMetadata metadata = Bridge::parseRequestMetadata(c.line);
    EXPECT_EQ(metadata.expectsResponse, c.expectsResponse);
    EXPECT_EQ(metadata.id, c.id);
    // Exact comparison works because these whole numbers have exact double values.
    EXPECT_EQ(metadata.startupTimeout, c.startupTimeout);
    EXPECT_EQ(metadata.responseTimeout, c.responseTimeout);
  }
}

TEST(ErrorResponse, CarriesTheIdBackAsTheSameValue) {
  // The ids are JSON texts and must come back byte for byte: -3e2 may not turn into -300.
  const char* ids[] = {"1",    "1.5",  "-3e2",           R"("abc")",
                       "true", "null", R"({"a":[1,2]})", R"([1,"x"])"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(
        Bridge::errorResponse(id, "Cannot connect to Vexlor. Is it running?"),
        std::string(R"({"jsonrpc":"2.0","id":)") + id +
            R"(,"error":{"code":-32000,"message":"Cannot connect to Vexlor. Is it running?"}})");
  }
}

TEST(ErrorResponse, EscapesTheMessage) {
  // In the raw string the backslashes are literal, so the quotes and the line feed of the message
  // are expected as two-character escapes.
  EXPECT_EQ(Bridge::errorResponse("7", "say \"hi\"\n"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"say \"hi\"\n"}})");
}

TEST(ErrorResponse, FallsBackWhenTheReplyWouldNotBeValid) {
  const std::string fallback =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Unknown Vexlor MCP error."}})";
  // Put into a reply unchanged, these would spoil it; "{", for one, opens an object that is never
  // closed.
  const char* ids[] = {"\"\xff\"", "{", ""};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // The whole reply is replaced, not just the id: the timeout message passed in does not appear
    // in the fallback.
    EXPECT_EQ(Bridge::errorResponse(id, "Timed out waiting for a response from Vexlor."), fallback);
  }
}

}  // namespace
