// Every failed call ends with what it means for the server's side of it,
// "(the request was not performed)" or "(the request may have been
// performed)", whatever the protocol and the libcurl: the real kovad
// against servers that fail on purpose, reached through a CONNECT proxy as
// the API host, on a connection a GET left in the pool.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kovad_api.h"
#include "resend.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using fixtures::APIStandIn;
using fixtures::H2Action;
using Clock = std::chrono::steady_clock;
using Server = APIStandIn::Server;

constexpr char kNotPerformed[] = R"x( (the request was not performed)"}})x";
constexpr char kMayHaveBeenPerformed[] = R"x( (the request may have been performed)"}})x";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool failed(const std::string& line) {
  return line.rfind(R"({"id":"r","error":{"code":-32603,"message":"session request failed",)"
                    R"("data":"request failed: )",
                    0) == 0;
}

fixtures::TLSReply silentThen(fixtures::TLSReply::Then then) {
  fixtures::TLSReply reply;
  reply.silent = true;
  reply.then = then;
  return reply;
}

TEST(FailedCall, EndsWithWhatTheServerMayHaveDone) {
  struct Row {
    const char* name;
    Server server;
    const char* method;
    // Makes the server fail requests on `path`.
    std::function<void(APIStandIn&, const std::string& path)> fault;
    const char* outcome;
    size_t performed;
    int timeoutMs = 10000;
    std::string headers = "";
  };
  const std::string bigHeader = R"({"X-Big":")" + std::string(70 * 1024, 'a') + R"("})";
  auto h2 = [](const H2Action& action) {
    return [action](APIStandIn& api, const std::string& path) { api.http2().on(path, action); };
  };
  auto h1 = [](const fixtures::TLSReply& reply) {
    return [reply](APIStandIn& api, const std::string& path) {
      api.http11().on(path, [reply](const fixtures::RecordedRequest&) { return reply; });
    };
  };
  auto none = [](APIStandIn&, const std::string&) {};
  const Row rows[] = {
      {"read, then closed without GOAWAY", Server::http2, "POST", h2(H2Action::close()),
       kMayHaveBeenPerformed, 1},
      {"read, then closed", Server::http11, "POST", h1(silentThen(fixtures::TLSReply::Then::close)),
       kMayHaveBeenPerformed, 1},
      {"read, then RST_STREAM INTERNAL_ERROR", Server::http2, "POST",
       h2(H2Action::reset(fixtures::kH2InternalError)), kMayHaveBeenPerformed, 1},
      {"read, GOAWAY naming it, then closed", Server::http2, "POST",
       h2(H2Action::goaway(H2Action::Last::self, H2Action::When::read, true)),
       kMayHaveBeenPerformed, 1},
      {"read and never answered", Server::http2, "POST", h2(H2Action::stall()),
       kMayHaveBeenPerformed, 1, 1500},
      {"read and never answered", Server::http11, "POST",
       h1(silentThen(fixtures::TLSReply::Then::stall)), kMayHaveBeenPerformed, 1, 1500},
      // nghttp2 sends no header block over 64 KiB.
      {"a header block over 64 KiB", Server::http2, "POST", none, kNotPerformed, 0, 10000,
       bigHeader},
      {"a TLS handshake never answered", Server::mute, "POST", none, kNotPerformed, 0, 1500},
      {"a TLS handshake never answered", Server::mute, "GET", none, kNotPerformed, 0, 1500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + row.method +
                 (row.server == Server::http2 ? " over HTTP/2" : ""));
    APIStandIn api(row.server);
    ASSERT_TRUE(api.opened());
    if (row.server != Server::mute) {
      ASSERT_NE(api.request("GET", "/v1/warm", 10000).find(R"("statusCode":200)"),
                std::string::npos);
    }
    row.fault(api, "/v1/fault");
    const auto asked = Clock::now();
    const std::string line = api.request(row.method, "/v1/fault", row.timeoutMs, row.headers);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(failed(line) && endsWith(line, row.outcome)) << line;
    EXPECT_EQ(api.deliveries("/v1/fault"), row.performed);
    // A deadline ends the call within half a second of it.
    EXPECT_LT(took, std::chrono::milliseconds(row.timeoutMs) + 500ms);
  }
}

// Just under nghttp2's limit a header block still goes out over HTTP/2.
TEST(FailedCall, AHeaderBlockUnderTheLimitIsSent) {
  APIStandIn api(Server::http2);
  ASSERT_TRUE(api.opened());
  const std::string header = R"({"X-Big":")" + std::string(62 * 1024, 'a') + R"("})";
  const std::string line = api.request("POST", "/v1/big", 10000, header);
  EXPECT_EQ(line.rfind(R"({"id":"r","result":{"statusCode":200,)", 0), 0u) << line.substr(0, 300);
  EXPECT_EQ(api.deliveries("/v1/big"), 1u);
}

// A server that refuses the request at every attempt gets it again after
// growing pauses, a handful of times within the deadline, and the call
// then fails naming the refusal.
TEST(FailedCall, ARefusedRequestGoesOutAgainWithPatience) {
  // libcurl resends a GET refused on a pooled connection at once, and no
  // one can tell that resend from one after a lost connection: the GET may
  // have been performed, as far as kovad knows.
  const struct {
    const char* method;
    int timeoutMs;
    size_t mostAttempts;
    const char* outcome;
  } rows[] = {
      {"POST", 30000, kMaxRefusedAttempts, kNotPerformed},
      {"GET", 30000, kMaxRefusedAttempts + 1, kMayHaveBeenPerformed},
      {"PATCH", 2500, 3, kNotPerformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + ", deadline " + std::to_string(row.timeoutMs) + " ms");
    APIStandIn api(Server::http2);
    ASSERT_TRUE(api.opened());
    ASSERT_NE(api.request("GET", "/v1/warm", 10000).find(R"("statusCode":200)"), std::string::npos);
    api.http2().on("/v1/busy", H2Action::refuse());
    const auto asked = Clock::now();
    const std::string line = api.request(row.method, "/v1/busy", row.timeoutMs);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(failed(line) && line.find("refused by the server") != std::string::npos &&
                endsWith(line, row.outcome))
        << line;
    EXPECT_LT(took, std::chrono::milliseconds(row.timeoutMs));
    std::vector<Clock::time_point> attempts;
    for (const auto& stream : api.http2().streams()) {
      if (stream.path == "/v1/busy") attempts.push_back(stream.arrived);
    }
    EXPECT_GE(attempts.size(), 2u);
    EXPECT_LE(attempts.size(), row.mostAttempts);
    // The first resends go out at once; each pause after them is longer
    // than the one before.
    std::vector<Clock::duration> pauses;
    for (size_t i = 1; i < attempts.size(); ++i) {
      const auto gap = attempts[i] - attempts[i - 1];
      if (gap >= 500ms) {
        pauses.push_back(gap);
      } else {
        EXPECT_TRUE(pauses.empty()) << "attempt " << i << " came at once after a pause";
      }
    }
    EXPECT_FALSE(pauses.empty());
    for (size_t i = 1; i < pauses.size(); ++i) EXPECT_GT(pauses[i], pauses[i - 1]) << i;
  }
}

// An interrupt during a pause between refusals ends the call at once.
TEST(FailedCall, AnInterruptEndsThePauseAfterARefusal) {
  APIStandIn api(Server::http2);
  ASSERT_TRUE(api.opened());
  api.http2().on("/v1/busy", H2Action::refuse());
  ASSERT_TRUE(api.kovad().writeStdin(
      R"({"id":"r","method":"session.request","params":{"method":"POST","path":"/v1/busy",)"
      R"("body":{"a":1},"timeoutMs":30000}})"
      "\n"));
  // The second refusal starts a pause of about a second.
  ASSERT_TRUE(api.http2().waitForStreams(2, 10s));
  std::this_thread::sleep_for(200ms);
  const auto interrupted = Clock::now();
  ASSERT_TRUE(api.kovad().sendSignal(SIGINT));
  const auto line = api.kovad().readStdoutLine(10s);
  EXPECT_LT(Clock::now() - interrupted, 500ms);
  EXPECT_EQ(line,
            R"({"id":"r","error":{"code":-32603,"message":"session request failed",)"
            R"x("data":"request failed: context canceled (the request was not performed)"}})x");
  EXPECT_EQ(api.http2().streams().size(), 2u);
}

// The server answers "417 Expectation Failed" to the caller's own "Expect:
// 100-continue": the request goes out once more, and a second 417 is the
// answer. An HTTP/1.1 server may keep the connection after its 417 and read
// the body it did not take (HTTP lets it choose), so the request goes out
// again on a fresh connection, never on that one, where the server would
// take it for the body.
TEST(FailedCall, ASecond417IsTheAnswer) {
  using AfterRefusal = fixtures::TLSServer::AfterRefusal;
  const struct {
    const char* name;
    Server server;
    AfterRefusal after;
    int refusals;  // HTTP/1.1: how many attempts the server refuses
    long status;
    size_t delivered;
  } rows[] = {
      {"HTTP/2, every attempt", Server::http2, AfterRefusal::close, 0, 417, 0},
      {"HTTP/1.1, every attempt, closed after", Server::http11, AfterRefusal::close, 100, 417, 0},
      {"HTTP/1.1, every attempt, kept after", Server::http11, AfterRefusal::readBody, 100, 417, 0},
      {"HTTP/1.1, once, closed after", Server::http11, AfterRefusal::close, 1, 201, 1},
      {"HTTP/1.1, once, kept after", Server::http11, AfterRefusal::readBody, 1, 201, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    APIStandIn api(row.server);
    ASSERT_TRUE(api.opened());
    if (row.server == Server::http2) {
      api.http2().on(
          "/v1/expect",
          H2Action{.kind = H2Action::Kind::answer, .status = 417, .when = H2Action::When::headers});
    } else {
      api.http11().refuseExpectations(row.refusals, row.after);
    }
    const std::string line =
        api.request("POST", "/v1/expect", 10000, R"({"Expect":"100-continue"})");
    const std::string answered =
        R"({"id":"r","result":{"statusCode":)" + std::to_string(row.status) + ",";
    EXPECT_EQ(line.rfind(answered, 0), 0u) << line;
    size_t attempts = 0;
    if (row.server == Server::http2) {
      for (const auto& stream : api.http2().streams()) attempts += stream.path == "/v1/expect";
    } else {
      // Every request the server read was whole and well formed.
      for (const auto& req : api.http11().requests()) {
        EXPECT_EQ(req.path(), "/v1/expect") << req.method << " " << req.target;
        attempts += req.path() == "/v1/expect";
      }
    }
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 2u);
    EXPECT_EQ(api.deliveries("/v1/expect"), row.delivered);
  }
}

// A descriptor of this process for kovad's socket connected to 127.0.0.1
// at `port`, or -1 (also where the system does not let a parent take its
// child's descriptors).
int kovadSocketTo(pid_t kovad, int port) {
#if !defined(__linux__)
  (void)kovad;
  (void)port;
  return -1;
#else
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, kovad, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(kovad) + "/fd", ec)) {
    const int theirs = std::atoi(entry.path().filename().c_str());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
#endif
}

// The pooled HTTP/1.1 connection can no longer send, and nothing shows it
// before the first send fails: no byte of the request was written, so it
// goes out once more, on a fresh connection, whatever its method.
TEST(UnwrittenRequest, GoesOutOnceMoreOnAFreshConnection) {
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    APIStandIn api(Server::http11);
    ASSERT_TRUE(api.opened());
    ASSERT_NE(api.request("GET", "/v1/warm", 10000).find(R"("statusCode":200)"), std::string::npos);
    const int pooled = kovadSocketTo(api.kovadPid(), api.proxy().port());
    if (pooled < 0) GTEST_SKIP() << "kovad's sockets cannot be reached from here";
    // The proxy will not pass on the close that follows, nor anything else.
    api.proxy().silenceOpenTunnels();
    ASSERT_EQ(::shutdown(pooled, SHUT_WR), 0);
    ::close(pooled);
    const std::string line = api.request(method, "/v1/after", 10000);
    EXPECT_EQ(line.rfind(R"({"id":"r","result":{"statusCode":2)", 0), 0u) << line;
    EXPECT_EQ(api.deliveries("/v1/after"), 1u);
    EXPECT_EQ(api.proxy().tunnels(), 2);
  }
}

}  // namespace
}  // namespace kovad
