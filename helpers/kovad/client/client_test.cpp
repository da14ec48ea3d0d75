#include "client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "connect_proxy.h"
#include "http_header.h"
#include "libcurl_patches.h"
#include "libcurl_words.h"
#include "loopback.h"
#include "scoped_env.h"
#include "test_keys.h"
#include "tls_server.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordedRequest;
using fixtures::replyWith;
using fixtures::TLSReply;
using Headers = std::map<std::string, std::string>;
using Response = support::Result<std::unique_ptr<rawResponse>>;

// The .test domain is reserved and has no public DNS entry, so a client of this host depends on
// the CONNECT proxy to reach the local server. The fixture's certificate names it too.
constexpr char kAPIHost[] = "api.example.test";

// A body left out is nullopt, which the type keeps apart from an empty string, so a test can say
// "no body" without sending a zero-length one.
rawRequest request(std::string method, std::string path, Headers headers = {},
                   std::optional<std::string> body = std::nullopt) {
  return rawRequest{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

// Gives a success a visible text of its own, so a test that expects an error and gets none fails
// with a readable comparison instead of calling error() on a Result that holds a value.
std::string errorText(const Response& r) {
  return r ? std::string("<no error>") : r.error().text();
}

// How every failed call ends: what the server may have done with it.
constexpr char kNotPerformed[] = " (the request was not performed)";
constexpr char kMayHaveBeenPerformed[] = " (the request may have been performed)";

// Whether `text` is `prefix` followed by libcurl's account of a TLS
// connection that ended before what was due arrived. Older libcurl lets
// OpenSSL take an end without close_notify as a clean end and then names
// what is missing (`olderWords`); libcurl 8 reports OpenSSL's own
// complaint. Either is the same failure at the same step.
::testing::AssertionResult endedEarly(const std::string& text, const std::string& prefix,
                                      const std::string& olderWords) {
  if (text == prefix + olderWords + kMayHaveBeenPerformed) return ::testing::AssertionSuccess();
  const std::string start = prefix + "OpenSSL SSL_read: ";
  const std::string end =
      std::string("unexpected eof while reading, errno 0") + kMayHaveBeenPerformed;
  if (text.size() >= start.size() + end.size() && text.compare(0, start.size(), start) == 0 &&
      text.compare(text.size() - end.size(), end.size(), end) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" is neither \"" << prefix << olderWords
                                       << "\" nor \"" << start << "...: " << end << "\"";
}

// Whether `text` is `prefix` followed by one of libcurl's URL complaints
// `codes`: the same bad URL gets a more general one from newer libcurl.
::testing::AssertionResult urlComplaint(const std::string& text, const std::string& prefix,
                                        std::initializer_list<CURLUcode> codes) {
  // The wording is asked of the linked libcurl, not written out, so the codes alone decide what
  // passes. Each miss joins this list with " or ", and a failure then names all the accepted
  // texts.
  std::string expected;
  for (CURLUcode code : codes) {
    if (text == prefix + curl_url_strerror(code)) return ::testing::AssertionSuccess();
    expected += (expected.empty() ? "\"" : " or \"") + prefix + curl_url_strerror(code) + "\"";
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" is not " << expected;
}

// Lets a handler on the server hold its reply until the test opens the gate.
class Gate {
 public:
  // A handler counts itself before it blocks, and notify_all is needed because handlers and the
  // test wait on the same condition variable with different predicates. A caller that comes after
  // open() passes straight through, since open_ stays true.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns false after 10 seconds instead of hanging the test. waiting_ is not lowered when a
  // handler leaves, so n means "n have arrived so far", not "n are blocked now".
  bool waitForWaiters(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Googletest builds a new fixture for each test, so scripted paths, recorded requests and
// connection counts start from nothing. The clients are made by the tests themselves, and with
// them their slots, pools and cached tokens.
class ClientTest : public ::testing::Test {
 protected:
  // The certificate covers the API host, a subdomain and an unrelated host, so a redirect to one
  // of the three passes the TLS name check and the client's own rules decide what goes along. A
  // path that a test leaves unscripted is answered with 200 and "ok".
  ClientTest()
      : server_(fixtures::TLSServer::Options{
            {kAPIHost, std::string("sub.") + kAPIHost, "other.example.test"}}),
        key_(fixtures::makeECKey()) {
    server_.onAny([](const RecordedRequest&) { return replyWith(200, "ok"); });
  }

  // The token test finds these values again: "KEY123" as kid in the JWT header and "issuer-1" as
  // iss in its claims. Change them together.
  credentials creds() const { return credentials{"KEY123", "issuer-1", key_, true}; }

  // A client of the local server, reached directly.
  std::shared_ptr<client> directClient() {
    clientOptions options;
    options.baseURL = server_.url();
    // The server's certificate comes from its own CA, which the default store does not know.
    // Without this file the call ends as in UntrustedServerFails.
    options.transport.caFiles = {server_.caFile()};
    return newClientWithOptions(creds(), options);
  }

  // A client of kAPIHost, reached through a CONNECT proxy that sends every
  // host to the local server.
  std::shared_ptr<client> proxiedClient() {
    // Made at the first call and kept, so several clients of one test share a proxy and targets()
    // gathers the hosts they all asked for.
    if (!proxy_) proxy_ = std::make_unique<fixtures::ConnectProxy>(server_.port());
    clientOptions options;
    // No port is given, so for the client this is the default 443, while the proxy carries the
    // bytes to whatever port the local server has. The redirect test needs this to tell ":443"
    // from ":8443".
    options.baseURL = std::string("https://") + kAPIHost;
    options.transport.caFiles = {server_.caFile()};
    options.transport.httpsProxy = proxy_->url();
    return newClientWithOptions(creds(), options);
  }

  // The default deadline only bounds a broken test; sanitizer builds are slow.
  static Response send(client& c, const rawRequest& req, std::chrono::milliseconds timeout = 60s) {
    // The root context is made here and not handed out, so a call through send() can end by its
    // deadline but not by cancellation. Tests that cancel keep a root of their own and call do_
    // directly.
    return c.do_(support::Context::withTimeout(support::Context::root(), timeout), req);
  }

  // The proxy is built on this server's port. Members are destroyed in reverse order, so the
  // server, declared first, outlives the proxy that forwards to it.
  fixtures::TLSServer server_;
  std::unique_ptr<fixtures::ConnectProxy> proxy_;
  fixtures::KeyPtr key_;
};

// The first letter and each letter after a hyphen are raised and the rest lowered, so "X-ABC-def"
// becomes "X-Abc-Def" and an empty part, as in "x--y", does no harm. A name with a character that
// HTTP does not allow comes back untouched: "x a" keeps its small x.
TEST(HTTPHeader, CanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-ABC-def", "X-Abc-Def"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"-a", "-A"},
      {"x a", "x a"},
      {"x:a", "x:a"},
      {"\xc3\xa4-b", "\xc3\xa4-b"},
      {"www-authenticate", "Www-Authenticate"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonicalHeaderKey(in), want);
  }
}

// Case does not count, and a longer host must have a dot right before the parent.
// "evilapi.example.test" ends in "api.example.test", but an "l" stands before it, so it is another
// host. The bracketed IPv6 address also ends in its parent's text and is still no subdomain.
TEST(HTTPHeader, DomainOrSubdomain) {
  struct Case {
    const char* host;
    const char* parent;
    bool want;
  };
  const Case cases[] = {
      {"api.example.test", "api.example.test", true},
      {"API.Example.TEST", "api.example.test", true},
      {"sub.api.example.test", "api.example.test", true},
      {"evilapi.example.test", "api.example.test", false},
      {"example.test", "api.example.test", false},
      {"other.example.test", "api.example.test", false},
      {"[::1]", "1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.parent), c.want);
  }
}

TEST(HTTPHeader, Tokens) {
  EXPECT_TRUE(isHTTPToken("GET"));
  // Together with the hyphen, dot and underscore this holds all fifteen punctuation marks that
  // HTTP allows in a token, next to letters and digits.
  EXPECT_TRUE(isHTTPToken("X-Custom_1.2~!#$%&'*+^`|"));
  EXPECT_FALSE(isHTTPToken(""));
  EXPECT_FALSE(isHTTPToken("GE T"));
  EXPECT_FALSE(isHTTPToken("a:b"));
  EXPECT_FALSE(isHTTPToken("(x)"));
  EXPECT_FALSE(isHTTPToken("\xc3\x84"));
}

// Methods are trimmed and put in capitals before they are sent and before the client decides
// whether the call needs a slot, so " post\t" counts as a write. GET, HEAD and OPTIONS take none.
TEST_F(ClientTest, NormalisesMethodAndHoldsSlotOnlyForMutating) {
  auto c = directClient();
  // Read inside the handler, while the client still waits for its answer: with eight slots a POST
  // leaves 7 free and a GET leaves 8. The start value of -1 cannot be taken for a real count if
  // the handler does not run.
  std::atomic<int> freeDuringCall{-1};
  server_.on("/v1/x", [&](const RecordedRequest&) {
    freeDuringCall = c->freeMutatingSlots();
    return replyWith(200, "");
  });
  struct Case {
    const char* method;
    const char* sent;
    int freeDuring;
  };
  const Case cases[] = {{" post\t", "POST", 7}, {"get", "GET", 8},  {"Delete", "DELETE", 7},
                        {"patch ", "PATCH", 7}, {"put", "PUT", 7},  {"options", "OPTIONS", 8},
                        {"head", "HEAD", 8},    {"PoSt", "POST", 7}};
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto r = send(*c, request(tc.method, "/v1/x"));
    ASSERT_TRUE(r) << errorText(r);
    // The index moves by one for each row, so a call that reached the server twice would shift the
    // later rows and fail them.
    EXPECT_EQ(server_.requests().at(n++).method, tc.sent);
    EXPECT_EQ(freeDuringCall.load(), tc.freeDuring);
    EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
  }
}

TEST_F(ClientTest, RefusesBeforeSendingWithTheFailingStepsMessage) {
  auto c = directClient();
  struct Case {
    rawRequest req;
    const char* error;
  };
  const Case cases[] = {
      {request("", ""), "HTTP method is required"},
      {request(" \t ", "/v1/apps"), "HTTP method is required"},
      {request("GET", "  "), "request path is required"},
      {request("POST", "/v1/../x"), "API path contains traversal segment: \"/v1/../x\""},
      {request("DELETE", "https://elsewhere.test/v1"),
       "URL host \"elsewhere.test\" is not the App Store Connect API"},
      {request("GE T", "/v1/apps"), "create request: invalid method \"GE T\""},
      {request("post(", "/v1/apps"), "create request: invalid method \"POST(\""},
      {request("POST", "/v1/apps", {{"Authorization", "Bearer x"}}),
       "Authorization header is managed by kovad"},
      {request("GET", "/v1/apps", {{" aUTHORIZATION\t", "x"}}),
       "Authorization header is managed by kovad"},
      {request("GET", "/v1/apps", {{"X-Note", "a\nb"}}),
       "header \"X-Note\" contains control characters"},
      {request("PUT", "/v1/apps", {{" X-Tab ", "a\tb"}}),
       "header \"X-Tab\" contains control characters"},
      {request("GET", "/v1/apps", {{"X-\x7f", "v"}}),
       "header \"X-\\x7f\" contains control characters"},
      {request("GET", "/v1/apps", {{"X Space", "v"}}),
       "request failed: invalid header field name \"X Space\" (the request was not performed)"},
      {request("PATCH", "/v1/apps", {{"X:Colon", "v"}}),
       "request failed: invalid header field name \"X:Colon\" (the request was not performed)"},
      {request("GET", "/v1/apps", {{"\xc3\x84rger", "v"}}),
       "request failed: invalid header field name \"\xc3\x84rger\" (the request was not "
       "performed)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto r = send(*c, tc.req);
    EXPECT_EQ(errorText(r), tc.error);
    EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
  }
  // A control character in the query: libcurl's URL parser names it.
  auto r = send(*c, request("GET", "/v1/apps?a=\x01"));
  EXPECT_TRUE(
      urlComplaint(errorText(r), "create request: ", {CURLUE_BAD_QUERY, CURLUE_MALFORMED_INPUT}));
  EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(server_.connectionsAccepted(), 0);
}

TEST_F(ClientTest, SigningFailureReleasesTheSlotAndSendsNothing) {
  clientOptions options;
  options.baseURL = server_.url();
  options.transport.caFiles = {server_.caFile()};
  // A proper private key, but of a kind that cannot make an ES256 signature, so the request passes
  // the earlier checks and stops at signing.
  fixtures::KeyPtr edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  auto c = newClientWithOptions(credentials{"KEY123", "issuer-1", edKey, true}, options);
  // A POST, because it needs a slot: one kept after the failed signature would leave 7 free
  // instead of kMutatingSlots below.
  auto r = send(*c, request("POST", "/v1/apps", {}, "{}"));
  EXPECT_EQ(errorText(r).rfind("sign JWT: ", 0), 0u) << errorText(r);
  EXPECT_EQ(errorText(r), "sign JWT: private key is not an ECDSA key");
  EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
  EXPECT_TRUE(server_.requests().empty());
}

// newClient takes no options, so this is the client with its built-in origin. Every row is refused
// before anything is sent, which lets the test run without a network.
TEST_F(ClientTest, ProductionClientIsBoundToTheAPIOrigin) {
  auto c = newClient(creds());
  auto ctx = support::Context::withTimeout(support::Context::root(), 10s);
  struct Case {
    const char* path;
    const char* error;
  };
  // The origin is compared as written: an explicit ":443" is refused although it is the default
  // port of https, and plain http is refused although the host is right. In that last case the
  // message names the host, not the scheme.
  const Case cases[] = {
      {"https://evil.test/v1/apps", "URL host \"evil.test\" is not the App Store Connect API"},
      {"https://api.appstoreconnect.apple.com:443/v1/apps",
       "URL host \"api.appstoreconnect.apple.com:443\" is not the App Store Connect API"},
      {"http://api.appstoreconnect.apple.com/v1/apps",
       "URL host \"api.appstoreconnect.apple.com\" is not the App Store Connect API"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c->do_(ctx, request("GET", tc.path));
    EXPECT_EQ(errorText(r), tc.error);
  }
}

// A caller's header takes the place of a default instead of joining it. values() returns all the
// copies that arrived, so comparing it with a list of one also catches a name sent twice.
TEST_F(ClientTest, SendsFixedAndCallerHeaders) {
  auto c = directClient();
  auto r = send(*c, request("POST", "/v1/apps",
                            {{"content-type", "text/plain"},
                             {"x-empty", ""},
                             {"Proxy-Authorization", "Basic abc"},
                             {"  ", "skipped"},
                             {"user-agent", "kovad-test"},
                             {"X-Spaced", " padded "}},
                            "hello"));
  ASSERT_TRUE(r) << errorText(r);
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(req.values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(req.values("Proxy-Authorization"), std::vector<std::string>{"Basic abc"});
  EXPECT_EQ(req.values("User-Agent"), std::vector<std::string>{"kovad-test"});
  // " padded " loses its leading space on the way and keeps its trailing one.
  EXPECT_EQ(req.values("X-Spaced"), std::vector<std::string>{"padded "});
  // A body sent without a caller's Expect header goes out at once, with no wait for a 100
  // response. RefusedExpectationIsSentOnceMoreWithItsBody covers the case where the caller does
  // ask for that wait.
  EXPECT_FALSE(req.header("Expect"));
  EXPECT_EQ(req.body, "hello");
  ASSERT_EQ(req.values("Authorization").size(), 1u);
  EXPECT_EQ(req.values("Authorization")[0].rfind("Bearer ", 0), 0u);
}

TEST_F(ClientTest, DefaultsContentTypeAndAcceptOnEveryRequest) {
  auto c = directClient();
  ASSERT_TRUE(send(*c, request("GET", "/v1/apps")));
  auto req = server_.requests().at(0);
  // Content-Type goes out even here, on a GET without a body.
  EXPECT_EQ(req.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.body, "");
}

TEST_F(ClientTest, SendsBodyExactlyWithAnyMethod) {
  auto c = directClient();
  const std::string body = "{\"data\": {\"type\": \"x\"}}";
  // GET and HEAD usually carry no body, and REPORT is a method for which libcurl has no setting of
  // its own. All must keep their name and send the same 23 bytes with a matching Content-Length,
  // not chunked and not turned into a POST.
  for (const char* method : {"POST", "GET", "DELETE", "PUT", "REPORT", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = send(*c, request(method, "/v1/body", {}, body));
    ASSERT_TRUE(r) << errorText(r);
    auto req = server_.requests().back();
    EXPECT_EQ(req.method, method);
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  }
}

// With Expect: 100-continue the head goes first and the body waits for the server's consent. One
// refusal gives two recorded requests: the first has the header and no body and gets 417, the
// second brings the body and gets 201. The handler therefore performs the request once.
TEST_F(ClientTest, RefusedExpectationIsSentOnceMoreWithItsBody) {
  struct Case {
    const char* method;
    int refusals;  // how many times the server answers the expectation with 417
    long status;
    int performed;
  };
  const Case cases[] = {
      {"POST", 1, 201, 1},
      {"PATCH", 1, 201, 1},
      {"DELETE", 1, 201, 1},
      {"GET", 1, 201, 1},
      // libcurl 7.88 waits for no 100 the second time and takes the 417
      // as the answer; libcurl 8 would send the request a third time.
      {"POST", 2, 417, 0},
  };
  const std::string body = "{\"data\": {\"type\": \"x\"}}";
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.method << " refused " << tc.refusals << " times");
    std::atomic<int> performed{0};
    server_.on("/v1/expect", [&](const RecordedRequest& req) {
      // A request counts as performed only if its whole body came along, so the refused head does
      // not add to the number.
      if (req.body == body) ++performed;
      return replyWith(201, "created");
    });
    server_.refuseExpectations(tc.refusals);
    const size_t before = server_.requests().size();
    // A new client for each row, so nothing learned from the refusal in one row can change how the
    // next row is sent.
    auto r =
        send(*directClient(), request(tc.method, "/v1/expect", {{"Expect", "100-continue"}}, body));
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r.value()->StatusCode, tc.status);
    EXPECT_EQ(r.value()->Body, tc.performed ? "created" : "");
    EXPECT_EQ(performed.load(), tc.performed);
    auto requests = server_.requests();
    // The refused attempt and its repetition. The bound is a minimum, and it has to be asserted
    // before the list is indexed at `before`.
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_EQ(requests[before].header("Expect"), "100-continue");
    EXPECT_EQ(requests[before].body, "");
    // Clears refusals that a row did not use up, which would otherwise meet the first request of
    // the next row.
    server_.refuseExpectations(0);
  }
}

// A length of 0 ahead of three bytes of body would leave "abc" on the connection, to be read as
// the start of the next request. The client must drop both framing headers of the caller and send
// its own length, 3.
TEST_F(ClientTest, CallerFramingHeadersCannotDisagreeWithTheBody) {
  auto c = directClient();
  // OPTIONS, as a write would have a connection of its own.
  auto r = send(*c, request("OPTIONS", "/v1/x",
                            {{"Content-Length", "0"}, {"Transfer-Encoding", "identity"}}, "abc"));
  ASSERT_TRUE(r) << errorText(r);
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.values("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_FALSE(req.header("Transfer-Encoding"));
  EXPECT_EQ(req.body, "abc");
  // The connection is still in step: the next request is answered.
  EXPECT_TRUE(send(*c, request("GET", "/v1/next")));
  // Still one connection: the following GET was answered on the same one, so the framing was right
  // and not merely rescued by reconnecting.
  EXPECT_EQ(server_.connectionsAccepted(), 1);
}

// A response with any status is a success of the call; errors are kept for requests that got no
// complete response. Callers must look at StatusCode to tell a 404 from a 200.
TEST_F(ClientTest, ErrorStatusesAreResults) {
  auto c = directClient();
  server_.on("/missing", [](const RecordedRequest&) {
    return replyWith(404, "{\"errors\":[]}", {{"Content-Type", "application/json"}});
  });
  server_.on("/broken", [](const RecordedRequest&) { return replyWith(500, "boom"); });
  auto missing = send(*c, request("GET", "/missing"));
  ASSERT_TRUE(missing) << errorText(missing);
  EXPECT_EQ(missing.value()->StatusCode, 404);
  EXPECT_EQ(missing.value()->Body, "{\"errors\":[]}");
  EXPECT_EQ(missing.value()->Headers["Content-Type"], std::vector<std::string>{"application/json"});
  auto broken = send(*c, request("POST", "/broken"));
  ASSERT_TRUE(broken) << errorText(broken);
  EXPECT_EQ(broken.value()->StatusCode, 500);
  EXPECT_EQ(broken.value()->Body, "boom");
}

TEST_F(ClientTest, ReportsEveryHeaderValueInOrderUnderCanonicalNames) {
  auto c = directClient();
  // Repeated names are interleaved and differ in case, so values must be gathered under one
  // canonical name and keep the order in which they arrived, 1, 2, 3, without disturbing
  // Set-Cookie.
  server_.on("/h", [](const RecordedRequest&) {
    TLSReply reply = replyWith(200, "x",
                               {{"x-multi", "1"},
                                {"Set-Cookie", "a=1"},
                                {"X-MULTI", "2"},
                                {"set-cookie", "b=2"},
                                {"x-multi", "3"},
                                {"x-empty", ""}});
    // An interim response has a header block of its own ahead of the final one. Its fields must be
    // thrown away when the final head begins.
    reply.interim = {"HTTP/1.1 100 Continue\r\nX-Interim: yes"};
    return reply;
  });
  auto r = send(*c, request("GET", "/h"));
  ASSERT_TRUE(r) << errorText(r);
  auto& h = r.value()->Headers;
  EXPECT_EQ(h["X-Multi"], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h["Set-Cookie"], (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h["X-Empty"], std::vector<std::string>{""});
  EXPECT_EQ(h["Content-Length"], std::vector<std::string>{"1"});
  // count() and not [], because h is a map and [] would add an empty entry for a name that is
  // missing.
  EXPECT_EQ(h.count("X-Interim"), 0u);
  EXPECT_EQ(h.count("x-multi"), 0u);
}

// Reads share one connection. Writes share it too where libcurl resends a
// write only when the server refused it; elsewhere each goes out on a
// connection of its own, which closes after it (attempt_guard.h).
TEST_F(ClientTest, SequentialRequestsShareOneConnectionWhereWritesMay) {
  auto c = directClient();
  for (int i = 0; i < 20; ++i) {
    auto r = send(*c, request(i % 2 ? "POST" : "GET", "/v1/apps?i=" + std::to_string(i)));
    ASSERT_TRUE(r) << errorText(r);
  }
  const bool pooledWrites = libcurlRetriesOnlyRefused();
  // Of the 20 requests the ten with even i are GETs. Where writes may share, one connection serves
  // everything; elsewhere the reads share one and the ten POSTs bring ten more, which makes 11.
  EXPECT_EQ(server_.connectionsAccepted(), pooledWrites ? 1 : 11);
  // The client's own count must agree with what the server accepted, or a connection was opened
  // that one side does not know of.
  EXPECT_EQ(c->connectionsOpened(), pooledWrites ? 1 : 11);
  std::set<int> readConnections;
  std::set<int> writeConnections;
  for (const auto& r : server_.requests()) {
    (r.method == "GET" ? readConnections : writeConnections).insert(r.connection);
  }
  EXPECT_EQ(readConnections.size(), 1u);
  if (pooledWrites) {
    EXPECT_EQ(writeConnections, readConnections);
  } else {
    EXPECT_EQ(writeConnections.size(), 10u);
    EXPECT_EQ(writeConnections.count(*readConnections.begin()), 0u);
  }
}

// Same host, CA and credentials, yet the second client connects anew: the pool belongs to a client
// and is not shared across the process.
TEST_F(ClientTest, NewClientSharesNoConnection) {
  ASSERT_TRUE(send(*directClient(), request("GET", "/a")));
  ASSERT_TRUE(send(*directClient(), request("GET", "/b")));
  EXPECT_EQ(server_.connectionsAccepted(), 2);
}

TEST_F(ClientTest, EncodesSpacesAndNonASCIIOnTheWire) {
  auto c = directClient();
  // The two bytes of each accented letter are escaped one by one in lower-case hex. A space
  // becomes %20 in the path but + in the query, and the "/./" segment is sent as it stands, not
  // folded away.
  auto r = send(*c, request("GET", "/v1/a b/\xc3\xa9t\xc3\xa9/./x?q=a b&r=\xc3\xa9"));
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(server_.requests().at(0).target,
            fixtures::percentEscapesAsWritten("/v1/a%20b/%c3%a9t%c3%a9/./x?q=a+b&r=%c3%a9"));
}

TEST_F(ClientTest, BearerTokenIsAValidES256Token) {
  auto c = directClient();
  ASSERT_TRUE(send(*c, request("GET", "/v1/apps")));
  ASSERT_TRUE(send(*c, request("GET", "/v1/apps")));
  auto reqs = server_.requests();
  // Skips the seven characters of "Bearer ".
  std::string token = reqs.at(0).header("Authorization").value().substr(7);
  EXPECT_TRUE(fixtures::verifyES256(token, key_));
  // The counterpart to the line above: with a fresh key the same token must fail, which shows that
  // the check depends on the key.
  EXPECT_FALSE(fixtures::verifyES256(token, fixtures::makeECKey()));
  fixtures::DecodedJWT jwt;
  ASSERT_TRUE(fixtures::decodeJWT(token, jwt));
  EXPECT_EQ(jwt.header, R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_NE(jwt.claims.find(R"("iss":"issuer-1")"), std::string::npos);
  // The second request reuses the cached token.
  EXPECT_EQ(reqs.at(1).header("Authorization"), reqs.at(0).header("Authorization"));
}

// The client asks for gzip by itself and then undoes it. Content-Encoding and Content-Length
// describe the compressed bytes, so they are removed along with the compression; left in place,
// they would contradict the body handed back.
TEST_F(ClientTest, DecodesCompressionItAskedFor) {
  auto c = directClient();
  server_.on("/z", [](const RecordedRequest&) {
    TLSReply reply =
        replyWith(200, "{\"compressed\":true}", {{"Content-Type", "application/json"}});
    reply.gzip = true;
    return reply;
  });
  auto r = send(*c, request("GET", "/z"));
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r.value()->Body, "{\"compressed\":true}");
  EXPECT_EQ(r.value()->Headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(r.value()->Headers.count("Content-Length"), 0u);
  EXPECT_NE(server_.requests().at(0).header("Accept-Encoding").value_or("").find("gzip"),
            std::string::npos);

  // A caller who sets Accept-Encoding takes over the decoding: the body stays compressed, its
  // Content-Encoding is kept and the client adds no second Accept-Encoding of its own.
  auto raw = send(*c, request("GET", "/z", {{"accept-encoding", "gzip"}}));
  ASSERT_TRUE(raw) << errorText(raw);
  EXPECT_EQ(raw.value()->Body, fixtures::gzipStored("{\"compressed\":true}"));
  EXPECT_EQ(raw.value()->Headers["Content-Encoding"], std::vector<std::string>{"gzip"});
  EXPECT_EQ(server_.requests().at(1).values("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

// `size` zero bytes in one gzip member, compressed as far as zlib goes.
std::string gzipZeros(size_t size) {
  z_stream z{};
  // A window of 15 bits is the largest zlib has, and the added 16 asks for a gzip header and
  // trailer instead of zlib's own.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char block[1 << 16];
  // Input is handed over in pieces of at most 1 MiB, so 64 MiB takes 64 rounds over the same block
  // of zeros. For a size of 0 the loop does not run and the result is an empty string, not an
  // empty gzip member.
  for (size_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    do {
      z.next_out = reinterpret_cast<Bytef*>(block);
      z.avail_out = sizeof block;
      // `left` reaches 0 as the last piece is handed over, so that round alone finishes the stream
      // and writes the trailer. The inner loop repeats for as long as the output block was filled
      // to the brim, since more may be waiting then.
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(block, sizeof block - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// The client decodes a single gzip coding and nothing else. The bodies labelled zstd, br and
// deflate are not valid in those codings, so an attempt to decode them could not give the expected
// bytes back.
TEST_F(ClientTest, OffersOnlyGzipAndPassesOtherCodingsOnAsReceived) {
  auto c = directClient();
  const std::string gz = fixtures::gzipStored("plain");
  struct Case {
    const char* coding;
    std::string body;
  };
  // The "gzip, gzip" body really is compressed twice. Receiving it unchanged shows that not even
  // one layer was taken off, which would leave a body that no longer fits its header.
  const Case cases[] = {
      {"zstd", "\x28\xb5\x2f\xfd not really zstd"},
      {"br", "not really brotli"},
      {"deflate", "not really deflate"},
      {"gzip, gzip", fixtures::gzipStored(gz)},
      {"identity", "as is"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.coding);
    server_.on("/coded", [&](const RecordedRequest&) {
      return replyWith(200, tc.body, {{"Content-Encoding", tc.coding}});
    });
    auto r = send(*c, request("GET", "/coded"));
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r.value()->Body, tc.body);
    EXPECT_EQ(r.value()->Headers["Content-Encoding"], std::vector<std::string>{tc.coding});
    EXPECT_EQ(r.value()->Headers["Content-Length"],
              std::vector<std::string>{std::to_string(tc.body.size())});
    EXPECT_EQ(server_.requests().back().values("Accept-Encoding"),
              std::vector<std::string>{"gzip"});
  }
}

TEST_F(ClientTest, GzipThatIsNotWholeIsAReadError) {
  auto c = directClient();
  const std::string gz = fixtures::gzipStored("{\"a\":1}");
  const std::pair<std::string, const char*> cases[] = {
      {gz.substr(0, gz.size() - 3), "read response body: gzip: unexpected end of data"},
      {gz + "trailing", "read response body: gzip: incorrect header check"},
      {gz + gz, nullptr},  // two members are one body
  };
  for (const auto& row : cases) {
    const std::string& body = row.first;
    const char* error = row.second;
    server_.on("/coded", [body](const RecordedRequest&) {
      return replyWith(200, body, {{"Content-Encoding", "gzip"}});
    });
    auto r = send(*c, request("GET", "/coded"));
    if (error != nullptr) {
      EXPECT_EQ(errorText(r), error + std::string(kMayHaveBeenPerformed));
    } else {
      ASSERT_TRUE(r) << errorText(r);
      EXPECT_EQ(r.value()->Body, "{\"a\":1}{\"a\":1}");
    }
  }
}

// A small body that inflates to a huge one is decoded piece by piece, so
// the deadline and cancellation stop it as they stop a plain read.
TEST_F(ClientTest, DecodingEndsWithTheContext) {
  auto c = directClient();
  const std::string member = gzipZeros(64u << 20);
  // Shared with the server's handler, which may still be sending it after
  // the call has given up.
  auto bomb = std::make_shared<std::string>();
  for (int i = 0; i < 32; ++i) *bomb += member;  // 2 GiB once inflated
  server_.on("/bomb", [bomb](const RecordedRequest&) {
    return replyWith(200, *bomb, {{"Content-Encoding", "gzip"}});
  });
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    auto root = support::Context::root();
    // Long enough for the headers to be in on a loaded machine, far too
    // short to inflate 2 GiB.
    auto ctx = support::Context::withTimeout(root, cancel ? 60s : 1000ms);
    // Counted before the call: counted in the thread, the request may
    // already be in, and the wait would run out before it cancels.
    const size_t before = server_.requests().size();
    std::thread canceller([&] {
      if (!cancel) return;
      server_.waitForRequests(before + 1, 5s);
      std::this_thread::sleep_for(300ms);
      root->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c->do_(ctx, request("GET", "/bomb"));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(errorText(r), std::string(cancel ? "read response body: context canceled"
                                               : "read response body: context deadline exceeded") +
                                kMayHaveBeenPerformed);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(ClientTest, ReportsNoFramingHeaders) {
  auto c = directClient();
  server_.on("/chunked", [](const RecordedRequest&) {
    TLSReply reply = replyWith(200, "in chunks", {{"Content-Type", "text/plain"}});
    reply.chunked = true;
    return reply;
  });
  auto r = send(*c, request("GET", "/chunked"));
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r.value()->Body, "in chunks");
  // The chunks are already joined when the caller gets the body, so a header announcing them would
  // be untrue. Other headers stay.
  EXPECT_EQ(r.value()->Headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.value()->Headers["Content-Type"], std::vector<std::string>{"text/plain"});
}

TEST_F(ClientTest, OversizedResponseHeadersAreNamedAsSuch) {
  auto c = directClient();
  server_.on("/big", [](const RecordedRequest&) {
    return replyWith(200, "", {{"X-Big", std::string(300 * 1024, 'b')}});
  });
  EXPECT_EQ(errorText(send(*c, request("GET", "/big"))),
            std::string("request failed: response headers too large") + kMayHaveBeenPerformed);
}

// Many caller headers cost linear time, the deadline still holds, and a
// head beyond what the HTTP layer sends is named as such.
TEST_F(ClientTest, ManyCallerHeadersStayWithinTheDeadline) {
  auto c = directClient();
  Headers many;
  // A std::string, not "v": GCC 12 at -O3 warns falsely (-Wrestrict) on the literal.
  for (int i = 0; i < 200000; ++i) many["X-H" + std::to_string(i)] = std::string("v");
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {60s, "request failed: request headers too large (the request was not performed)"},
      {1ms, "request failed: context deadline exceeded (the request was not performed)"},
  };
  for (const auto& [timeout, error] : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = send(*c, request("GET", "/many", many), timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(errorText(r), error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, UntrustedServerFails) {
  clientOptions options;
  options.baseURL = server_.url();
  auto c = newClientWithOptions(creds(), options);
  auto r = send(*c, request("GET", "/v1/apps"));
  EXPECT_EQ(errorText(r),
            "request failed: " +
                fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) +
                kNotPerformed);
}

// A chain the store refuses is put to the platform's trust evaluation, whose
// "yes" alone lets the request through; its "no" leaves the store's error.
TEST_F(ClientTest, PlatformTrustOnlyAddsToTheStore) {
  for (bool platformSays : {true, false}) {
    SCOPED_TRACE(platformSays);
    std::vector<std::string> asked;
    const trustEvaluator platform = [&](const std::vector<std::string>& chain,
                                        const std::string& host, const std::atomic<bool>&) {
      asked.push_back(host);
      return platformSays && !chain.empty();
    };
    clientOptions options;
    options.baseURL = server_.url();
    options.transport.trustFallback = &platform;
    auto r = send(*newClientWithOptions(creds(), options), request("GET", "/v1/apps"));
    if (platformSays) {
      ASSERT_TRUE(r) << errorText(r);
      EXPECT_EQ(r.value()->StatusCode, 200);
    } else {
      EXPECT_EQ(errorText(r),
                "request failed: " +
                    fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) +
                    kNotPerformed);
    }
    EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
  }
}

// Failures of a broken server are clear errors, and the client goes on to
// serve the next request on a fresh connection.
TEST_F(ClientTest, BrokenServerGivesClearErrorsAndTheNextRequestIsServed) {
  auto c = directClient();
  auto broken = [](TLSReply::Then then, size_t bodyBytes, std::optional<size_t> length) {
    TLSReply reply = replyWith(200, std::string(1000, 'x'));
    reply.then = then;
    reply.bodyBytes = bodyBytes;
    reply.contentLength = length;
    return reply;
  };
  struct Case {
    const char* name;
    TLSReply reply;
    std::chrono::milliseconds timeout;
    std::string error;
    bool tlsEnd = false;  // the error may be libcurl 8's account of the end of TLS
  };
  const Case cases[] = {
      {"closed mid-body", broken(TLSReply::Then::close, 100, std::nullopt), 10s,
       "read response body: transfer closed with 900 bytes remaining to read", true},
      {"lying length", broken(TLSReply::Then::close, 1000, 5000), 10s,
       "read response body: transfer closed with 4000 bytes remaining to read", true},
      {"reset mid-body", broken(TLSReply::Then::reset, 10, std::nullopt), 10s,
       std::string("read response body: Recv failure: ") + std::strerror(ECONNRESET) +
           kMayHaveBeenPerformed},
      {"stalled mid-body", broken(TLSReply::Then::stall, 10, std::nullopt), 300ms,
       std::string("read response body: context deadline exceeded") + kMayHaveBeenPerformed},
      {"stalled before headers",
       [] {
         TLSReply r = replyWith(200, "");
         r.delay = 2s;
         return r;
       }(),
       300ms, std::string("request failed: context deadline exceeded") + kMayHaveBeenPerformed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.on("/broken", [reply = tc.reply](const RecordedRequest&) { return reply; });
    auto r = send(*c, request("GET", "/broken"), tc.timeout);
    if (tc.tlsEnd) {
      const std::string prefix = "read response body: ";
      EXPECT_TRUE(endedEarly(errorText(r), prefix, tc.error.substr(prefix.size())));
    } else {
      EXPECT_EQ(errorText(r), tc.error);
    }
    auto next = send(*c, request("GET", "/fine"));
    ASSERT_TRUE(next) << errorText(next);
    EXPECT_EQ(next.value()->Body, "ok");
  }
}

TEST_F(ClientTest, NoResponseAtAllIsARequestFailure) {
  auto c = directClient();
  struct Case {
    TLSReply::Then then;
    std::string error;
    bool tlsEnd;  // the error may be libcurl 8's account of the end of TLS
  };
  const Case cases[] = {
      {TLSReply::Then::close, "request failed: Empty reply from server", true},
      {TLSReply::Then::reset,
       std::string("request failed: Recv failure: Connection reset by peer") +
           kMayHaveBeenPerformed,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    server_.on("/silent", [&](const RecordedRequest&) {
      TLSReply reply = replyWith(200, "");
      reply.silent = true;
      reply.then = tc.then;
      return reply;
    });
    // A fresh client each time: nothing to retry on a reused connection.
    auto r = send(*directClient(), request("GET", "/silent"));
    if (tc.tlsEnd) {
      EXPECT_TRUE(endedEarly(errorText(r), "request failed: ", "Empty reply from server"));
    } else {
      EXPECT_EQ(errorText(r), tc.error);
    }
  }
}

TEST_F(ClientTest, EndsWithinMomentsOfDeadlineOrCancellation) {
  auto c = directClient();
  server_.on("/stall", [](const RecordedRequest&) {
    TLSReply reply = replyWith(200, std::string(100, 'x'));
    reply.then = TLSReply::Then::stall;
    reply.bodyBytes = 10;
    return reply;
  });
  for (int i = 0; i < 3; ++i) {
    // A connection ready beforehand: the deadline is met while reading.
    ASSERT_TRUE(send(*c, request("GET", "/warm")));
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    auto ctx = support::Context::withDeadline(support::Context::root(), deadline);
    auto r = c->do_(ctx, request("GET", "/stall"));
    auto late = std::chrono::steady_clock::now() - deadline;
    EXPECT_EQ(errorText(r),
              std::string("read response body: context deadline exceeded") + kMayHaveBeenPerformed);
    std::cout << "[ latency ] deadline to return: "
              << std::chrono::duration_cast<std::chrono::microseconds>(late).count() << " us\n";
  }
  for (int i = 0; i < 3; ++i) {
    auto root = support::Context::root();
    auto ctx = support::Context::withTimeout(root, 10s);
    std::chrono::steady_clock::time_point cancelledAt;
    const size_t before = server_.requests().size();
    std::thread canceller([&] {
      server_.waitForRequests(before + 1, 5s);
      std::this_thread::sleep_for(50ms);
      cancelledAt = std::chrono::steady_clock::now();
      root->cancel();
    });
    auto r = c->do_(ctx, request("POST", "/stall"));
    auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(errorText(r),
              std::string("read response body: context canceled") + kMayHaveBeenPerformed);
    EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
    std::cout
        << "[ latency ] cancel to return: "
        << std::chrono::duration_cast<std::chrono::microseconds>(returnedAt - cancelledAt).count()
        << " us\n";
  }
}

TEST_F(ClientTest, ConnectingEndsWithTheContext) {
  // A listener that never completes a TLS handshake: the server is a plain
  // TCP socket nobody accepts on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  clientOptions options;
  options.baseURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto c = newClientWithOptions(creds(), options);
  auto r = send(*c, request("GET", "/v1/apps"), 200ms);
  EXPECT_EQ(errorText(r), std::string("request failed: context deadline exceeded") + kNotPerformed);
  ::close(fd);
}

// Eight writes are held inside the server so that their slots stay taken. Against that the test
// tries a read, a write that runs out of time, a write that is cancelled and one that waits long
// enough.
TEST_F(ClientTest, NinthMutatingCallWaitsForASlot) {
  auto c = directClient();
  Gate gate;
  server_.on("/slow", [&](const RecordedRequest&) {
    gate.wait();
    return replyWith(200, "slow");
  });
  std::vector<std::future<Response>> eight;
  eight.reserve(kMutatingSlots);
  for (int i = 0; i < kMutatingSlots; ++i) {
    eight.push_back(
        std::async(std::launch::async, [&] { return send(*c, request("POST", "/slow")); }));
  }
  // Once all eight are inside the handler, each must have its slot, so the count of 0 below does
  // not depend on timing.
  ASSERT_TRUE(gate.waitForWaiters(kMutatingSlots));
  EXPECT_EQ(c->freeMutatingSlots(), 0);

  // A GET is not held back, and a mutating call gives up at its deadline.
  auto get = send(*c, request("GET", "/fast"));
  ASSERT_TRUE(get) << errorText(get);
  auto late = send(*c, request("PUT", "/fast"), 200ms);
  EXPECT_EQ(errorText(late), "wait for mutating request slot: context deadline exceeded");
  // The root stays in the test's hands so that it can be cancelled while the PATCH waits under the
  // child context. The 10-second limit is there to end a test in which that fails.
  auto cancelledRoot = support::Context::root();
  auto cancelled = support::Context::withTimeout(cancelledRoot, 10s);
  auto waiter =
      std::async(std::launch::async, [&] { return c->do_(cancelled, request("PATCH", "/fast")); });
  std::this_thread::sleep_for(50ms);
  cancelledRoot->cancel();
  EXPECT_EQ(errorText(waiter.get()), "wait for mutating request slot: context canceled");

  // A ninth with time to spare proceeds once one of the eight returns.
  auto ninth = std::async(std::launch::async, [&] { return send(*c, request("DELETE", "/fast")); });
  std::this_thread::sleep_for(100ms);
  // Still not finished 100 ms later, although "/fast" answers at once: the DELETE is waiting for a
  // slot, not for the server.
  EXPECT_EQ(ninth.wait_for(0s), std::future_status::timeout);
  gate.open();
  for (auto& f : eight) EXPECT_TRUE(f.get());
  auto r = ninth.get();
  ASSERT_TRUE(r) << errorText(r);
  // The eight, the ninth and the two that gave up must leave the count as it was. A waiter that
  // returned a slot it did not hold would push it too high.
  EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
}

TEST_F(ClientTest, ConcurrentCallsOnOneClient) {
  auto c = directClient();
  std::vector<std::future<Response>> calls;
  calls.reserve(12);
  // Every third call is a POST, i = 0, 3, 6 and 9. Four writes fit in the eight slots, so reads
  // and writes really overlap and none has to wait for a slot.
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return send(*c, request(i % 3 ? "GET" : "POST", "/v1/c?i=" + std::to_string(i)));
    }));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r.value()->Body, "ok");
  }
}

class RedirectTest : public ClientTest {
 protected:
  // "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers.
  void SetUp() override {
    // Takes the place of the fixture's plain "ok" answer. "/hop/3" redirects to "/hop/2" and so
    // on; "/hop/0" is not above zero and falls through to the answer that names the path.
    server_.onAny([](const RecordedRequest& req) {
      std::string path = req.path();
      if (path.rfind("/hop/", 0) == 0) {
        int n = std::atoi(path.c_str() + 5);
        if (n > 0) return replyWith(302, "", {{"Location", "/hop/" + std::to_string(n - 1)}});
      }
      return replyWith(200, "landed " + path);
    });
  }
};

// Runs through the proxy because the hosts in the rows do not exist: whichever one a redirect
// names, the request lands on the local server, where its headers can be read.
TEST_F(RedirectTest, AuthorizationFollowsOnlyToTheSameHostOrASubdomain) {
  auto c = proxiedClient();
  struct Case {
    std::string location;
    bool authorization;
  };
  const Case cases[] = {
      {"/same-host", true},
      {std::string("https://sub.") + kAPIHost + "/sub", true},
      {"https://other.example.test/other", false},
      // Another port of the same host is another origin.
      {std::string("https://") + kAPIHost + ":8443/port", false},
      {std::string("https://") + kAPIHost + ":443/default-port", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.location);
    server_.on("/start", [&](const RecordedRequest&) {
      return replyWith(302, "moved", {{"Location", tc.location}});
    });
    size_t before = server_.requests().size();
    auto r = send(*c, request("GET", "/start", {{"X-Custom", "kept"}, {"Cookie", "c=1"}}));
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r.value()->StatusCode, 200);
    // The headers returned are those of the final response; the redirect's own do not show
    // through.
    EXPECT_EQ(r.value()->Headers.count("Location"), 0u);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_TRUE(reqs[before].header("Authorization"));
    EXPECT_EQ(reqs[before + 1].header("Authorization").has_value(), tc.authorization);
    // Cookie follows the same rule as Authorization, since it too may carry a secret, while
    // X-Custom goes along to every host.
    EXPECT_EQ(reqs[before + 1].header("Cookie").has_value(), tc.authorization);
    EXPECT_EQ(reqs[before + 1].header("X-Custom"), "kept");
  }
  auto targets = proxy_->targets();
  // Proof that the foreign host was really contacted, so the missing Authorization is not simply
  // the result of a redirect that stayed at home.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "other.example.test:443"), targets.end());
}

// The bearer token never travels in clear text, not even to the API host.
TEST_F(RedirectTest, AuthorizationNeverFollowsToPlainHTTP) {
  int plainPort = 0;
  int listener = fixtures::listenOnLoopback(plainPort);
  // A bare socket that takes one connection, gathers bytes up to the blank line that ends the head
  // and returns them, so the test can search exactly what went over the wire.
  auto seen = std::async(std::launch::async, [listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
    (void)!::write(conn, reply, sizeof reply - 1);
    ::close(conn);
    return head;
  });
  // The host is the one the TLS server goes by, but with plain http and another port.
  const std::string location = "http://localhost:" + std::to_string(plainPort) + "/plain";
  server_.on("/start", [&](const RecordedRequest&) {
    return replyWith(302, "", {{"Location", location}});
  });
  auto c = directClient();
  auto r = send(*c, request("GET", "/start", {{"X-Custom", "kept"}}));
  ::close(listener);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r.value()->Body, "plain");
  std::string head = seen.get();
  EXPECT_NE(head.find("GET /plain HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Custom: kept"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST_F(RedirectTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  auto c = directClient();
  auto ten = send(*c, request("GET", "/hop/10"));
  ASSERT_TRUE(ten) << errorText(ten);
  EXPECT_EQ(ten.value()->Body, "landed /hop/0");
  auto eleven = send(*c, request("POST", "/hop/11", {}, "x"));
  // The POST became a GET at the first hop: the server there took it.
  EXPECT_EQ(errorText(eleven),
            std::string("request failed: stopped after 10 redirects") + kMayHaveBeenPerformed);
  EXPECT_EQ(c->freeMutatingSlots(), kMutatingSlots);
}

// 301, 302 and 303 turn the request into a GET without a body, even a PUT, but a HEAD stays a
// HEAD. 307 and 308 keep both method and body, so the body must still be at hand for a second
// sending.
TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  auto c = directClient();
  struct Case {
    int status;
    const char* method;
    const char* followedWith;
    bool body;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},  {302, "PUT", "GET", false},  {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PATCH", "PATCH", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.method);
    server_.on("/move", [&](const RecordedRequest&) {
      return replyWith(tc.status, "", {{"Location", "/moved"}});
    });
    auto r = send(*c, request(tc.method, "/move", {}, "payload"));
    ASSERT_TRUE(r) << errorText(r);
    auto last = server_.requests().back();
    EXPECT_EQ(last.path(), "/moved");
    EXPECT_EQ(last.method, tc.followedWith);
    EXPECT_EQ(last.body, tc.body ? "payload" : "");
  }
}

// Without a Location there is nowhere to go, so the 302 is returned like any other status, body
// included.
TEST_F(RedirectTest, RedirectWithoutLocationIsTheResponse) {
  auto c = directClient();
  server_.on("/nowhere", [](const RecordedRequest&) { return replyWith(302, "stay"); });
  auto r = send(*c, request("GET", "/nowhere"));
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r.value()->StatusCode, 302);
  EXPECT_EQ(r.value()->Body, "stay");
}

// A variable for one scheme goes before the general one: HTTPS_PROXY wins for https, while http,
// with no variable of its own here, takes ALL_PROXY. The nullopt entries stand for variables that
// must be absent, so that the machine's own settings do not decide the result.
TEST(TransportSettings, ReadsTheConventionalVariables) {
  fixtures::ScopedEnv env({{"SSL_CERT_FILE", "/tmp/ca.pem"},
                           {"SSL_CERT_DIR", std::nullopt},
                           {"https_proxy", std::nullopt},
                           {"HTTPS_PROXY", "http://upper:1"},
                           {"http_proxy", std::nullopt},
                           {"all_proxy", std::nullopt},
                           {"ALL_PROXY", "http://all:3"},
                           {"no_proxy", std::nullopt},
                           {"NO_PROXY", "example.com"}});
  auto s = transportSettingsFromEnvironment();
  EXPECT_EQ(s.caFiles, std::vector<std::string>{"/tmp/ca.pem"});
  EXPECT_TRUE(s.caDirs.empty());
  EXPECT_EQ(s.httpsProxy, "http://upper:1");
  EXPECT_EQ(s.httpProxy, "http://all:3");
  EXPECT_EQ(s.noProxy, "example.com");
  // Set on top of the first environment, where HTTPS_PROXY still has its value, so this shows that
  // the lower-case name wins when both are present.
  fixtures::ScopedEnv lower({{"https_proxy", "http://lower:2"}});
  EXPECT_EQ(transportSettingsFromEnvironment().httpsProxy, "http://lower:2");
}

}  // namespace
}  // namespace kovad
