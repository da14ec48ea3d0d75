// A local HTTPS server for tests of the API client: a throwaway CA and a
// server certificate made at start, a real TLS listener on 127.0.0.1, and
// answers programmed per path, including the misbehaviour of a broken
// server (stalls, resets, a connection closed mid-body, a lying length).
//
//   fixtures::TLSServer server;
//   server.on("/v1/apps", [](const fixtures::RecordedRequest&) {
//     return fixtures::replyWith(200, "{}");
//   });
//   ... a client trusting server.caFile() requests server.url() + "/v1/apps"
//
// HTTP/1.1 only, with keep-alive. Each connection is served on a thread of
// its own; every request is recorded as it arrived on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "test_keys.h"

struct ssl_ctx_st;

namespace fixtures {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int connection = 0;      // 1 for the first accepted connection, and so on
  std::string serverName;  // the TLS SNI

  // All values of the header `name` (ASCII case ignored), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The path part of the target (before "?").
  std::string path() const;
};

struct TLSReply {
  int status = 200;
  // Sent as given, in order. Content-Length is added unless present here or
  // the reply is chunked.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                   // sends the body gzip-encoded with Content-Encoding
  bool chunked = false;                // sends the body with chunked transfer coding
  std::chrono::milliseconds delay{0};  // pause before anything is written

  // What happens after the headers and the first `bodyBytes` of the body.
  enum class Then {
    finish,  // the rest of the body, then the next request on the connection
    stall,   // nothing more until the client goes away or the server stops
    close,   // the connection closes (no TLS close_notify)
    reset,   // the connection is reset (TCP RST)
  };
  Then then = Then::finish;
  size_t bodyBytes = 0;
  // Announced instead of the real length (a lie, when combined with close).
  std::optional<size_t> contentLength;
  // Nothing of the response is written before `then`.
  bool silent = false;
  // Sent before the response, each as a whole interim response line.
  std::vector<std::string> interim;
  // Written as they stand `afterwardsDelay` after a finished response, as a
  // server may do on an idle connection: a second response nobody asked
  // for, or a "408 Request Timeout" just before it closes.
  std::string afterwards;
  std::chrono::milliseconds afterwardsDelay{0};
  bool closeAfterwards = false;
};

// A plain reply: status, body and headers, the rest as default.
TLSReply replyWith(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {});

class TLSServer {
 public:
  using Handler = std::function<TLSReply(const RecordedRequest&)>;

  struct Options {
    // DNS names the certificate carries besides "localhost" (and IP 127.0.0.1).
    std::vector<std::string> dnsNames{};
    // The certificate to present instead, with the certificates sent after
    // it; caFile() then names a CA that issued neither.
    std::optional<TestCA::Leaf> identity{};
    std::vector<CertPtr> chain{};
  };

  TLSServer();
  explicit TLSServer(Options options);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return server_->port(); }
  // "https://localhost:PORT"
  std::string url() const;
  // A PEM file with the CA certificate, for clients to trust.
  const std::string& caFile() const { return caFile_; }

  // Answers requests whose path (target before "?") is `path`; the last
  // handler set for a path wins. Unknown paths get 404.
  void on(const std::string& path, Handler handler);
  // Answers every path that has no handler of its own.
  void onAny(Handler handler);

  // What the server does with a connection once it refused an expectation.
  enum class AfterRefusal {
    close,     // closes it, the body unread
    readBody,  // keeps it, and reads the body it did not take as the
               // request's (HTTP allows either; the client must send it)
  };
  // Answers the next `n` requests that carry "Expect: 100-continue" with
  // "417 Expectation Failed" before reading their bodies, then does
  // `after`: they are recorded without a body, and no handler sees them.
  // Other such requests get "100 Continue" before their bodies are read.
  void refuseExpectations(int n, AfterRefusal after = AfterRefusal::close);

  std::vector<RecordedRequest> requests() const;
  // Blocks until at least `n` requests were recorded or `timeout` passes.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  int connectionsAccepted() const { return server_->accepted(); }
  int handshakes() const { return handshakes_.load(); }
  // How many `afterwards` writes have been made.
  int afterwardsWritten() const { return afterwardsWritten_.load(); }

 private:
  void serve(int fd, int connection);
  Handler handlerFor(const std::string& path) const;
  bool refusesExpectation(const RecordedRequest& req);  // takes one refusal if it does
  bool stalled(int fd) const;  // waits while the peer stays and the server runs
  void pause(std::chrono::milliseconds delay) const;  // cut short when the server stops

  TestCA ca_;
  std::string caFile_;
  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  std::atomic<int> afterwardsWritten_{0};
  std::atomic<int> expectationsToRefuse_{0};
  std::atomic<AfterRefusal> afterRefusal_{AfterRefusal::close};

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the rest
};

// The gzip form of `data` (stored blocks: no compression, valid encoding).
std::string gzipStored(std::string_view data);

}  // namespace fixtures
