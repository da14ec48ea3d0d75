#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "handle.h"

namespace fixtures {
namespace {

bool equalASCIIFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 417:
      return "Expectation Failed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads and writes one TLS connection; false once it broke.
struct TLSConn {
  SSL* ssl;
  std::string in;

  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool readUntil(std::string_view marker, size_t& pos) {
    while ((pos = in.find(marker)) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }
  bool readBytes(size_t n, std::string& out) {
    while (in.size() < n) {
      if (!fill()) return false;
    }
    out = in.substr(0, n);
    in.erase(0, n);
    return true;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// The request line and header fields of the next request.
bool readHead(TLSConn& conn, RecordedRequest& req) {
  size_t end = 0;
  if (!conn.readUntil("\r\n\r\n", end)) return false;
  std::string head = conn.in.substr(0, end);
  conn.in.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = requestLine.substr(sp2 + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  return true;
}

bool readBody(TLSConn& conn, RecordedRequest& req) {
  if (auto te = req.header("Transfer-Encoding"); te && equalASCIIFold(*te, "chunked")) {
    for (;;) {
      size_t eol = 0;
      if (!conn.readUntil("\r\n", eol)) return false;
      size_t size = std::strtoul(conn.in.substr(0, eol).c_str(), nullptr, 16);
      conn.in.erase(0, eol + 2);
      std::string chunk;
      if (!conn.readBytes(size + 2, chunk)) return false;
      if (size == 0) break;
      req.body += chunk.substr(0, size);
    }
  } else if (auto length = req.header("Content-Length")) {
    if (!conn.readBytes(std::strtoul(length->c_str(), nullptr, 10), req.body)) return false;
  }
  return true;
}

}  // namespace

std::string gzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(data.size() - pos, 65535);
    bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  uint32_t crc = crc32(data);
  auto size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return out;
}

TLSReply replyWith(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  TLSReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalASCIIFold(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalASCIIFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

TLSServer::TLSServer() : TLSServer(Options{}) {}

TLSServer::TLSServer(Options options) {
  // A client that hangs up mid-response must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), options.dnsNames.begin(), options.dnsNames.end());
  TestCA::Leaf leaf = options.identity ? *options.identity : ca_.issue(names, {"127.0.0.1"});

  caFile_ = ca_.writePEMFile();

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
  for (const auto& cert : options.chain) SSL_CTX_add1_chain_cert(ctx_, cert.get());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);

  server_ =
      std::make_unique<LoopbackServer>([this](int fd, int connection) { serve(fd, connection); });
  server_->start();
}

TLSServer::~TLSServer() {
  server_->stop();
  SSL_CTX_free(ctx_);
  ::unlink(caFile_.c_str());
}

std::string TLSServer::url() const { return "https://localhost:" + std::to_string(port()); }

void TLSServer::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[path] = std::move(handler);
}

void TLSServer::onAny(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> TLSServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool TLSServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

TLSServer::Handler TLSServer::handlerFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handlers_.find(path);
  if (it != handlers_.end()) return it->second;
  if (fallback_) return fallback_;
  return [](const RecordedRequest&) { return replyWith(404, "not found"); };
}

bool TLSServer::stalled(int fd) const {
  while (!server_->stopping()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
      // The client sent something while the server stalls: keep ignoring it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

void TLSServer::pause(std::chrono::milliseconds delay) const {
  auto until = std::chrono::steady_clock::now() + delay;
  while (!server_->stopping() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TLSServer::refuseExpectations(int n, AfterRefusal after) {
  afterRefusal_ = after;
  expectationsToRefuse_ = n;
}

bool TLSServer::refusesExpectation(const RecordedRequest& req) {
  auto expect = req.header("Expect");
  if (!expect || !equalASCIIFold(*expect, "100-continue")) return false;
  int left = expectationsToRefuse_.load();
  while (left > 0 && !expectationsToRefuse_.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

void TLSServer::serve(int fd, int connection) {
  const support::Handle<SSL, SSL_free> owned(SSL_new(ctx_));
  SSL* ssl = owned.get();
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    TLSConn conn{ssl, {}};
    for (;;) {
      RecordedRequest req;
      if (!readHead(conn, req)) break;
      req.connection = connection;
      req.serverName = sni != nullptr ? sni : "";
      const bool refused = refusesExpectation(req);
      if (!refused) {
        if (auto expect = req.header("Expect"); expect && equalASCIIFold(*expect, "100-continue")) {
          if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) break;
        }
        if (!readBody(conn, req)) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      recorded_.notify_all();
      if (refused) {
        if (!conn.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")) break;
        // Closed, the connection cannot carry another request; kept, the
        // next bytes on it are the refused request's body.
        RecordedRequest unread = req;
        if (afterRefusal_ == AfterRefusal::close || !readBody(conn, unread)) break;
        continue;
      }
      TLSReply reply = handlerFor(req.path())(req);
      pause(reply.delay);
      std::string body = reply.gzip ? gzipStored(reply.body) : reply.body;
      std::string head;
      for (const auto& line : reply.interim) head += line + "\r\n\r\n";
      head +=
          "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
      bool hasLength = false;
      for (const auto& [name, value] : reply.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
        hasLength = hasLength || equalASCIIFold(name, "Content-Length");
      }
      if (reply.gzip) head += "Content-Encoding: gzip\r\n";
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!hasLength) {
        head +=
            "Content-Length: " + std::to_string(reply.contentLength.value_or(body.size())) + "\r\n";
      }
      head += "\r\n";
      bool partial = reply.then != TLSReply::Then::finish;
      std::string_view sent = partial ? std::string_view(body).substr(0, reply.bodyBytes) : body;
      std::string wire = head;
      if (reply.chunked && !sent.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", sent.size());
        wire += size;
        wire += sent;
        wire += "\r\n";
      } else {
        wire += sent;
      }
      if (reply.chunked && !partial) wire += "0\r\n\r\n";
      if (reply.silent) wire.clear();
      if (!conn.write(wire)) break;
      if (reply.then == TLSReply::Then::stall) {
        stalled(fd);
        break;
      }
      if (reply.then == TLSReply::Then::close) break;
      if (reply.then == TLSReply::Then::reset) {
        // Closing with a zero linger time (after return) sends a reset.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (!reply.afterwards.empty()) {
        pause(reply.afterwardsDelay);
        if (!conn.write(reply.afterwards)) break;
        ++afterwardsWritten_;
        if (reply.closeAfterwards) break;
      }
      if (auto c = req.header("Connection"); c && equalASCIIFold(*c, "close")) break;
    }
  }
  ERR_clear_error();
}

}  // namespace fixtures
