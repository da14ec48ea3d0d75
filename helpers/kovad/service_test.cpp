#include "service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loop.h"

namespace kovad {
namespace {

using support::Context;
using support::Error;
using namespace wire;

// Takes the response by value because encodeLine() consumes its argument.
std::string line(response resp) { return encodeLine(std::move(resp)); }

// A session whose answers the test chooses; it records what it was asked.
class ScriptedSession : public requester {
 public:
  explicit ScriptedSession(rawResponse answer) : answer_(std::move(answer)) {}
  support::Result<std::unique_ptr<rawResponse>> do_(const support::ContextPtr& ctx,
                                                    const rawRequest& req) override {
    // Recorded before the cancellation check, so a request that fails is still visible to the
    // test.
    last = req;
    deadline = ctx->deadline();
    // wrap() puts its text before the cause: a cancelled context gives "request failed: context
    // canceled".
    if (auto err = ctx->err()) return err->wrap("request failed");
    // Hands out a copy, so one session can answer several requests with the same record.
    return std::make_unique<rawResponse>(answer_);
  }
  rawRequest last;
  std::optional<Context::Clock::time_point> deadline;

 private:
  rawResponse answer_;
};

struct ServiceFixture : ::testing::Test {
  std::shared_ptr<ScriptedSession> session;
  support::Result<credentials> creds = credentials{"K", "I", nullptr, true};
  // Counts factory calls, which tells an open that failed while loading credentials from one that
  // built a session.
  int opened = 0;
  // The lambdas hold `this` and look at creds and session on every call. The last one makes the
  // tool lookup fail, so cli.exec in these tests ends at the lookup and starts no process.
  service svc{KOVAD_VERSION, [this] { return creds; },
              [this](const credentials&) {
                ++opened;
                return session;
              },
              [] { return support::Result<std::string>(Error("no tool here")); }};
  support::ContextPtr root = Context::root();

  // The answer has status 404 on purpose of contrast: an HTTP failure still travels as a result,
  // not as an error. X-Multi has two values to show that a header's list is kept whole.
  void SetUp() override {
    rawResponse answer;
    answer.StatusCode = 404;
    answer.Headers = {{"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b"}}};
    answer.Body = R"({"errors":[]})";
    session = std::make_shared<ScriptedSession>(answer);
  }

  // Builds the request record directly, without decodeRequest(), so names such as " ping\t" reach
  // handle() as they are. Empty params stand for an absent member.
  std::string call(const std::string& method, const std::string& params = "") {
    return line(svc.handle(root, request{"1", method, params}));
  }
};

// Each step depends on the state left by the one before: closed, opened, a failed reopen, closed
// twice.
TEST_F(ServiceFixture, SessionLifecycle) {
  auto pong = [](const char* sessionOpen) {
    return std::string(R"({"id":"1","result":{"protocolVersion":"1","version":")") + KOVAD_VERSION +
           R"(","sessionOpen":)" + sessionOpen + "}}";
  };
  const std::string closed = pong("false");
  const std::string open = pong("true");
  EXPECT_EQ(call("ping"), closed + "\n");
  EXPECT_EQ(
      call("session.request", R"({"method":"GET","path":"/v1/apps"})"),
      R"({"id":"1","error":{"code":-32603,"message":"session request failed","data":"session is not open"}})"
      "\n");
  // Params that are no object do not disturb session.open; ping and session.close are given odd
  // ones below for the same reason.
  EXPECT_EQ(call("session.open", "[1,2]"),
            R"({"id":"1","result":{"session":{"usesInMemoryKey":true}}})"
            "\n");
  EXPECT_EQ(call("ping", "42"), open + "\n");

  creds = Error("ASC_KEY_ID and ASC_ISSUER_ID are required");
  EXPECT_EQ(
      call("session.open"),
      R"({"id":"1","error":{"code":-32603,"message":"session open failed","data":"ASC_KEY_ID and ASC_ISSUER_ID are required"}})"
      "\n");
  EXPECT_EQ(call("ping"), open + "\n") << "a failed open keeps the session";
  // Still 1: the failed load ended the second open before the factory was called.
  EXPECT_EQ(opened, 1);

  EXPECT_EQ(call("session.close", "{\"x\":1}"), R"({"id":"1","result":{"closed":true}})"
                                                "\n");
  // Closing with no session open gives the same answer as closing one.
  EXPECT_EQ(call("session.close"), R"({"id":"1","result":{"closed":true}})"
                                   "\n");
  EXPECT_EQ(call("ping"), closed + "\n");
}

TEST_F(ServiceFixture, UnknownMethodsAreQuoted) {
  EXPECT_EQ(call("session.reset"),
            R"({"id":"1","error":{"code":-32601,"message":"unknown method \"session.reset\""}})"
            "\n");
  EXPECT_EQ(call("PING"),
            R"({"id":"1","error":{"code":-32601,"message":"unknown method \"PING\""}})"
            "\n");
  // The tab is escaped twice: quoting the name turns it into \t, and the JSON string then doubles
  // that backslash.
  EXPECT_EQ(call(" ping\t"),
            R"({"id":"1","error":{"code":-32601,"message":"unknown method \" ping\\t\""}})"
            "\n");
}

TEST_F(ServiceFixture, SessionRequestPassesThroughAndReports) {
  ASSERT_TRUE(svc.openSession().ok());
  std::string out =
      call("session.request",
           R"({"method":"post","path":"/v1/x","headers":{"X-A":"1"},"body":{"a": 1}})");
  EXPECT_EQ(
      out,
      R"({"id":"1","result":{"statusCode":404,"headers":{"Content-Type":["application/json"],"X-Multi":["a","b"]},"contentType":"application/json","body":"{\"errors\":[]}"}})"
      "\n");
  // The method is not changed to upper case on its way to the session.
  EXPECT_EQ(session->last.Method, "post");
  EXPECT_EQ(session->last.Path, "/v1/x");
  // The space after the colon survives because the body is passed on as its exact JSON text, not
  // parsed and written again.
  EXPECT_EQ(session->last.Body, std::optional<std::string>(R"({"a": 1})"));
  EXPECT_EQ(session->last.Headers.at("X-A"), "1");

  call("session.request", R"({"method":"GET","path":"/v1/x"})");
  EXPECT_FALSE(session->last.Body.has_value());
}

// No session is opened here, so code -32600 rather than -32603 "session is not open" shows that
// decoding runs first.
TEST_F(ServiceFixture, InvalidParamsComeBeforeTheSessionCheck) {
  std::string out = call("session.request", R"({"timeoutMs":"soon"})");
  EXPECT_NE(out.find(R"("code":-32600,"message":"invalid session.request params","data":)"),
            std::string::npos)
      << out;
  EXPECT_EQ(
      out,
      R"({"id":"1","error":{"code":-32600,"message":"invalid session.request params","data":"cannot decode string into \"timeoutMs\" of type integer"}})"
      "\n");
  EXPECT_NE(call("cli.exec", R"({"args":"x"})").find("invalid cli.exec params"), std::string::npos);
  EXPECT_EQ(
      call("cli.exec", R"({"args":"x"})"),
      R"({"id":"1","error":{"code":-32600,"message":"invalid cli.exec params","data":"cannot decode string into \"args\" of type list of strings"}})"
      "\n");
  // Absent params are valid and mean no arguments, so this call gets past decoding and fails at
  // the tool lookup.
  EXPECT_EQ(
      call("cli.exec"),
      R"({"id":"1","error":{"code":-32603,"message":"cli exec failed","data":"no tool here"}})"
      "\n");
}

TEST_F(ServiceFixture, TimeoutBecomesTheDeadline) {
  ASSERT_TRUE(svc.openSession().ok());
  struct Case {
    const char* params;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {R"({"path":"/a"})", std::chrono::seconds(30)},
      {R"({"path":"/a","timeoutMs":0})", std::chrono::seconds(30)},
      {R"({"path":"/a","timeoutMs":-5})", std::chrono::seconds(30)},
      {R"({"path":"/a","timeoutMs":1500})", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto before = Context::Clock::now();
    call("session.request", c.params);
    auto after = Context::Clock::now();
    ASSERT_TRUE(session->deadline.has_value());
    // The service reads the clock somewhere between `before` and `after`, so the deadline must lie
    // between those two times plus the timeout. For 1500 that is before + 1.5 s to after + 1.5 s.
    EXPECT_GE(*session->deadline, before + c.want);
    EXPECT_LE(*session->deadline, after + c.want);
  }
  // Far beyond what the clock holds: a deadline all the same, not a wrap.
  call("session.request", R"({"path":"/a","timeoutMs":9223372036854775807})");
  EXPECT_GT(*session->deadline, Context::Clock::now() + std::chrono::hours(24 * 365));
}

TEST_F(ServiceFixture, CancelledRootFailsRequestsOnly) {
  ASSERT_TRUE(svc.openSession().ok());
  root->cancel();
  EXPECT_EQ(
      call("session.request", R"({"path":"/a"})"),
      R"({"id":"1","error":{"code":-32603,"message":"session request failed","data":"request failed: context canceled"}})"
      "\n");
  // Cancelling the root neither closes the session nor stops a ping from being answered.
  EXPECT_NE(call("ping").find("\"sessionOpen\":true"), std::string::npos);
}

TEST_F(ServiceFixture, BodiesThatAreNotUTF8AlsoComeAsBase64) {
  rawResponse binary;
  binary.StatusCode = 200;
  // The explicit length keeps the final zero byte, at which a plain literal would end. 0x8B cannot
  // start a UTF-8 sequence, so it alone becomes U+FFFD; the four exact bytes give H4sIAA==.
  binary.Body = std::string("\x1f\x8b\x08\x00", 4);
  // Must come before openSession(), since the factory hands over whichever session is set at that
  // moment.
  session = std::make_shared<ScriptedSession>(binary);
  ASSERT_TRUE(svc.openSession().ok());
  EXPECT_EQ(
      call("session.request", R"({"path":"/a"})"),
      "{\"id\":\"1\",\"result\":{\"statusCode\":200,\"body\":\"\\u001f\xEF\xBF\xBD\\b\\u0000\","
      "\"bodyBase64\":\"H4sIAA==\"}}\n");
}

TEST(HeaderValue, FindsNamesUnderCaseFolding) {
  headerMap headers = {{"content-type", {"text/plain", "x"}}, {"X-Empty", {}}};
  EXPECT_EQ(headerValue(headers, "Content-Type"), "text/plain");
  // The entry is found but its list is empty, which reads the same as a missing header.
  EXPECT_EQ(headerValue(headers, "x-empty"), "");
  EXPECT_EQ(headerValue(headers, "Accept"), "");
}

}  // namespace
}  // namespace kovad
