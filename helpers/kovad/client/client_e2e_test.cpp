// The API client through the real kovad program: the local TLS server
// stands in for the API host behind a CONNECT proxy, and kovad finds both
// through HTTPS_PROXY and SSL_CERT_FILE, as it would find a corporate proxy
// and its CA.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base64.h"
#include "connect_proxy.h"
#include "credentials.h"
#include "kovad_api.h"
#include "libcurl_patches.h"
#include "libcurl_words.h"
#include "process.h"
#include "process_memory.h"
#include "test_keys.h"
#include "tls_server.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordedRequest;
using fixtures::replyWith;
using fixtures::TLSReply;

using fixtures::kAPIHost;

class KovadAPITest : public ::testing::Test {
 protected:
  KovadAPITest()
      : server_(fixtures::TLSServer::Options{{kAPIHost}}),
        proxy_(server_.port()),
        key_(fixtures::makeECKey()) {
    server_.on("/v1/apps", [](const RecordedRequest&) {
      return replyWith(200, "{\"data\":[]}", {{"Content-Type", "application/json"}});
    });
  }

  // Starts kovad with the key in the variable `keyVariable` (its value
  // derived from the key) and the network pointed at the local server.
  void start(const std::string& keyVariable = "ASC_PRIVATE_KEY") {
    fixtures::ProcessOptions options =
        fixtures::kovadAPIOptions(proxy_.url(), server_.caFile(), key_);
    std::string pem = fixtures::privateKeyPKCS8PEM(key_);
    if (keyVariable == "ASC_PRIVATE_KEY_B64") {
      options.env["ASC_PRIVATE_KEY"] = std::nullopt;
      options.env[keyVariable] = support::encodeBase64(pem);
    } else if (keyVariable == "ASC_PRIVATE_KEY_PATH") {
      keyFile_ = "/tmp/kovad-e2e-key-" + std::to_string(::getpid()) + ".p8";
      std::ofstream(keyFile_) << fixtures::privateKeySEC1PEM(key_);
      options.env["ASC_PRIVATE_KEY"] = std::nullopt;
      options.env[keyVariable] = keyFile_;
    }
    kovad_ = std::make_unique<fixtures::Process>(options);
    ASSERT_TRUE(kovad_->started()) << kovad_->startError();
  }

  ~KovadAPITest() override {
    if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
  }

  // Writes one request line and returns the response line.
  std::string call(const std::string& line) { return fixtures::callKovad(*kovad_, line); }

  std::string openSession() { return call(R"({"id":"o","method":"session.open"})"); }

  fixtures::TLSServer server_;
  fixtures::ConnectProxy proxy_;
  fixtures::KeyPtr key_;
  std::string keyFile_;
  std::unique_ptr<fixtures::Process> kovad_;
};

TEST_F(KovadAPITest, OpensWithEveryKeySourceAndSignsValidTokens) {
  struct Case {
    const char* variable;
    const char* session;
  };
  const Case cases[] = {
      {"ASC_PRIVATE_KEY", R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})"},
      {"ASC_PRIVATE_KEY_B64", R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})"},
      {"ASC_PRIVATE_KEY_PATH", R"({"id":"o","result":{"session":{"usesInMemoryKey":false}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.variable);
    start(tc.variable);
    EXPECT_EQ(openSession(), tc.session);
    size_t before = server_.requests().size();
    EXPECT_EQ(
        call(
            R"({"id":"1","method":"session.request","params":{"method":"GET","path":"/v1/apps"}})"),
        R"({"id":"1","result":{"statusCode":200,"headers":{"Content-Length":["11"],)"
        R"("Content-Type":["application/json"]},"contentType":"application/json",)"
        R"("body":"{\"data\":[]}"}})");
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.serverName, kAPIHost);
    std::string auth = req.header("Authorization").value_or("");
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
    EXPECT_TRUE(fixtures::verifyES256(auth.substr(7), key_));
  }
  auto targets = proxy_.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), std::string(kAPIHost) + ":443");
}

// The API takes a token for up to ten minutes: a core image or a read of
// kovad's memory made after its session ended must not hold one. Freed
// blocks count, so every buffer the token passed through, kovad's and
// libcurl's, is wiped before it is freed.
TEST_F(KovadAPITest, NoCopyOfTheTokenOutlivesItsSession) {
  struct Case {
    const char* keyVariable;
    const char* ending;
    const char* response;
  };
  const Case cases[] = {
      {"ASC_PRIVATE_KEY", R"({"id":"e","method":"session.close"})",
       R"({"id":"e","result":{"closed":true}})"},
      {"ASC_PRIVATE_KEY_PATH", R"({"id":"e","method":"session.open"})",
       R"({"id":"e","result":{"session":{"usesInMemoryKey":false}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    start(c.keyVariable);
    openSession();
    EXPECT_NE(
        call(R"({"id":"1","method":"session.request","params":{"method":"GET","path":"/v1/apps"}})")
            .find("\"statusCode\":200"),
        std::string::npos);
    std::string auth = server_.requests().back().header("Authorization").value_or("");
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
    const std::vector<std::string> needles = fixtures::tokenTraces(auth.substr(7));
    ASSERT_FALSE(needles.empty());

    // While the session is open its cache holds the token: the search finds it.
    auto open = fixtures::findInMemory(kovad_->pid(), needles);
    if (!open) GTEST_SKIP() << "kovad's memory cannot be read: " << open.error().text();
    EXPECT_TRUE(std::any_of(open->begin(), open->end(),
                            [](const fixtures::MemoryHit& hit) { return hit.needle == 0; }));

    EXPECT_EQ(call(c.ending), c.response);
    auto ended = fixtures::findInMemory(kovad_->pid(), needles);
    ASSERT_TRUE(ended) << ended.error().text();
    for (const auto& hit : *ended) {
      ADD_FAILURE() << fixtures::kTokenTraceNames[hit.needle] << " at 0x" << std::hex << hit.address
                    << " in " << hit.mapping << ": " << hit.around;
    }
  }
}

TEST_F(KovadAPITest, RequestsCarryMethodHeadersAndBody) {
  server_.on("/v1/bundleIds", [](const RecordedRequest& req) {
    return replyWith(
        201, "{\"got\":" + std::to_string(req.body.size()) + "}",
        {{"Content-Type", "application/vnd.api+json"}, {"X-Req", "a"}, {"X-Req", "b"}});
  });
  start();
  openSession();
  EXPECT_EQ(
      call(
          R"({"id":"2","method":"session.request","params":{"method":"post","path":"v1/bundleIds",)"
          R"("headers":{"X-Trace":"t-1","content-type":"application/vnd.api+json"},)"
          R"("body":{"data": {"type": "bundleIds"}}}})"),
      R"({"id":"2","result":{"statusCode":201,"headers":{"Content-Length":["10"],)"
      R"("Content-Type":["application/vnd.api+json"],"X-Req":["a","b"]},)"
      R"("contentType":"application/vnd.api+json","body":"{\"got\":31}"}})");
  auto req = server_.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/bundleIds");
  EXPECT_EQ(req.body, R"({"data": {"type": "bundleIds"}})");
  EXPECT_EQ(req.header("X-Trace"), "t-1");
  EXPECT_EQ(req.values("Content-Type"), std::vector<std::string>{"application/vnd.api+json"});
}

TEST_F(KovadAPITest, ErrorStatusesAndBinaryBodiesAreResults) {
  server_.on("/v1/missing", [](const RecordedRequest&) { return replyWith(404, "nope"); });
  server_.on("/v1/broken", [](const RecordedRequest&) { return replyWith(500, ""); });
  server_.on("/v1/binary", [](const RecordedRequest&) {
    return replyWith(200, std::string("\x01\xff\x00z", 4),
                     {{"Content-Type", "application/octet-stream"}});
  });
  start();
  openSession();
  EXPECT_EQ(
      call(
          R"({"id":"3","method":"session.request","params":{"method":"GET","path":"/v1/missing"}})"),
      R"({"id":"3","result":{"statusCode":404,"headers":{"Content-Length":["4"]},"body":"nope"}})");
  EXPECT_EQ(
      call(
          R"({"id":"4","method":"session.request","params":{"method":"DELETE","path":"/v1/broken"}})"),
      R"({"id":"4","result":{"statusCode":500,"headers":{"Content-Length":["0"]}}})");
  EXPECT_EQ(
      call(
          R"({"id":"5","method":"session.request","params":{"method":"GET","path":"/v1/binary"}})"),
      R"({"id":"5","result":{"statusCode":200,"headers":{"Content-Length":["4"],)"
      R"("Content-Type":["application/octet-stream"]},"contentType":"application/octet-stream",)"
      R"("body":"\u0001)"
      "\xEF\xBF\xBD"
      R"(\u0000z","bodyBase64":"Af8Aeg=="}})");
}

TEST_F(KovadAPITest, InterruptEndsAStalledRequestAndPingStillAnswers) {
  server_.on("/v1/stall", [](const RecordedRequest&) {
    TLSReply reply = replyWith(200, std::string(100, 'x'));
    reply.then = TLSReply::Then::stall;
    reply.bodyBytes = 10;
    return reply;
  });
  start();
  openSession();
  ASSERT_TRUE(kovad_->writeStdin(
      R"({"id":"6","method":"session.request","params":{"method":"GET","path":"/v1/stall","timeoutMs":20000}})"
      "\n"));
  ASSERT_TRUE(server_.waitForRequests(1, 10s));
  std::this_thread::sleep_for(100ms);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(kovad_->sendSignal(SIGINT));
  auto line = kovad_->readStdoutLine(5s);
  auto latency = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(
      line,
      R"({"id":"6","error":{"code":-32603,"message":"session request failed",)"
      R"x("data":"read response body: context canceled (the request may have been performed)"}})x");
  std::cout << "[ latency ] SIGINT to response line: "
            << std::chrono::duration_cast<std::chrono::microseconds>(latency).count() << " us\n";
  const std::string pong = call(R"({"id":"7","method":"ping"})");
  EXPECT_EQ(pong.rfind(R"({"id":"7","result":{"protocolVersion":"1",)", 0), 0u);
  EXPECT_EQ(pong, std::string(R"({"id":"7","result":{"protocolVersion":"1","version":")") +
                      KOVAD_VERSION + R"(","sessionOpen":true}})");
  EXPECT_EQ(
      call(R"({"id":"8","method":"session.request","params":{"method":"GET","path":"/v1/apps"}})"),
      R"({"id":"8","error":{"code":-32603,"message":"session request failed",)"
      R"x("data":"request failed: context canceled (the request was not performed)"}})x");
  kovad_->closeStdin();
  EXPECT_EQ(kovad_->waitExit(), 0);
}

// A write that reached the server, which then closed the connection
// without answering, may have been performed: it fails and is not sent
// again. A GET in the same spot (on a reused connection) is sent again and
// answered.
TEST_F(KovadAPITest, ARequestClosedUnansweredIsResentOnlyWhenSafeToRepeat) {
  server_.onAny([this](const RecordedRequest& req) {
    size_t deliveries = 0;
    for (const auto& r : server_.requests()) deliveries += r.target == req.target ? 1 : 0;
    TLSReply reply = replyWith(201, "{\"done\":true}");
    if (deliveries == 1) {
      reply.silent = true;
      reply.then = TLSReply::Then::close;
    }
    return reply;
  });
  start();
  openSession();
  struct Case {
    const char* method;
    const char* path;
    const char* response;
    size_t deliveries;
  };
  const Case cases[] = {
      {"POST", "/v1/appStoreVersions",
       R"({"id":"w","error":{"code":-32603,"message":"session request failed",)"
       R"("data":"request failed: connection closed before a response)"
       R"x( (the request may have been performed)"}})x",
       1},
      {"PATCH", "/v1/appStoreVersions/1",
       R"({"id":"w","error":{"code":-32603,"message":"session request failed",)"
       R"("data":"request failed: connection closed before a response)"
       R"x( (the request may have been performed)"}})x",
       1},
      {"DELETE", "/v1/betaGroups/1",
       R"({"id":"w","error":{"code":-32603,"message":"session request failed",)"
       R"("data":"request failed: connection closed before a response)"
       R"x( (the request may have been performed)"}})x",
       1},
      {"GET", "/v1/builds",
       R"({"id":"w","result":{"statusCode":201,"headers":{"Content-Length":["13"]},)"
       R"("body":"{\"done\":true}"}})",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Leaves a kept-alive connection in the pool for the request to go out on.
    server_.on("/v1/apps", [](const RecordedRequest&) { return replyWith(200, "{}"); });
    EXPECT_NE(
        call(R"({"id":"g","method":"session.request","params":{"method":"GET","path":"/v1/apps"}})")
            .find("\"statusCode\":200"),
        std::string::npos);
    const int connections = server_.connectionsAccepted();
    EXPECT_EQ(call(std::string(R"({"id":"w","method":"session.request","params":{"method":")") +
                   c.method + R"(","path":")" + c.path + R"(","body":{"a":1}}})"),
              c.response);
    size_t deliveries = 0;
    int firstConnection = 0;
    for (const auto& r : server_.requests()) {
      if (r.target != c.path) continue;
      if (++deliveries == 1) firstConnection = r.connection;
      EXPECT_EQ(r.method, c.method);
    }
    EXPECT_EQ(deliveries, c.deliveries);
    // A GET went out on the pooled connection; a write too where libcurl
    // resends writes only when refused, else on one of its own.
    if (std::string(c.method) == "GET" || libcurlRetriesOnlyRefused()) {
      EXPECT_LE(firstConnection, connections);
    } else {
      EXPECT_GT(firstConnection, connections);
    }
  }
}

// Bytes that arrive on an idle kept-alive connection answer nothing: a
// second response a moment after a complete one, or a 408 just before the
// server closes. Every request gets its own answer, from a server that saw
// it.
TEST_F(KovadAPITest, BytesWaitingOnAnIdleConnectionAreNeverAnAnswer) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const std::string timeout =
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  server_.on("/v1/first", [&](const RecordedRequest&) {
    TLSReply reply = replyWith(200, "first");
    reply.afterwards = stray;
    reply.afterwardsDelay = 100ms;
    return reply;
  });
  server_.on("/v1/idle", [&](const RecordedRequest& req) {
    TLSReply reply = replyWith(req.method == "POST" ? 201 : 200, req.method);
    reply.afterwards = timeout;
    reply.closeAfterwards = true;
    return reply;
  });
  server_.on("/v1/echo", [](const RecordedRequest& req) {
    return replyWith(200, req.target.substr(req.target.find('?') + 1));
  });
  start();
  openSession();
  // The stray bytes are written on the server and have crossed the proxy
  // before the next request is made: the fix itself waits for nothing.
  auto settle = [&](int written) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (server_.afterwardsWritten() < written && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_.afterwardsWritten(), written);
    std::this_thread::sleep_for(200ms);
  };
  auto get = [&](const std::string& target) {
    return call(R"({"id":"r","method":"session.request","params":{"method":"GET","path":")" +
                target + R"("}})");
  };
  auto body = [](const std::string& b) {
    return R"({"id":"r","result":{"statusCode":200,"headers":{"Content-Length":[")" +
           std::to_string(b.size()) + R"("]},"body":")" + b + R"("}})";
  };

  EXPECT_EQ(get("/v1/first"), body("first"));
  settle(1);
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(get(std::string("/v1/echo?") + n), body(n));
  }

  EXPECT_EQ(get("/v1/idle"), body("GET"));
  settle(2);
  EXPECT_EQ(get("/v1/idle"), body("GET"));
  settle(3);
  EXPECT_EQ(
      call(R"({"id":"r","method":"session.request","params":{"method":"POST","path":"/v1/idle"}})"),
      R"({"id":"r","result":{"statusCode":201,"headers":{"Content-Length":["4"]},"body":"POST"}})");
  size_t idle = 0;
  for (const auto& r : server_.requests()) idle += r.path() == "/v1/idle" ? 1 : 0;
  EXPECT_EQ(idle, 3u);
}

// kovad builds its trust store once and keeps it while the files behind it
// stay as they are: a CA file rewritten while kovad runs is read again for
// the next new connection, in the same session and in later ones.
TEST_F(KovadAPITest, ACAFileRewrittenWhileRunningIsReadForTheNextConnection) {
  fixtures::TempDir scratch;
  const std::string caFile = scratch.file("ca.pem");
  std::ofstream(caFile) << fixtures::TestCA("another CA").pem();
  kovad_ =
      std::make_unique<fixtures::Process>(fixtures::kovadAPIOptions(proxy_.url(), caFile, key_));
  ASSERT_TRUE(kovad_->started()) << kovad_->startError();
  const std::string get =
      R"({"id":"1","method":"session.request","params":{"method":"GET","path":"/v1/apps"}})";
  openSession();
  EXPECT_EQ(call(get),
            R"({"id":"1","error":{"code":-32603,"message":"session request failed",)"
            R"("data":"request failed: )" +
                fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) +
                R"x( (the request was not performed)"}})x");

  std::ifstream serverCA(server_.caFile());
  std::ofstream(caFile, std::ios::trunc) << serverCA.rdbuf();
  EXPECT_NE(call(get).find("\"statusCode\":200"), std::string::npos);
  openSession();
  EXPECT_NE(call(get).find("\"statusCode\":200"), std::string::npos);
  // The refused one, then one per session.
  EXPECT_EQ(server_.connectionsAccepted(), 3);
}

}  // namespace
}  // namespace kovad
