// Watches every attempt libcurl makes to send one hop of a request.
//
// libcurl calls CURLOPT_PREREQFUNCTION each time a request is about to go
// out on a connection: once on the connection it picked, then again on each
// connection it resends the request on. There the guard applies the rules
// of resend.h and may end the transfer before anything is sent:
//   - a pooled HTTP/1.1 connection with bytes waiting (an answer nobody
//     asked for, or its peer's close) is refused: the hop is then sent again
//     on a fresh connection, which is safe for every method since nothing
//     went out;
//   - a resend that mayResend forbids is refused: the request went out once,
//     and the hop fails.
//
// How the earlier attempt ended is read from libcurl's own account of it.
// libcurl (7.88 and 8.x alike) sends a request again on a fresh connection
// in two cases: the server refused its HTTP/2 stream (RST_STREAM
// REFUSED_STREAM, or a GOAWAY whose last stream id is below it, which
// nghttp2 hands over as the same refusal), or the reused connection failed
// before any response byte. A failing connection is always reported through
// the transfer's error buffer before the resend (a socket error as "Recv
// failure", an end of TLS as "OpenSSL SSL_read: ...", a close as "Empty
// reply" or an HTTP/2 framing error), and a socket error also leaves its
// number on the handle; a refused stream leaves neither, as libcurl takes it
// for a promise, not a failure. So a resend counts as refused only when the
// earlier attempt went out on HTTP/2 and neither an error text nor a socket
// error number is on the transfer. Anything else counts as a lost
// connection: where the account is missing or unclear, a write fails rather
// than goes out twice.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "thread_annotations.h"

namespace kovad {

// The sockets of one transport's connections, so that the guard can look at
// the one a request is about to go out on. Every easy handle of the
// transport must be attached before its transfer starts; libcurl keeps the
// close callback with each connection, so the registry must outlive the
// connections (the transport's share). Safe to use from several threads.
class socketRegistry {
 public:
  socketRegistry() = default;
  socketRegistry(const socketRegistry&) = delete;
  socketRegistry& operator=(const socketRegistry&) = delete;

  // Sets the socket callbacks of `easy`; libcurl then reports each socket
  // it opens and leaves closing them to the registry.
  void attach(CURL* easy);

  // The socket whose local end is `localIP`:`localPort`, or -1.
  int find(const char* localIP, int localPort) const EXCLUDES(mu_);

 private:
  static int onOpened(void* registry, curl_socket_t fd, curlsocktype purpose);
  static int onClosed(void* registry, curl_socket_t fd);

  mutable support::Mutex mu_;
  std::vector<int> sockets_ GUARDED_BY(mu_);
};

// One guard per transfer (one hop); used by the thread that drives it.
class attemptGuard {
 public:
  enum class verdict {
    allowed,          // every attempt went out as libcurl chose
    unfitConnection,  // ended before sending: the pooled connection was unfit
    resendRefused,    // ended before a second send of a request not safe to repeat
  };

  // `errorBuffer` is the transfer's CURLOPT_ERRORBUFFER (see check()).
  attemptGuard(std::string_view method, const socketRegistry& sockets, const char* errorBuffer)
      : method_(method), sockets_(sockets), errorBuffer_(errorBuffer) {}
  attemptGuard(const attemptGuard&) = delete;
  attemptGuard& operator=(const attemptGuard&) = delete;

  // Sets CURLOPT_PREREQFUNCTION on `easy` for the next transfer; the guard
  // must outlive it.
  void attach(CURL* easy);

  verdict outcome() const { return outcome_; }

 private:
  static int onPrereq(void* guard, char* remoteIP, char* localIP, int remotePort, int localPort);
  int check(const char* localIP, int localPort);

  const std::string method_;
  const socketRegistry& sockets_;
  const char* const errorBuffer_;
  CURL* easy_ = nullptr;
  int attempts_ = 0;
  long connectsSeen_ = 0;
  bool lastOnHTTP2_ = false;
  long osErrorAtStart_ = 0;
  verdict outcome_ = verdict::allowed;
};

}  // namespace kovad
