// The API client through the real kovad program against a real HTTP/2
// server: nginx on loopback with a throwaway CA, reached through a CONNECT
// proxy as the API host. nginx logs every request with its protocol,
// whether it carried the token, and its body.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "connect_proxy.h"
#include "kovad_api.h"
#include "libcurl_patches.h"
#include "nginx_server.h"
#include "process.h"
#include "test_keys.h"

namespace kovad {
namespace {

constexpr size_t kBigBody = 10 * 1024 * 1024;

class KovadHTTP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::NginxServer::program()) {
      // CI installs nginx (scripts/install-deps): there, its absence is a fault.
      if (std::getenv("CI") != nullptr) FAIL() << "nginx is not installed";
      GTEST_SKIP() << "nginx is not installed; scripts/install-deps installs it";
    }
    nginx_ = std::make_unique<fixtures::NginxServer>(
        fixtures::NginxServer::Options{.dnsNames = {fixtures::kAPIHost}, .server = R"(
          keepalive_requests 5;
          absolute_redirect off;
          gzip on;
          gzip_types application/json;
          gzip_min_length 1;
          location = /v1/big { default_type application/octet-stream; alias {dir}/big.txt; }
          location = /v1/moved { return 307 /v1/apps; }
          location = /v1/away { return 307 https://localhost/v1/landing; }
          location = /v1/gzipped { return 200 '{"data":"squeezed squeezed squeezed squeezed"}'; }
          location / { proxy_pass {backend}; }
        )"});
    ASSERT_TRUE(nginx_->started()) << nginx_->startError();
    std::string big;
    big.reserve(kBigBody);
    while (big.size() < kBigBody) big += "0123456789abcdefghijklmnopqrstuvwxyz";
    big.resize(kBigBody);
    std::ofstream(nginx_->dir() + "/big.txt", std::ios::binary) << big;
    bigBody_ = big;

    proxy_ = std::make_unique<fixtures::ConnectProxy>(nginx_->port());
    key_ = fixtures::makeECKey();
    kovad_ = std::make_unique<fixtures::Process>(
        fixtures::kovadAPIOptions(proxy_->url(), nginx_->caFile(), key_));
    ASSERT_TRUE(kovad_->started()) << kovad_->startError();
    ASSERT_EQ(call(R"({"id":"o","method":"session.open"})"),
              R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})");
  }

  std::string call(const std::string& line) { return fixtures::callKovad(*kovad_, line); }

  std::string request(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return call(R"({"id":"r","method":"session.request","params":{"method":")" + method +
                R"(","path":")" + path + "\"" + (body.empty() ? "" : ",\"body\":" + body) + "}}");
  }

  // How many access log lines begin with `prefix`, once there is one: nginx
  // writes a line after the response has gone out, so it may come a moment
  // after kovad has answered.
  size_t logged(const std::string& prefix) const {
    auto count = [&] {
      size_t n = 0;
      for (const auto& line : nginx_->accessLog()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
      return n;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count();
  }

  std::unique_ptr<fixtures::NginxServer> nginx_;
  std::unique_ptr<fixtures::ConnectProxy> proxy_;
  fixtures::KeyPtr key_;
  std::unique_ptr<fixtures::Process> kovad_;
  std::string bigBody_;
};

// How a result line with the backend's JSON body ends.
std::string result(const std::string& method) {
  return R"(,"body":"{\"method\":\")" + method + R"(\"}"}})";
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(KovadHTTP2Test, MethodsWithAndWithoutBodies) {
  struct Case {
    const char* method;
    const char* body;  // JSON, "" for none
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"GET", "", 200, "HTTP/2.0 GET /v1/things?n=0 200 auth=yes body= conn="},
      {"POST", R"({"a":1})", 201,
       R"(HTTP/2.0 POST /v1/things?n=1 201 auth=yes body={\"a\":1} conn=)"},
      {"PUT", R"([true])", 200, R"(HTTP/2.0 PUT /v1/things?n=2 200 auth=yes body=[true] conn=)"},
      {"PATCH", R"("x")", 200, R"(HTTP/2.0 PATCH /v1/things?n=3 200 auth=yes body=\"x\" conn=)"},
      {"DELETE", "", 200, "HTTP/2.0 DELETE /v1/things?n=4 200 auth=yes body= conn="},
      {"DELETE", R"({"why":"gone"})", 200,
       R"(HTTP/2.0 DELETE /v1/things?n=5 200 auth=yes body={\"why\":\"gone\"} conn=)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string line = request(c.method, "/v1/things?n=" + std::to_string(n++), c.body);
    EXPECT_EQ(line.rfind(R"({"id":"r","result":{"statusCode":)" + std::to_string(c.status), 0), 0u)
        << line;
    EXPECT_TRUE(endsWith(line, result(c.method))) << line;
    EXPECT_EQ(logged(c.logged), 1u) << c.logged;
  }
}

TEST_F(KovadHTTP2Test, RedirectsKeepTheTokenOnTheAPIHostOnly) {
  EXPECT_TRUE(endsWith(request("GET", "/v1/moved"), result("GET")));
  EXPECT_EQ(logged("HTTP/2.0 GET /v1/moved 307 auth=yes"), 1u);
  EXPECT_EQ(logged("HTTP/2.0 GET /v1/apps 200 auth=yes"), 1u);

  EXPECT_TRUE(endsWith(request("GET", "/v1/away"), result("GET")));
  EXPECT_EQ(logged("HTTP/2.0 GET /v1/away 307 auth=yes"), 1u);
  EXPECT_EQ(logged("HTTP/2.0 GET /v1/landing 200 auth=no"), 1u);
}

TEST_F(KovadHTTP2Test, GzipAndLargeBodiesArriveWhole) {
  std::string line = request("GET", "/v1/gzipped");
  EXPECT_TRUE(endsWith(line, R"("body":"{\"data\":\"squeezed squeezed squeezed squeezed\"}"}})"))
      << line;
  EXPECT_EQ(line.find("Content-Encoding"), std::string::npos) << line;
  for (const auto& entry : nginx_->accessLog()) {
    if (entry.rfind("HTTP/2.0 GET /v1/gzipped 200", 0) == 0) {
      EXPECT_EQ(entry.find(" gzip=-"), std::string::npos) << "not gzipped: " << entry;
    }
  }

  line = request("GET", "/v1/big");
  EXPECT_EQ(line.rfind(R"({"id":"r","result":{"statusCode":200,)", 0), 0u);
  EXPECT_TRUE(endsWith(line, "\"body\":\"" + bigBody_ + "\"}}")) << line.size();
  EXPECT_EQ(logged("HTTP/2.0 GET /v1/big 200"), 1u);
}

// nginx ends each connection with a GOAWAY after five requests: every
// request still succeeds, and every write reaches the server exactly once.
TEST_F(KovadHTTP2Test, ConnectionsEndedByGoawayLoseAndRepeatNothing) {
  int posts = 0;
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    const bool post = i % 7 == 3 || i % 7 == 6;
    posts += post ? 1 : 0;
    std::string line = request(post ? "POST" : "GET", "/v1/items?i=" + std::to_string(i),
                               post ? R"({"i":)" + std::to_string(i) + "}" : "");
    EXPECT_TRUE(endsWith(line, result(post ? "POST" : "GET"))) << line;
  }
  ASSERT_EQ(posts, 20);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (nginx_->accessLog().size() < 70 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 70; ++i) {
    const bool post = i % 7 == 3 || i % 7 == 6;
    std::string target = "/v1/items?i=" + std::to_string(i);
    EXPECT_EQ(logged(post ? "HTTP/2.0 POST " + target +
                                " 201 auth=yes body={\\\"i\\\":" + std::to_string(i) + "} conn="
                          : "HTTP/2.0 GET " + target + " 200"),
              1u)
        << target;
  }
  // Five requests a connection, as nginx was told, where writes share the
  // pooled connection; else five reads a connection and one for each write.
  std::set<std::string> connections;
  for (const auto& line : nginx_->accessLog()) {
    size_t at = line.find(" conn=");
    connections.insert(line.substr(at, line.find(' ', at + 1) - at));
  }
  EXPECT_EQ(nginx_->accessLog().size(), 70u);
  EXPECT_EQ(connections.size(), libcurlRetriesOnlyRefused() ? 14u : 30u);
}

}  // namespace
}  // namespace kovad
