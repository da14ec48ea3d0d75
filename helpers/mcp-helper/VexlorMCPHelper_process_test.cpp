// The built program, driven through its standard streams against a host on
// the real per-user socket path.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "VexlorMCPCommon.h"
#include "fake_host.h"
#include "process.h"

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
