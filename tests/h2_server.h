// A programmable HTTP/2 server for tests of what a client does when a server
// refuses, abandons or cuts off its streams: TLS on 127.0.0.1 with ALPN "h2"
// and a certificate of a throwaway CA, the frames made by libnghttp2, and
// what happens to each stream scripted per path. A client that offers only
// HTTP/1.1 (as libcurl does when it resends a request that a server reset
// with HTTP_1_1_REQUIRED) gets one request read, recorded and acted on the
// same way, then a closed connection.
//
//   fixtures::H2Server server;
//   server.script("/v1/things", {fixtures::H2Action::refuse()});  // once, then answered
//   ... a client trusting server.caFile() posts to server.url() + "/v1/things"
//       and sends the request again when it is refused ...
//   EXPECT_EQ(server.streams().size(), 2u);
//   EXPECT_EQ(server.deliveries("/v1/things"), 1u);
//
// Each connection is served on a thread of its own; every stream is recorded
// as it arrives, so that a test can tell a request the server read and acted
// on (a delivery) from one it refused or left unprocessed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"
#include "test_keys.h"

struct ssl_ctx_st;
struct ssl_st;

namespace fixtures {

// Error codes of RST_STREAM and GOAWAY frames.
inline constexpr uint32_t kH2NoError = 0x0;
inline constexpr uint32_t kH2InternalError = 0x2;
inline constexpr uint32_t kH2RefusedStream = 0x7;
inline constexpr uint32_t kH2Cancel = 0x8;

// What the server does with one stream. Every member has a default, so
// designated initializers may leave any out:
//   {.kind = H2Action::Kind::goaway, .status = 201, .last = H2Action::Last::self}
struct H2Action {
  enum class Kind {
    // A response: status, headers, body.
    answer,
    // RST_STREAM REFUSED_STREAM once the headers are in; the body is not read.
    refuse,
    // A GOAWAY: see `last`, `when` and `thenClose`.
    goaway,
    // RST_STREAM `errorCode` once the request was read whole.
    reset,
    // Once the request was read whole, the TCP connection closes: FIN, no
    // close_notify.
    close,
    // Once the request was read whole, TLS close_notify, then FIN.
    closeNotify,
    // Once the request was read whole, nothing: the stream stays open.
    stall,
  };
  // The last stream id that a GOAWAY names.
  enum class Last {
    // The client's stream before this one (id - 2, or 0 for stream 1): this
    // one is left unprocessed.
    before,
    // This stream: it may have been processed.
    self,
  };
  // When the GOAWAY goes out; for answer, when the response does (one
  // sent as soon as the headers are in leaves the body unread, and the
  // request unprocessed, as a server refusing an expectation does).
  enum class When {
    headers,  // as soon as the headers are in, before the body is read
    read,     // once the request was read whole
  };

  Kind kind = Kind::answer;
  // The response, for answer and for a stream that a GOAWAY lets through.
  int status = 200;
  // Sent as given, after ":status"; content-length is added unless present.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // RST_STREAM's code for reset; GOAWAY's code for goaway.
  uint32_t errorCode = kH2NoError;
  Last last = Last::before;
  When when = When::read;
  // goaway: the connection closes right after the GOAWAY (FIN, no
  // close_notify), answering nothing more. Without it, a stream that the
  // GOAWAY covers is still answered, and the server ends the connection
  // (close_notify, FIN) once no stream is left open.
  bool thenClose = false;
  // goaway with thenClose: how long the connection stays open after the
  // GOAWAY before it closes, what the client sends meanwhile read and
  // dropped, as a server finishing other work would.
  std::chrono::milliseconds closeAfter{0};

  static H2Action answer(int status, std::string body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {});
  static H2Action refuse();
  static H2Action goaway(Last last, When when, bool thenClose = false);
  static H2Action reset(uint32_t errorCode);
  static H2Action close();
  static H2Action closeNotify();
  static H2Action stall();
};

// One stream as the server saw it.
struct H2Stream {
  int connection = 0;  // 1 for the first accepted connection, and so on
  int32_t id = 0;
  std::string method;
  std::string target;                                        // ":path" as sent
  std::string path;                                          // ":path" before "?"
  std::vector<std::pair<std::string, std::string>> headers;  // the regular fields, in order
  std::string body;                                          // what was read of it
  std::chrono::steady_clock::time_point arrived;             // when its headers were in
  // The request arrived whole (END_STREAM) before the server acted on it.
  bool complete = false;
  // The server read the request whole, then answered it or acted on it
  // without telling the client that it was left unprocessed (as
  // REFUSED_STREAM and a GOAWAY naming an earlier stream do): a delivery.
  bool processed = false;
};

class H2Server {
 public:
  struct Options {
    // DNS names the certificate carries besides "localhost" (and IP 127.0.0.1).
    std::vector<std::string> dnsNames;
  };

  H2Server();
  explicit H2Server(Options options);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return server_->port(); }
  // "https://localhost:PORT"
  std::string url() const;
  // A PEM file with the CA certificate, for clients to trust.
  const std::string& caFile() const { return caFile_; }

  // Every stream on `path` (":path" before "?") gets `action`. A path
  // nobody scripted is answered with 200 and no body.
  void on(const std::string& path, H2Action action);
  // Streams on `path` are counted from 1 over every connection, from this
  // call on: the nth gets firsts[n - 1], those past the list `then`. So
  // script(path, {H2Action::refuse()}) misbehaves once, and a resend is
  // answered.
  void script(const std::string& path, std::vector<H2Action> firsts, H2Action then = {});
  // Streams on `path` get `actions` in turn, over and over: {refuse(),
  // answer(200)} refuses every request once.
  void cycle(const std::string& path, std::vector<H2Action> actions);

  // Every stream recorded so far, in arrival order.
  std::vector<H2Stream> streams() const;
  // The streams on `path` that were processed.
  size_t deliveries(const std::string& path) const;
  // Blocks until at least `n` streams were recorded or `timeout` passes.
  bool waitForStreams(size_t n, std::chrono::milliseconds timeout) const;
  int connectionsAccepted() const { return server_->accepted(); }
  // Connections whose TLS handshake chose "h2".
  int handshakes() const;

 private:
  class Connection;
  struct Script {
    std::vector<H2Action> firsts;
    H2Action then;
    size_t seen = 0;  // streams on the path so far
    bool cycles = false;
  };

  void serve(int fd, int connection);
  // Records a stream whose headers are in; returns what to do with it and
  // where its record is.
  std::pair<H2Action, size_t> begin(H2Stream stream);
  void serveHTTP11(ssl_st* ssl, int connection);
  // Runs `change` on the record at `index` under the lock.
  template <typename Change>
  void update(size_t index, Change change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change(streams_[index]);
    }
    recorded_.notify_all();
  }

  TestCA ca_;
  std::string caFile_;
  ssl_ctx_st* ctx_ = nullptr;

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::map<std::string, Script> scripts_;
  std::vector<H2Stream> streams_;
  int handshakes_ = 0;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the rest
};

}  // namespace fixtures
