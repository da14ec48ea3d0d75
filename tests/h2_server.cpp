/*
 * Runs a scripted HTTPS server for tests: a request takes the next action set for its path, or a
 * default one, so a client can meet answers, refusals, GOAWAYs, resets, stalls and closes at
 * chosen moments. serve does the TLS handshake, then hands the connection to an nghttp2 session
 * or, when h2 was not negotiated, to a reader of one HTTP/1.1 request. Both go through begin,
 * which picks the action and records the request under mu_. Session callbacks collect the request,
 * queue frames and set how the connection ends; the run loop does the writing. Scripts are looked
 * up when a request arrives, so set them first.
 */
#include "h2_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "handle.h"

// The ssize_t forms of the calls (mem_recv, mem_send, the data provider)
// are the only ones in libnghttp2 1.52; later releases keep them beside the
// nghttp2_ssize forms.

namespace fixtures {
namespace {

// "h2" when offered. A client that offers only HTTP/1.1 gets it and then a
// closed connection without a byte, as from a server that asked for HTTP/1.1
// (HTTP_1_1_REQUIRED) and then failed; one that offers neither fails the
// handshake.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned inLength, void*) {
  const unsigned char* http11 = nullptr;
  // The offer is a run of names, each behind a length byte, so a step is 1 plus that length. For
  // http/1.1 followed by h2 (12 bytes) the loop visits 0 and 9, and 9 + 3 <= 12 lets the h2 match.
  for (unsigned at = 0; at < inLength; at += 1u + in[at]) {
    if (in[at] == 2 && at + 3 <= inLength && std::memcmp(in + at + 1, "h2", 2) == 0) {
      *out = in + at + 1;
      *outLength = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    // Only remembered, not chosen yet: h2 wins even when the client lists it after http/1.1.
    if (in[at] == 8 && at + 9 <= inLength && std::memcmp(in + at + 1, "http/1.1", 8) == 0) {
      http11 = in + at + 1;
    }
  }
  if (http11 == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = http11;
  *outLength = 8;
  return SSL_TLSEXT_ERR_OK;
}

// A client that sends no ALPN at all never reaches selectH2; the length is then 0, the comparison
// with the null protocol is skipped, and the connection is served as HTTP/1.1.
bool negotiatedH2(SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter too: tolower is undefined for a negative char.
bool equalASCIIFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into both strings, so they must outlive the submit call; a temporary passed
// here would dangle.
nghttp2_nv field(const std::string& name, const std::string& value) {
  // nghttp2 copies names and values when the frame is submitted.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Leaves `when` at its default; a caller who wants the answer sent before the body is read sets it
// to When::headers on the result.
H2Action H2Action::answer(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  H2Action action;
  action.status = status;
  action.body = std::move(body);
  action.headers = std::move(headers);
  return action;
}

// Acted on as soon as the headers are in, with REFUSED_STREAM, so the request is never marked as
// processed by requestRead.
H2Action H2Action::refuse() {
  H2Action action;
  action.kind = Kind::refuse;
  return action;
}

// `last` says whether the GOAWAY covers the stream that triggered it, `when` whether it goes out
// at the headers or after the whole request. Without thenClose, a covered stream is still answered
// with this action's status and body; with it, the connection ends after closeAfter and no answer
// is sent.
H2Action H2Action::goaway(Last last, When when, bool thenClose) {
  H2Action action;
  action.kind = Kind::goaway;
  action.last = last;
  action.when = when;
  action.thenClose = thenClose;
  return action;
}

// Sent once the whole request was read. The request counts as processed unless errorCode is
// REFUSED_STREAM, which tells a client that nothing was done with it.
H2Action H2Action::reset(uint32_t errorCode) {
  H2Action action;
  action.kind = Kind::reset;
  action.errorCode = errorCode;
  return action;
}

// Ends the connection after the request was read, without a TLS close_notify: the client sees the
// TCP stream end with no orderly TLS end.
H2Action H2Action::close() {
  H2Action action;
  action.kind = Kind::close;
  return action;
}

// As close, but a TLS close_notify goes out before the FIN.
H2Action H2Action::closeNotify() {
  H2Action action;
  action.kind = Kind::closeNotify;
  return action;
}

// The request is read and marked processed, but its stream gets no response; other streams on the
// connection go on as usual.
H2Action H2Action::stall() {
  H2Action action;
  action.kind = Kind::stall;
  return action;
}

// One connection: its TLS stream and nghttp2 session, used on the
// connection's thread only. Its callbacks run inside mem_recv and mem_send.
class H2Server::Connection {
 public:
  Connection(H2Server& server, int number, SSL* ssl, int fd)
      : server_(server), number_(number), ssl_(ssl), fd_(fd) {
    // The session keeps its own copy of the callback table, so the table can be deleted right
    // away. `this` becomes the user pointer that of() turns back into the connection.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
  }
  ~Connection() { nghttp2_session_del(session_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run();

 private:
  // How the connection ends when an action ends it.
  enum class End {
    open,
    now,         // nothing more is written
    afterFlush,  // what the session has queued (a GOAWAY) is written first
  };

  // Lives from the request's first header until nghttp2 closes the stream. `begun` turns true once
  // begin has taken the request; from then on `record` is its index in the server's list and the
  // body is appended there, not to `request`.
  struct Stream {
    H2Stream request;  // until the headers are in
    H2Action action;
    size_t record = 0;
    bool begun = false;
    bool ignored = false;  // acted on before the body was read: the rest goes unread
    size_t bodySent = 0;
  };

  // Returned from a callback to make mem_recv stop at once, so that no
  // frame after the one that ends the connection is taken in.
  static constexpr int kStop = NGHTTP2_ERR_CALLBACK_FAILURE;

  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user).streams_[frame->hd.stream_id] = Stream{};
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* user) {
    // Trailers arrive as HEADERS of another category and are not recorded.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = of(user).streams_.find(frame->hd.stream_id);
    if (it == of(user).streams_.end()) return 0;
    H2Stream& request = it->second.request;
    std::string n(reinterpret_cast<const char*>(name), nameLength);
    std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":method") {
      request.method = v;
    } else if (n == ":path") {
      // Of the pseudo-headers only :method and :path are kept; others, such as :scheme and
      // :authority, are dropped here.
      request.target = v;
    } else if (n.rfind(':', 0) != 0) {
      request.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& c = of(user);
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      return c.headersIn(frame->hd.stream_id, endStream);
    }
    // The end of a body can come on a DATA frame or on trailers, so both count. The chunk
    // callbacks for a DATA frame run before this one, so the recorded body is whole by now.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && endStream) {
      return c.requestRead(frame->hd.stream_id);
    }
    return 0;
  }

  static int onDataChunkRecv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                             size_t length, void* user) {
    Connection& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end() || !it->second.begun || it->second.ignored) return 0;
    c.server_.update(it->second.record, [&](H2Stream& record) {
      record.body.append(reinterpret_cast<const char*>(data), length);
    });
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    of(user).streams_.erase(id);
    return 0;
  }

  // Called from mem_send, once per DATA frame, until it reports the end. A body of 40000 bytes
  // with room for 16384 each time goes out as 16384, 16384 and 7232, and the last call sets the
  // end flag along with its bytes.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::string& body = stream.action.body;
    size_t n = std::min(length, body.size() - stream.bodySent);
    // A DATA frame's bytes, not a string: nothing to terminate.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, body.data() + stream.bodySent, n);
    stream.bodySent += n;
    if (stream.bodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int headersIn(int32_t id, bool endStream);
  int requestRead(int32_t id);
  void answer(int32_t id, Stream& stream);
  void goaway(int32_t id, const H2Action& action);
  bool flush();
  void linger();
  void drain();

  H2Server& server_;
  const int number_;
  SSL* const ssl_;
  const int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;  // node-based: the body reader keeps a pointer
  End end_ = End::open;
  std::chrono::milliseconds lingerFor_{0};  // before an afterFlush end
  bool closeNotify_ = false;
};

// Runs when a request's header block is complete. It records the request, fetches its action and
// carries out those that must not wait for the body; the rest is left to requestRead.
int H2Server::Connection::headersIn(int32_t id, bool endStream) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& stream = it->second;
  stream.request.connection = number_;
  stream.request.id = id;
  // Scripts are keyed without the query: /a?x=1 is looked up as /a. With no '?', find gives npos
  // and the whole target is kept.
  stream.request.path = stream.request.target.substr(0, stream.request.target.find('?'));
  stream.request.complete = endStream;
  std::tie(stream.action, stream.record) = server_.begin(std::move(stream.request));
  stream.begun = true;
  const H2Action& action = stream.action;
  if (action.kind == H2Action::Kind::refuse) {
    stream.ignored = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if (action.kind == H2Action::Kind::answer && action.when == H2Action::When::headers) {
    // Later DATA then stays out of the record, and requestRead will not answer a second time.
    stream.ignored = true;
    answer(id, stream);
    return 0;
  }
  if (action.kind == H2Action::Kind::goaway && action.when == H2Action::When::headers) {
    goaway(id, action);
    // A stream the GOAWAY does not cover gets neither an answer nor a processed mark. A covered
    // one goes on below and is read and answered normally.
    stream.ignored = action.last == H2Action::Last::before;
    if (action.thenClose) {
      stream.ignored = true;
      end_ = End::afterFlush;
      lingerFor_ = action.closeAfter;
      return kStop;
    }
    if (stream.ignored) return 0;
  }
  // With END_STREAM on the headers no later frame will report the end of the request, so it is
  // handled now.
  return endStream ? requestRead(id) : 0;
}

// Runs once per request, at its end, for streams not already dealt with at their headers. The
// submit calls only queue frames and close no stream, so `stream` stays valid down to the update.
int H2Server::Connection::requestRead(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.begun || it->second.ignored) return 0;
  Stream& stream = it->second;
  const H2Action& action = stream.action;
  bool processed = true;
  int result = 0;
  switch (action.kind) {
    case H2Action::Kind::answer:
    case H2Action::Kind::refuse:  // refused streams are ignored before this
      answer(id, stream);
      break;
    case H2Action::Kind::goaway:
      // With When::headers the GOAWAY was already queued by headersIn.
      if (action.when == H2Action::When::read) goaway(id, action);
      processed = action.last == H2Action::Last::self;
      if (action.thenClose) {
        end_ = End::afterFlush;
        lingerFor_ = action.closeAfter;
        result = kStop;
      } else if (processed) {
        answer(id, stream);
      }
      break;
    case H2Action::Kind::reset:
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, action.errorCode);
      processed = action.errorCode != NGHTTP2_REFUSED_STREAM;
      break;
    case H2Action::Kind::stall:
      break;
    case H2Action::Kind::close:
    case H2Action::Kind::closeNotify:
      closeNotify_ = action.kind == H2Action::Kind::closeNotify;
      end_ = End::now;
      result = kStop;
      break;
  }
  server_.update(stream.record, [&](H2Stream& record) {
    record.complete = true;
    record.processed = processed;
  });
  return result;
}

// Queues the response; flush sends it later. The body provider points at `stream`, which therefore
// must stay in streams_ until the stream closes.
void H2Server::Connection::answer(int32_t id, Stream& stream) {
  const H2Action& action = stream.action;
  // Named locals, because the fields below only point at their characters until the submit. The
  // :status field comes first, as HTTP/2 wants pseudo-headers before the others.
  const std::string status = ":status";
  const std::string statusValue = std::to_string(action.status);
  const std::string contentLength = "content-length";
  const std::string length = std::to_string(action.body.size());
  std::vector<nghttp2_nv> fields = {field(status, statusValue)};
  bool hasLength = false;
  for (const auto& [name, value] : action.headers) {
    fields.push_back(field(name, value));
    // A content-length given by the action is sent as it stands, even if it differs from the
    // body's size.
    hasLength = hasLength || equalASCIIFold(name, contentLength);
  }
  if (!hasLength) fields.push_back(field(contentLength, length));
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = readBody;
  // Without a provider the HEADERS frame itself ends the stream.
  nghttp2_submit_response(session_, id, fields.data(), fields.size(),
                          action.body.empty() ? nullptr : &body);
}

void H2Server::Connection::goaway(int32_t id, const H2Action& action) {
  // Client streams have odd numbers, so id - 2 is the one before: 5 gives 3, while 1 would give -1
  // and is raised to 0, meaning that no stream was processed.
  int32_t last = action.last == H2Action::Last::self ? id : std::max(0, id - 2);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, action.errorCode, nullptr, 0);
}

// Writes out everything the session has queued. Each chunk belongs to the session and is valid
// only until the next mem_send, so it is written before asking for more. False means that the
// session or the write failed.
bool H2Server::Connection::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (SSL_write(ssl_, data, static_cast<int>(n)) != n) return false;
  }
}

// Reads and drops what the client sends for lingerFor_, or until it closes.
void H2Server::Connection::linger() {
  const auto until = std::chrono::steady_clock::now() + lingerFor_;
  uint8_t buffer[16384];
  for (;;) {
    // Rounded up, so that a last 0.4 ms polls for 1 ms instead of ending the wait early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Bytes that OpenSSL has already decrypted do not make the socket readable, so poll is skipped
    // while some are pending.
    if (SSL_pending(ssl_) == 0) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    }
    if (SSL_read(ssl_, buffer, sizeof buffer) <= 0) return;
  }
}

// Reads and drops whatever comes until the client closes (or the server
// stops): closing a socket with unread bytes would send a reset instead of
// the FIN that was asked for.
void H2Server::Connection::drain() {
  ::shutdown(fd_, SHUT_WR);
  char buffer[16384];
  while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
  }
}

void H2Server::Connection::run() {
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  uint8_t buffer[16384];
  for (;;) {
    // Flushing comes before each read: the callbacks only queue frames, and a response left in the
    // queue would wait for the client's next bytes.
    if (!flush()) return;
    if (end_ == End::afterFlush) {
      linger();
      break;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      // Every stream is done after a GOAWAY: the usual orderly end.
      closeNotify_ = true;
      break;
    }
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) return;  // the client went away, or the server stops
    ssize_t used = nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n));
    // kStop makes mem_recv return an error too, so end_ is what tells a scripted end from a broken
    // client. End::now leaves without a flush; End::afterFlush goes round once more to write its
    // GOAWAY.
    if (end_ == End::now) break;
    if (used < 0 && end_ == End::open) {
      flush();  // the GOAWAY nghttp2 queued for a broken client
      return;
    }
  }
  if (closeNotify_) SSL_shutdown(ssl_);
  drain();
}

H2Server::H2Server() : H2Server(Options{}) {}

H2Server::H2Server(Options options) {
  // A client that hangs up mid-response must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), options.dnsNames.begin(), options.dnsNames.end());
  TestCA::Leaf leaf = ca_.issue(names, {"127.0.0.1"});

  caFile_ = ca_.writePEMFile();

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx_, selectH2, nullptr);

  // Started last: connections may come in at once, and serve needs ctx_ complete. The context
  // holds its own references to the certificate and key, so `leaf` may go.
  server_ =
      std::make_unique<LoopbackServer>([this](int fd, int connection) { serve(fd, connection); });
  server_->start();
}

H2Server::~H2Server() {
  // Stopped first, since serve makes each connection's SSL from ctx_.
  server_->stop();
  SSL_CTX_free(ctx_);
  ::unlink(caFile_.c_str());
}

std::string H2Server::url() const { return "https://localhost:" + std::to_string(port()); }

// With no first actions, every request for the path gets `action`.
void H2Server::on(const std::string& path, H2Action action) { script(path, {}, std::move(action)); }

// With firsts {A, B} and then C, requests get A, B, C, C and so on. Setting a path again replaces
// its script and starts the count over.
void H2Server::script(const std::string& path, std::vector<H2Action> firsts, H2Action then) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = Script{std::move(firsts), std::move(then), 0, false};
}

void H2Server::cycle(const std::string& path, std::vector<H2Action> actions) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = Script{std::move(actions), H2Action{}, 0, true};
}

std::vector<H2Stream> H2Server::streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

// Counts requests marked processed, so a stream that was refused and sent again counts once,
// though streams() lists both.
size_t H2Server::deliveries(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(streams_.begin(), streams_.end(),
                    [&](const H2Stream& s) { return s.path == path && s.processed; }));
}

// An h2 stream counts as soon as its headers are in, so its body may still be arriving when this
// returns true. False means the timeout passed with fewer than n.
bool H2Server::waitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return streams_.size() >= n; });
}

// Only connections that negotiated h2 are counted.
int H2Server::handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

// Returns the action together with the record's index, through which the connection later adds the
// body and marks. Choosing, counting and recording share one lock, so requests on parallel
// connections never take the same turn in a script.
std::pair<H2Action, size_t> H2Server::begin(H2Stream stream) {
  H2Action action;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find(stream.path);
    if (it != scripts_.end()) {
      Script& script = it->second;
      // A cycle of {A, B} gives A, B, A: the third request has seen == 2, and 2 % 2 is 0. An empty
      // cycle falls to the other branch, which also keeps the remainder from dividing by zero.
      if (script.cycles && !script.firsts.empty()) {
        action = script.firsts[script.seen % script.firsts.size()];
      } else {
        action = script.seen < script.firsts.size() ? script.firsts[script.seen] : script.then;
      }
      ++script.seen;
    }
    stream.arrived = std::chrono::steady_clock::now();
    streams_.push_back(std::move(stream));
    index = streams_.size() - 1;
  }
  recorded_.notify_all();
  return {std::move(action), index};
}

void H2Server::serve(int fd, int connection) {
  const support::Handle<SSL, SSL_free> owned(SSL_new(ctx_));
  SSL* ssl = owned.get();
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (negotiatedH2(ssl)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++handshakes_;
      }
      Connection(*this, connection, ssl, fd).run();
    } else {
      serveHTTP11(ssl, connection);
    }
  }
  // OpenSSL keeps its errors per thread; what a failed handshake or read left must not show up in
  // a later call on this thread.
  ERR_clear_error();
}

// One HTTP/1.1 request, read whole (a head of at most 64 KiB and a body of
// its Content-Length), recorded as a delivery like a stream and answered
// with its path's next action when that is an answer; any other action
// closes the connection without a byte.
void H2Server::serveHTTP11(SSL* ssl, int connection) {
  std::string in;
  char buffer[16384];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    in.append(buffer, static_cast<size_t>(n));
  }
  if (headEnd == std::string::npos) return;
  H2Stream request;
  request.connection = connection;
  const size_t methodEnd = in.find(' ');
  const size_t targetEnd = in.find(' ', methodEnd + 1);
  if (methodEnd == std::string::npos || targetEnd == std::string::npos) return;
  request.method = in.substr(0, methodEnd);
  request.target = in.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  size_t length = 0;
  // Starts after the request line. The last header's line feed pair is the one at headEnd, so `at`
  // then passes it and the loop ends; a request without headers skips the loop, as "GET /
  // HTTP/1.1" has both its first line end and headEnd at 14 and `at` starts at 16.
  for (size_t at = in.find("\r\n") + 2; at < headEnd;) {
    const size_t end = in.find("\r\n", at);
    const std::string line = in.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
      if (equalASCIIFold(line.substr(0, colon), "content-length")) {
        length = std::stoul(value);
      }
    }
    at = end + 2;
  }
  // The reads above may have taken in part of the body along with the head; only the remainder is
  // read below.
  request.body = in.substr(headEnd + 4);
  while (request.body.size() < length) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  request.complete = true;
  request.processed = true;
  // Called only now, so a request cut off before its end is neither recorded nor takes a turn in
  // its path's script.
  const H2Action action = begin(std::move(request)).first;
  if (action.kind != H2Action::Kind::answer) return;
  const std::string response =
      "HTTP/1.1 " + std::to_string(action.status) +
      " Scripted\r\nContent-Length: " + std::to_string(action.body.size()) +
      "\r\nConnection: close\r\n\r\n" + action.body;
  SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  SSL_shutdown(ssl);
}

}  // namespace fixtures
