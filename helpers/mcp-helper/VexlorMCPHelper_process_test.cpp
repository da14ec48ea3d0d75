// The built program, driven through its standard streams against a host on
// the real per-user socket path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "VexlorMCPCommon.h"
#include "fake_host.h"
#include "process.h"

extern char** environ;

namespace {

using fixtures::FakeHost;
using fixtures::HostAnswer;
using namespace std::chrono_literals;

std::string errorReply(const std::string& id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + message +
         R"("}})";
}

std::vector<std::string> receivedLines(const std::vector<FakeHost::Connection>& connections) {
  std::vector<std::string> lines;
  lines.reserve(connections.size());
  for (const auto& connection : connections) lines.push_back(connection.received);
  return lines;
}

// The program with a fixed input already written and closed, and its
// standard output a pipe in non-blocking mode, the way some MCP clients hand
// it over (fixtures::Process gives it a blocking one). Standard error stays
// this test's own, so that a stop message shows in the test log.
class NonBlockingOutputRun {
 public:
  explicit NonBlockingOutputRun(std::string_view input) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipe(in) != 0 || pipe(out) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    for (int fd : {in[0], in[1], out[0], out[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // O_NONBLOCK belongs to the open pipe end, which the child shares.
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    // A short input fits the pipe, so it can all be there before the start.
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      ADD_FAILURE() << "input does not fit the pipe";
    }
    close(in[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = std::string(VEXLOR_BIN_DIR) + "/VexlorMCPHelper";
    char* argv[] = {path.data(), nullptr};
    int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    output_ = out[0];
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "start " << path << ": " << std::strerror(error);
    }
  }
  ~NonBlockingOutputRun() {
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NonBlockingOutputRun(const NonBlockingOutputRun&) = delete;
  NonBlockingOutputRun& operator=(const NonBlockingOutputRun&) = delete;

  // Everything on standard output up to its end; nullopt when the program
  // falls silent for `timeout` first.
  std::optional<std::string> readAllOutput(std::chrono::milliseconds timeout) {
    std::string all;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      ssize_t count = read(output_, chunk.data(), chunk.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return all;
      all.append(chunk.data(), static_cast<size_t>(count));
    }
  }

  // The exit code, or minus the signal that ended the program; reaps it.
  std::optional<int> waitExit() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override { unlink(socketPath.c_str()); }
  void TearDown() override { unlink(socketPath.c_str()); }

  std::unique_ptr<fixtures::Process> start() {
    fixtures::ProcessOptions options;
    options.path = std::string(VEXLOR_BIN_DIR) + "/VexlorMCPHelper";
    auto bridge = std::make_unique<fixtures::Process>(options);
    EXPECT_TRUE(bridge->started()) << bridge->startError();
    return bridge;
  }

  const std::string socketPath = VexlorMCPTransportPaths::socket();
};

TEST_F(BridgeProgram, ForwardsTrimmedLinesInOrderAndPassesRepliesThrough) {
  const std::string first = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})";
  const std::string firstReply = R"({"jsonrpc":"2.0","id":1,"result":{"text":"caf\u00e9 é"}})";
  FakeHost host(socketPath, {HostAnswer::reply(firstReply), HostAnswer::reply("not JSON at all")});
  auto bridge = start();
  ASSERT_TRUE(bridge->writeStdin(" \t" + first + " \r\n" + second + "\n"));
  EXPECT_EQ(bridge->readStdoutLine(), firstReply);
  EXPECT_EQ(bridge->readStdoutLine(), "not JSON at all");
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStdout(), "");
  EXPECT_EQ(bridge->readAllStderr(), "");
  EXPECT_EQ(receivedLines(host.waitForConnections(2)),
            (std::vector<std::string>{first + "\n", second + "\n"}));
}

TEST_F(BridgeProgram, IgnoresBlankLines) {
  const std::string request = R"({"id":1,"method":"ping"})";
  FakeHost host(socketPath, {HostAnswer::reply("pong")});
  auto bridge = start();
  // Spaces, tabs, a lone CR, NO-BREAK SPACE and LINE SEPARATOR.
  ASSERT_TRUE(bridge->writeStdin("\n   \n\t\t\n\r\n\xc2\xa0\xe2\x80\xa8\n" + request + "\n\n"));
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStdout(), "pong\n");
  EXPECT_EQ(receivedLines(host.waitForConnections(1)), std::vector<std::string>{request + "\n"});
}

TEST_F(BridgeProgram, AnswersFailedRequestsWithErrorRepliesCarryingTheirId) {
  FakeHost host(socketPath, {HostAnswer::raw("\n"), HostAnswer::closeAtOnce()});
  auto bridge = start();
  ASSERT_TRUE(bridge->writeStdin(R"({"id":1,"method":"a"})"
                                 "\n"
                                 R"({"id":"two","method":"b"})"
                                 "\n"
                                 R"({"id":{"n":[3]},"method":"c"})"
                                 "\n"
                                 "no JSON here\n"
                                 R"({"id":null,"method":"d"})"
                                 "\n"));
  EXPECT_EQ(bridge->readStdoutLine(), "");
  const std::string empty = "Vexlor returned an empty MCP response.";
  EXPECT_EQ(bridge->readStdoutLine(), errorReply(R"("two")", empty));
  EXPECT_EQ(bridge->readStdoutLine(), errorReply(R"({"n":[3]})", empty));
  EXPECT_EQ(bridge->readStdoutLine(), errorReply("null", empty));
  EXPECT_EQ(bridge->readStdoutLine(), errorReply("null", empty));
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(host.waitForConnections(5).size(), 5u);
}

TEST_F(BridgeProgram, ReportsFailedNotificationsOnStandardError) {
#if defined(__linux__)
  FakeHost host(socketPath, {HostAnswer::reply("ready")});
  auto bridge = start();
  // A first exchange shows the program is loaded and waiting for input; from
  // then on it can open no socket.
  ASSERT_TRUE(bridge->writeStdin("{\"id\":0,\"method\":\"ping\"}\n"));
  ASSERT_EQ(bridge->readStdoutLine(), "ready");
  // Only the soft limit: raising a hard limit again may need a capability.
  rlimit saved{};
  ASSERT_EQ(prlimit(bridge->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit noDescriptors{3, saved.rlim_max};
  ASSERT_EQ(prlimit(bridge->pid(), RLIMIT_NOFILE, &noDescriptors, nullptr), 0);

  ASSERT_TRUE(
      bridge->writeStdin("{\"method\":\"notifications/initialized\"}\n"
                         "{\"id\":9,\"method\":\"tools/list\"}\n"));
  EXPECT_EQ(bridge->readStdoutLine(), errorReply("9", "Failed to open the Vexlor MCP socket."));
  // Leak checkers look around at exit with descriptors of their own.
  ASSERT_EQ(prlimit(bridge->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStderr(),
            "Notification failed: Failed to open the Vexlor MCP socket.\n");
  EXPECT_EQ(bridge->readAllStdout(), "");
  EXPECT_EQ(host.waitForConnections(1).size(), 1u);
#else
  GTEST_SKIP() << "needs prlimit";
#endif
}

TEST_F(BridgeProgram, AnswersWithAnErrorOnceTheStartupWindowHasPassed) {
  auto bridge = start();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge->writeStdin("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}\n"));
  EXPECT_EQ(bridge->readStdoutLine(20s),
            errorReply("7", "Cannot connect to Vexlor. Is it running?"));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 10s);
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStderr(), "");
}

TEST_F(BridgeProgram, AnswersWithAnErrorWhenTheHostTakesNoneOfTheMessage) {
  // "initialize" allows 30 s of silence; the message is far more than the
  // socket buffers, so it cannot go out while the host reads nothing.
  FakeHost host(socketPath, {HostAnswer::neverReads()});
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":")" +
                              std::string(1 << 20, 'p') + R"("})";
  auto bridge = start();
  ASSERT_TRUE(bridge->writeStdin(request + "\n"));
  EXPECT_EQ(bridge->readStdoutLine(60s),
            errorReply("1", "Failed to send the MCP request to Vexlor."));
  const auto answered = std::chrono::steady_clock::now();
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStderr(), "");
  auto connections = host.waitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].hungUp);
  // Timed from the connection, as the send starts there: reading and
  // checking a 1 MiB line before it takes the bridge up to a second on a
  // busy machine.
  EXPECT_LT(answered - connections[0].accepted, 31s);
}

TEST_F(BridgeProgram, FinishesTheLastLineAfterEndOfInput) {
  struct Case {
    const char* what;
    const char* input;
  };
  const Case cases[] = {
      {"line feed, then end of input", "{\"id\":1,\"method\":\"ping\"}\n"},
      {"end of input without line feed", "{\"id\":1,\"method\":\"ping\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostAnswer slow = HostAnswer::reply("pong");
    slow.firstDelay = 300ms;
    FakeHost host(socketPath, {slow});
    auto bridge = start();
    ASSERT_TRUE(bridge->writeStdin(c.input));
    bridge->closeStdin();
    EXPECT_EQ(bridge->waitExit(), 0);
    EXPECT_EQ(bridge->readAllStdout(), "pong\n");
    EXPECT_EQ(receivedLines(host.waitForConnections(1)),
              std::vector<std::string>{"{\"id\":1,\"method\":\"ping\"}\n"});
  }
}

TEST_F(BridgeProgram, AStopAndContinueWhileWaitingSendsNothingTwice) {
  // Job control of the client's terminal, or a debugger, stops and
  // continues the bridge while the host is still working on the reply.
  const std::string request = R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})";
  HostAnswer slow = HostAnswer::reply(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  slow.firstDelay = 3s;
  FakeHost host(socketPath, {slow});
  auto bridge = start();
  ASSERT_TRUE(bridge->writeStdin(request + "\n"));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bridge->sendSignal(SIGSTOP));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(bridge->sendSignal(SIGCONT));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(bridge->readStdoutLine(10s), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->readAllStderr(), "");
  EXPECT_EQ(receivedLines(host.waitForConnections(1, 1s)),
            std::vector<std::string>{request + "\n"});
}

TEST_F(BridgeProgram, ReadsInvalidUTF8AsReplacementCharacters) {
  FakeHost host(socketPath, {HostAnswer::reply("ok"), HostAnswer::closeAtOnce()});
  auto bridge = start();
  ASSERT_TRUE(
      bridge->writeStdin("{\"id\":1,\"method\":\"x\xff\"}\n{\"id\":\"a\xc3\",\"method\":\"y\"}\n"));
  EXPECT_EQ(bridge->readStdoutLine(), "ok");
  EXPECT_EQ(bridge->readStdoutLine(),
            errorReply("\"a\xef\xbf\xbd\"", "Vexlor returned an empty MCP response."));
  bridge->closeStdin();
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(receivedLines(host.waitForConnections(2)),
            (std::vector<std::string>{"{\"id\":1,\"method\":\"x\xef\xbf\xbd\"}\n",
                                      "{\"id\":\"a\xef\xbf\xbd\",\"method\":\"y\"}\n"}));
}

TEST_F(BridgeProgram, WaitsForRoomOnANonBlockingStandardOutput) {
  const std::string reply(64 << 20, 'r');
  FakeHost host(socketPath, {HostAnswer::reply(reply)});
  NonBlockingOutputRun bridge("{\"id\":1,\"method\":\"tools/call\"}\n");
  // Reading late lets the pipe fill up long before the reply is out.
  std::this_thread::sleep_for(300ms);
  std::optional<std::string> output = bridge.readAllOutput(30s);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->size(), reply.size() + 1);
  EXPECT_TRUE(*output == reply + "\n");
  EXPECT_EQ(bridge.waitExit(), 0);
  EXPECT_EQ(host.waitForConnections(1).size(), 1u);
}

TEST_F(BridgeProgram, StopsWhenStandardOutputIsGone) {
  FakeHost host(socketPath, {HostAnswer::reply("nobody reads this")});
  auto bridge = start();
  bridge->closeStdout();
  ASSERT_TRUE(bridge->writeStdin("{\"id\":1,\"method\":\"ping\"}\n"));
  EXPECT_EQ(bridge->waitExit(), 1);
  EXPECT_EQ(bridge->readAllStderr(),
            "MCP helper stopped: Failed to send the MCP request to Vexlor.\n");
  EXPECT_EQ(host.waitForConnections(1).size(), 1u);
}

}  // namespace
