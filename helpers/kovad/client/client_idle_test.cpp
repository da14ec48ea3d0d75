// A pooled connection that lay idle carries a request only once it has
// shown it is alive: the real kovad against an HTTP/2 and an HTTP/1.1
// server, reached through a CONNECT proxy as the API host. A GET leaves a
// pooled connection; it lies idle past kIdleBeforeProof; then either the
// proxy silences it (from then on it swallows every byte both ways, as a
// path that died while a laptop slept does) or it stays alive, and one
// request follows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kovad_api.h"
#include "libcurl_patches.h"
#include "socket_registry.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Past the spell after which a pooled connection must prove itself, with a
// margin for a busy machine.
constexpr auto kIdle = kIdleBeforeProof + 500ms;

using fixtures::APIStandIn;
using Server = APIStandIn::Server;

bool answered(const std::string& line) {
  return line.rfind(R"({"id":"r","result":{"statusCode":2)", 0) == 0;
}

TEST(IdleConnection, ADeadOneIsReplacedAndTheRequestGoesOutOnce) {
  const struct {
    bool http2;
    const char* method;
  } rows[] = {{true, "GET"},  {true, "POST"},  {true, "PATCH"},
              {false, "GET"}, {false, "POST"}, {false, "PATCH"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.http2 ? "HTTP/2 " : "HTTP/1.1 ") + row.method);
    APIStandIn api(row.http2 ? Server::http2 : Server::http11);
    ASSERT_TRUE(api.opened());
    ASSERT_TRUE(answered(api.request("GET", "/v1/warm", 10000)));
    ASSERT_EQ(api.proxy().tunnels(), 1);
    std::this_thread::sleep_for(kIdle);
    api.proxy().silenceOpenTunnels();

    const auto asked = Clock::now();
    const std::string line = api.request(row.method, "/v1/after", 10000);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(answered(line)) << line;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(api.deliveries("/v1/after"), 1u);
    EXPECT_EQ(api.proxy().tunnels(), 2);  // one fresh connection
  }
}

// Over HTTP/2 a live connection answers the PING and keeps carrying the
// session's requests, near or far (150 ms each way), where libcurl sends
// PINGs on the pooled connections; HTTP/1.1 has no such proof, and an idle
// connection there is replaced, as it is everywhere on other libcurls.
TEST(IdleConnection, ALiveOneIsKeptWhereItCanProveItself) {
  const bool pings = libcurlPingsSharedConnections();
  // Elsewhere a write has a connection of its own (attempt_guard.h).
  const bool pooledWrites = libcurlRetriesOnlyRefused();
  const struct {
    const char* name;
    bool http2;
    std::chrono::milliseconds delay;
    const char* method;
  } rows[] = {{"HTTP/2, near", true, 0ms, "GET"},
              {"HTTP/2, near", true, 0ms, "POST"},
              {"HTTP/2, 150 ms each way", true, 150ms, "GET"},
              {"HTTP/1.1, near", false, 0ms, "GET"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + row.method);
    const bool pooled = std::string(row.method) == "GET" || pooledWrites;
    const bool kept = row.http2 && pings && pooled;
    APIStandIn api(row.http2 ? Server::http2 : Server::http11, row.delay);
    ASSERT_TRUE(api.opened());
    ASSERT_TRUE(answered(api.request("GET", "/v1/warm", 30000)));
    ASSERT_TRUE(answered(api.request("GET", "/v1/warm", 30000)));
    ASSERT_EQ(api.proxy().tunnels(), 1);
    std::this_thread::sleep_for(kIdle);
    const std::string line = api.request(row.method, "/v1/after", 30000);
    EXPECT_TRUE(answered(line)) << line;
    EXPECT_EQ(api.deliveries("/v1/after"), 1u);
    EXPECT_EQ(api.proxy().tunnels(), kept ? 1 : 2) << api.stderrSoFar();
    if (!pooled) continue;
    // Right after an answer the connection needs no proof.
    EXPECT_TRUE(answered(api.request("GET", "/v1/again", 30000)));
    EXPECT_EQ(api.proxy().tunnels(), kept ? 1 : 2);
  }
}

}  // namespace
}  // namespace kovad
