#include "attempt_guard.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <cstring>
#include <optional>

#include "libcurl_patches.h"
#include "resend.h"

namespace kovad {
namespace {

// Bytes waiting, or the peer's close or reset, without consuming anything.
bool socketReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// The OpenSSL connection of the transfer's current connection, or null for
// plain HTTP.
SSL* tlsOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

bool negotiatedHTTP2(const SSL* ssl) {
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &len);
  return len == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

}  // namespace

void attemptGuard::attach(CURL* easy) {
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &attemptGuard::onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

int attemptGuard::onPrereq(void* guard, char* remoteIP, char* localIP, int remotePort,
                           int localPort) {
  auto* self = static_cast<attemptGuard*>(guard);
  try {
    return self->check(remoteIP, localIP, remotePort, localPort);
  } catch (...) {
    // Unjudged, the attempt does not go out.
    self->outcome_ = verdict::failed;
    return CURL_PREREQFUNC_ABORT;
  }
}

int attemptGuard::check(const char* remoteIP, const char* localIP, int remotePort, int localPort) {
  ++attempts_;
  // libcurl counts the connections a transfer opened: an attempt that
  // opened none went out on a pooled connection.
  long connects = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  const bool reused = connects == connectsSeen_;
  connectsSeen_ = connects;
  SSL* ssl = tlsOf(easy_);
  const bool onHTTP2 = ssl != nullptr && negotiatedHTTP2(ssl);

  if (attempts_ > 1) {
    // See the header: after a final answer, libcurl resends only for the
    // 417 of the caller's expectation; from HTTP/2 onto HTTP/2 without an
    // answer only for a refused stream when the attempt had a connection
    // of its own, and whatever the connection when it resends writes only
    // so. A read that went out on a pooled connection is resent after a
    // refusal and after the connection's death alike. The reader has been
    // started anew at every resend before, so what it holds is the latest
    // attempt's.
    std::optional<attemptEnd> how;
    if (reader_.headersDone) {
      if (expectsContinue_ && !resentAfterExpectationFailed_ && reader_.status == 417) {
        how = attemptEnd::expectationFailed;
        resentAfterExpectationFailed_ = true;
      }
    } else if ((lastFresh_ || (libcurlRetriesOnlyRefused() && !isSafeToRepeat(method_))) &&
               lastOnHTTP2_ && onHTTP2) {
      how = attemptEnd::streamRefused;
    } else {
      how = attemptEnd::connectionLost;
    }
    latestOut_ = false;
    earlierUnanswered_ = earlierUnanswered_ || how == attemptEnd::connectionLost;
    if (how == attemptEnd::streamRefused && refusalsBefore_ + ++refusals_ > 1) {
      outcome_ = verdict::refused;
      return CURL_PREREQFUNC_ABORT;
    }
    if (!how || !mayResend(method_, *how)) {
      outcome_ = verdict::resendRefused;
      return CURL_PREREQFUNC_ABORT;
    }
    // The HTTP/1.1 server that refused the expectation may still wait for
    // the body it did not read, and would take this resend for it.
    if (how == attemptEnd::expectationFailed && reused && !onHTTP2) {
      outcome_ = verdict::expectationFailedOnThisConnection;
      return CURL_PREREQFUNC_ABORT;
    }
    // The answer to the earlier attempt is superseded by the next one.
    reader_.restart();
  }
  if (onHTTP2 && tooLargeForHTTP2_) {
    outcome_ = verdict::headersTooLarge;
    return CURL_PREREQFUNC_ABORT;
  }
  lastFresh_ = !reused;
  lastOnHTTP2_ = onHTTP2;

  // The earlier attempt's connection carries this request no more.
  const auto now = socketRegistry::Clock::now();
  if (socket_.known()) sockets_.release(socket_, false, now, {});
  socket_ = sockets_.find(localIP, localPort, remoteIP, remotePort);

  connectionState conn;
  conn.reused = reused;
  conn.multiplexed = onHTTP2;
  if (conn.reused && !conn.multiplexed) {
    // A socket the registry does not know cannot be looked at: it is as
    // unfit as one with bytes waiting.
    conn.readable = !socket_.known() || socketReadable(socket_.fd) ||
                    (ssl != nullptr && SSL_has_pending(ssl) == 1);
  }
  const bool fit =
      fitForRequest(conn) && (!socket_.known() || sockets_.take(socket_, reused, onHTTP2, now));
  if (!fit) {
    socket_ = socketId{};
    outcome_ = verdict::unfitConnection;
    return CURL_PREREQFUNC_ABORT;
  }
  latestOut_ = true;
  latestReused_ = reused;
  writtenBeforeLatest_ = 0;
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &writtenBeforeLatest_);
  return CURL_PREREQFUNC_OK;
}

bool attemptGuard::latestWroteSomething() const {
  long written = 0;
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &written);
  return written != writtenBeforeLatest_;
}

bool attemptGuard::mayHaveBeenPerformed() const {
  return earlierUnanswered_ || (latestOut_ && latestWroteSomething());
}

bool attemptGuard::wroteNothingOnPooledHTTP1() const {
  return latestOut_ && latestReused_ && !lastOnHTTP2_ && !latestWroteSomething();
}

}  // namespace kovad
