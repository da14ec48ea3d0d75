// A request goes out again only when that cannot perform it twice: the real
// kovad against an HTTP/2 server that misbehaves on purpose, reached through
// a CONNECT proxy as the API host. A GET first leaves a pooled connection;
// then each method meets the fault on that connection, and the server
// counts how often it performed the request.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "h2_server.h"
#include "kovad_api.h"
#include "libcurl_patches.h"
#include "process.h"
#include "process_memory.h"
#include "test_keys.h"

namespace kovad {
namespace {

using fixtures::H2Action;
using Last = H2Action::Last;
using When = H2Action::When;

constexpr uint32_t kH2HTTP11Required = 0xd;

class KovadHTTP2FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<fixtures::H2Server>(
        fixtures::H2Server::Options{.dnsNames = {fixtures::kAPIHost}});
    proxy_ = std::make_unique<fixtures::ConnectProxy>(server_->port());
    key_ = fixtures::makeECKey();
    kovad_ = std::make_unique<fixtures::Process>(
        fixtures::kovadAPIOptions(proxy_->url(), server_->caFile(), key_));
    ASSERT_TRUE(kovad_->started()) << kovad_->startError();
    ASSERT_EQ(call(R"({"id":"o","method":"session.open"})"),
              R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})");
  }

  std::string call(const std::string& line) { return fixtures::callKovad(*kovad_, line); }

  std::string request(const std::string& method, const std::string& path, bool body) {
    return call(R"({"id":"r","method":"session.request","params":{"method":")" + method +
                R"(","path":")" + path + "\"" + (body ? R"(,"body":{"a":1})" : "") + "}}");
  }

  std::unique_ptr<fixtures::H2Server> server_;
  std::unique_ptr<fixtures::ConnectProxy> proxy_;
  fixtures::KeyPtr key_;
  std::unique_ptr<fixtures::Process> kovad_;
};

// What kovad must answer when the fault meets a request.
enum class Must {
  // The server said it did nothing with the request: sent once more on a
  // new connection, answered, performed once.
  resend,
  // The server may have performed it: the call fails, performed once.
  failOnce,
  // The server left it unprocessed, but older libcurl ends the call before
  // kovad sees why: sent again and performed once, or failed and performed
  // never, but never performed twice.
  resendOrFailUnperformed,
};

bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// GOAWAY whose last stream id is below the request's stream, before or
// after the server read it: the server promises it did not process it.
H2Action goawayUnprocessed(When when, bool thenClose,
                           std::chrono::milliseconds closeAfter = std::chrono::milliseconds(0)) {
  H2Action action = H2Action::goaway(Last::before, when, thenClose);
  action.closeAfter = closeAfter;
  return action;
}

TEST_F(KovadHTTP2FaultTest, OneCallIsPerformedAtMostOnce) {
  struct Row {
    const char* name;
    H2Action fault;
    Must must;
    // A GET may go out again after its connection died, whatever the
    // server did with it: it then reaches the server twice and is answered.
    bool getMayRepeat;
  };
  // libcurl 8 resends a request whose stream a GOAWAY left unprocessed by
  // itself; 7.88 fails it with a framing error, giving no account of it.
  const Must unprocessed =
      LIBCURL_VERSION_NUM >= 0x080000 ? Must::resend : Must::resendOrFailUnperformed;
  // A GOAWAY that ends the whole session while the request is still open:
  // upstream libcurl notices the end of the session before the refusal of
  // the stream and fails the request, unperformed; the shipped libcurl
  // takes the refusal where nghttp2 reports it and resends.
  const Must unprocessedSessionEnd =
      libcurlRetriesOnlyRefused() ? Must::resend : Must::resendOrFailUnperformed;
  const Row rows[] = {
      {"refused before it was read", H2Action::refuse(), Must::resend, false},
      {"GOAWAY below it, unread", goawayUnprocessed(When::headers, false), unprocessed, false},
      {"GOAWAY below it, unread, then closed", goawayUnprocessed(When::headers, true), unprocessed,
       false},
      {"GOAWAY below it, unread, closed 200 ms later",
       goawayUnprocessed(When::headers, true, std::chrono::milliseconds(200)),
       unprocessedSessionEnd, false},
      {"read, then reset with INTERNAL_ERROR", H2Action::reset(fixtures::kH2InternalError),
       Must::failOnce, false},
      {"read, then closed without close_notify", H2Action::close(), Must::failOnce, true},
      {"read, then close_notify and closed", H2Action::closeNotify(), Must::failOnce, true},
      {"read, GOAWAY naming it, then closed", H2Action::goaway(Last::self, When::read, true),
       Must::failOnce, true},
      // libcurl sends the request again over HTTP/1.1 by itself; nothing
      // says the server did not act on it.
      {"read, then reset with HTTP_1_1_REQUIRED", H2Action::reset(kH2HTTP11Required),
       Must::failOnce, true},
  };
  const struct {
    const char* name;
    bool body;
  } methods[] = {{"POST", true}, {"PATCH", true}, {"DELETE", false}, {"GET", false}};

  int n = 0;
  for (const auto& row : rows) {
    for (const auto& method : methods) {
      SCOPED_TRACE(std::string(method.name) + ", " + row.name);
      const std::string path = "/v1/case" + std::to_string(n++);
      server_->script(path, {row.fault}, H2Action::answer(201, "made"));
      // The request goes out on the connection this one leaves in the pool.
      ASSERT_TRUE(startsWith(request("GET", "/v1/warm", false),
                             R"({"id":"r","result":{"statusCode":200,)"));
      const std::string line = request(method.name, path, method.body);
      const bool answered = startsWith(line, R"({"id":"r","result":{"statusCode":201,)");
      const bool failed =
          startsWith(line, R"({"id":"r","error":{"code":-32603,"message":"session request failed",)"
                           R"("data":"request failed: )");
      ASSERT_TRUE(answered || failed) << line;
      const size_t performed = server_->deliveries(path);

      const bool isGET = std::string(method.name) == "GET";
      if (isGET && row.getMayRepeat && answered) {
        EXPECT_EQ(performed, 2u);
        continue;
      }
      switch (row.must) {
        case Must::resend:
          EXPECT_TRUE(answered) << line;
          EXPECT_EQ(performed, 1u);
          break;
        case Must::failOnce:
          EXPECT_TRUE(failed && endsWith(line, R"x( (the request may have been performed)"}})x"))
              << line;
          EXPECT_EQ(performed, 1u);
          break;
        case Must::resendOrFailUnperformed:
          EXPECT_EQ(performed, answered ? 1u : 0u) << line;
          break;
      }
    }
  }
}

// libcurl keeps the mark of a refused stream on its easy handle after a
// refusal on a reused connection, and a later transfer of that handle whose
// fresh connection then dies unanswered is sent again as if refused. A
// write right after such a refused read must still go out once.
TEST_F(KovadHTTP2FaultTest, AWriteAfterARefusedReadGoesOutOnce) {
  const H2Action refusals[] = {H2Action::refuse(), goawayUnprocessed(When::headers, false)};
  const H2Action losses[] = {H2Action::close(), H2Action::goaway(Last::self, When::read, true)};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    server_->script("/v1/read" + n, {refusals[round % 2]}, H2Action::answer(200, "read"));
    server_->script("/v1/write" + n, {losses[round / 2 % 2]}, H2Action::answer(201, "made"));
    ASSERT_TRUE(
        startsWith(request("GET", "/v1/warm", false), R"({"id":"r","result":{"statusCode":200,)"));
    // Sent again and answered; with libcurl 7.88 a GOAWAY fails it instead.
    request("GET", "/v1/read" + n, false);
    const std::string line = request("POST", "/v1/write" + n, true);
    EXPECT_TRUE(startsWith(line,
                           R"({"id":"r","error":{"code":-32603,"message":"session request failed",)"
                           R"("data":"request failed: )"))
        << line;
    EXPECT_EQ(server_->deliveries("/v1/write" + n), 1u);
  }
}

// Over HTTP/2 the token also passes through nghttp2's memory. libcurl 8.12
// and later give nghttp2 libcurl's memory functions, which kovad sets to
// wiping ones; before that nghttp2 took plain malloc and free, and its copy
// of the request's header fields stayed in freed memory (the developer
// build's libcurl 7.88 still does so; the shipped programs do not).
TEST_F(KovadHTTP2FaultTest, NoCopyOfTheTokenOutlivesItsSession) {
  if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080c00) {
    GTEST_SKIP() << "libcurl " << curl_version_info(CURLVERSION_NOW)->version
                 << " lets nghttp2 allocate without wiping";
  }
  struct Step {
    const char* ending;
    const char* response;
  };
  const Step steps[] = {
      {R"({"id":"e","method":"session.open"})",
       R"({"id":"e","result":{"session":{"usesInMemoryKey":true}}})"},
      {R"({"id":"e","method":"session.close"})", R"({"id":"e","result":{"closed":true}})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ending);
    ASSERT_NE(request("GET", "/v1/apps", false).find("\"statusCode\":200"), std::string::npos);
    std::string token;
    const std::vector<fixtures::H2Stream> streams = server_->streams();
    for (const auto& [name, value] : streams.back().headers) {
      if (name == "authorization" && value.rfind("Bearer ", 0) == 0) token = value.substr(7);
    }
    const std::vector<std::string> needles = fixtures::tokenTraces(token);
    ASSERT_FALSE(needles.empty()) << "no bearer token reached the server";

    auto open = fixtures::findInMemory(kovad_->pid(), needles);
    if (!open) GTEST_SKIP() << "kovad's memory cannot be read: " << open.error().text();
    EXPECT_FALSE(open->empty()) << "the search does not find the open session's token";

    EXPECT_EQ(call(step.ending), step.response);
    auto ended = fixtures::findInMemory(kovad_->pid(), needles);
    ASSERT_TRUE(ended) << ended.error().text();
    for (const auto& hit : *ended) {
      ADD_FAILURE() << fixtures::kTokenTraceNames[hit.needle] << " at 0x" << std::hex << hit.address
                    << " in " << hit.mapping << ": " << hit.around;
    }
  }
}

}  // namespace
}  // namespace kovad
