// The HTTP/2 test server met by a real libcurl client over TLS on loopback,
// directly and through the CONNECT proxy: each misbehaviour as libcurl sees
// it, and as the server recorded it.
#include "h2_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "handle.h"

namespace fixtures {
namespace {

using CurlPtr = support::Handle<CURL, curl_easy_cleanup>;

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::string error;
};

// One easy handle, so that a request after the first goes out on the
// connection the first one left in its pool.
class Client {
 public:
  Client(const H2Server& server, const ConnectProxy* proxy)
      : easy_(curl_easy_init()), server_(server) {
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_CAINFO, server.caFile().c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy != nullptr ? proxy->url().c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy != nullptr ? "" : "*");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Client::write);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  }

  void httpVersion(long version) { curl_easy_setopt(easy_.get(), CURLOPT_HTTP_VERSION, version); }

  Outcome get(const std::string& path) {
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
    return perform(path);
  }

  Outcome post(const std::string& path, const std::string& body) {
    curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy_.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform(path);
  }

 private:
  static size_t write(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  Outcome perform(const std::string& path) {
    CURL* e = easy_.get();
    Outcome out;
    char error[CURL_ERROR_SIZE] = "";
    const std::string url = server_.url() + path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    out.code = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &out.version);
    out.error = error;
    return out;
  }

  CurlPtr easy_;
  const H2Server& server_;
};

using Action = H2Action;
using Last = H2Action::Last;
using When = H2Action::When;

// What curl_easy_perform reports for the POST that meets the fault.
enum class Seen {
  response,  // the answer, to the request or to libcurl's own resend of it
  error,
  either,  // up to libcurl's version: it may resend what the server left unprocessed
};

// A GOAWAY that names the stream, which is then answered like a resend.
H2Action goawayAnswered(When when) {
  H2Action action = H2Action::goaway(Last::self, when);
  action.status = 201;
  action.body = "made";
  return action;
}

// A GET leaves a connection in libcurl's pool, so the POST after it goes out
// as stream 3 of a reused connection, as a client's later calls do. The
// comments say what the system's libcurl (7.88.1, Debian 12) did, and where
// libcurl 8.14.1 did otherwise.
TEST(H2Server, FaultsAsLibcurlMeetsThemAndAsTheServerRecordsThem) {
  struct Case {
    const char* name;
    H2Action fault;  // for the first POST on the path; later ones are answered
    bool viaProxy;
    Seen seen;
    // The faulted stream as the server recorded it.
    bool complete;
    bool processed;
  };
  const Case cases[] = {
      // 201; one delivery.
      {"answered", Action::answer(201, "made"), true, Seen::response, true, true},
      // Sent again on a new connection: 201; one delivery, the resend.
      {"refused", Action::refuse(), false, Seen::response, false, false},
      {"refused, through the proxy", Action::refuse(), true, Seen::response, false, false},
      // CURLE_HTTP2, not sent again: no delivery. 8.14.1 sends it again:
      // one delivery, the resend.
      {"goaway below it, before reading", Action::goaway(Last::before, When::headers), false,
       Seen::either, false, false},
      {"goaway below it, before reading, then closed",
       Action::goaway(Last::before, When::headers, true), true, Seen::either, false, false},
      {"goaway below it, after reading", Action::goaway(Last::before, When::read), false,
       Seen::either, true, false},
      // 201, then the connection ends; one delivery.
      {"goaway naming it, before reading, answered", goawayAnswered(When::headers), false,
       Seen::response, true, true},
      {"goaway naming it, after reading, answered", goawayAnswered(When::read), false,
       Seen::response, true, true},
      // CURLE_PARTIAL_FILE ("HTTP/2 stream 3 was not closed cleanly before
      // end of the underlying stream"), not sent again: one delivery.
      // 8.14.1 sends it again, taking the end of the connection for a
      // dead one: two deliveries.
      {"goaway naming it, after reading, then closed", Action::goaway(Last::self, When::read, true),
       false, Seen::either, true, true},
      {"closed without close_notify", Action::close(), true, Seen::either, true, true},
      // CURLE_PARTIAL_FILE, as above (8.14.1: CURLE_HTTP2), not sent again:
      // one delivery.
      {"close_notify, then closed", Action::closeNotify(), false, Seen::error, true, true},
      // CURLE_HTTP2_STREAM ("... INTERNAL_ERROR (err 2)"), not sent again:
      // one delivery.
      {"reset with INTERNAL_ERROR", Action::reset(kH2InternalError), false, Seen::error, true,
       true},
  };
  const std::string payload = R"({"name":"thing"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server server;
    std::unique_ptr<ConnectProxy> proxy;
    if (c.viaProxy) proxy = std::make_unique<ConnectProxy>(server.port());
    server.script("/v1/things", {c.fault}, Action::answer(201, "made"));
    Client client(server, proxy.get());

    Outcome warm = client.get("/v1/apps");
    ASSERT_EQ(warm.code, CURLE_OK) << warm.error;
    EXPECT_EQ(warm.status, 200);
    EXPECT_EQ(warm.version, CURL_HTTP_VERSION_2_0);
    if (proxy) {
      EXPECT_EQ(proxy->targets().at(0), "localhost:" + std::to_string(server.port()));
    }

    Outcome post = client.post("/v1/things", payload);
    if (c.seen == Seen::response) {
      EXPECT_EQ(post.code, CURLE_OK) << post.error;
    } else if (c.seen == Seen::error) {
      EXPECT_NE(post.code, CURLE_OK);
    }
    if (post.code == CURLE_OK) {
      EXPECT_EQ(post.status, 201);
      EXPECT_EQ(post.body, "made");
    }

    const std::vector<H2Stream> streams = server.streams();
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(streams[0].connection, 1);
    EXPECT_EQ(streams[0].id, 1);
    EXPECT_EQ(streams[0].method, "GET");
    EXPECT_TRUE(streams[0].processed);
    const H2Stream& faulted = streams[1];
    EXPECT_EQ(faulted.connection, 1);
    EXPECT_EQ(faulted.id, 3);
    EXPECT_EQ(faulted.method, "POST");
    EXPECT_EQ(faulted.path, "/v1/things");
    EXPECT_EQ(faulted.complete, c.complete);
    EXPECT_EQ(faulted.body, c.complete ? payload : "");
    EXPECT_EQ(faulted.processed, c.processed);
    // Whatever libcurl sent again went out on a new connection and was
    // answered: each resend is one more delivery.
    for (size_t i = 2; i < streams.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(streams[i].connection, 2);
      EXPECT_EQ(streams[i].body, payload);
      EXPECT_TRUE(streams[i].processed);
    }
    EXPECT_EQ(server.deliveries("/v1/things"), (c.processed ? 1u : 0u) + (streams.size() - 2));
  }
}

TEST(H2Server, ScriptsTheNthStreamOfAPath) {
  H2Server server;
  server.script("/v1/things", {Action::answer(201, "first"), Action::reset(kH2Cancel)},
                Action::answer(201, "later"));
  server.on("/v1/gone", Action::answer(410, "gone"));
  Client client(server, nullptr);
  struct Case {
    const char* path;
    CURLcode code;
    long status;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/things", CURLE_OK, 201, "first"},    {"/v1/gone", CURLE_OK, 410, "gone"},
      {"/v1/things", CURLE_HTTP2_STREAM, 0, ""}, {"/v1/things", CURLE_OK, 201, "later"},
      {"/v1/gone", CURLE_OK, 410, "gone"},
  };
  for (const auto& c : cases) {
    Outcome out = client.post(c.path, "x");
    EXPECT_EQ(out.code, c.code) << out.error;
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
  }
  // A reset stream leaves the connection in use; a reset after reading
  // counts as a delivery.
  const std::vector<H2Stream> streams = server.streams();
  ASSERT_EQ(streams.size(), 5u);
  for (size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].connection, 1);
    EXPECT_EQ(streams[i].id, static_cast<int32_t>(2 * i + 1));
  }
  EXPECT_EQ(server.deliveries("/v1/things"), 3u);
}

TEST(H2Server, ServesOneRequestToAnHTTP11Client) {
  H2Server server;
  server.script("/v1/apps", {H2Action::close()}, H2Action::answer(201, "made"));
  Client client(server, nullptr);
  client.httpVersion(CURL_HTTP_VERSION_1_1);
  EXPECT_NE(client.get("/v1/apps").code, CURLE_OK);
  const auto answered = client.get("/v1/apps?again");
  EXPECT_EQ(answered.code, CURLE_OK) << answered.error;
  EXPECT_EQ(answered.status, 201);
  EXPECT_EQ(answered.body, "made");
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_EQ(server.handshakes(), 0);  // none chose "h2"
  const std::vector<H2Stream> streams = server.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].method, "GET");
  EXPECT_EQ(streams[1].target, "/v1/apps?again");
  EXPECT_EQ(server.deliveries("/v1/apps"), 2u);
}

}  // namespace
}  // namespace fixtures
