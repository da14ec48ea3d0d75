#include "attempt_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "resend.h"

namespace kovad {
namespace {

// An end of a socket as libcurl prints it.
struct socketEnd {
  char ip[INET6_ADDRSTRLEN] = {0};
  int port = 0;
};

// Fills `end` from what getsockname or getpeername put in `addr`; false for
// any other family.
bool printEnd(const sockaddr_storage& addr, socketEnd& end) {
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    end.port = ntohs(in->sin_port);
    return ::inet_ntop(AF_INET, &in->sin_addr, end.ip, sizeof end.ip) != nullptr;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    end.port = ntohs(in6->sin6_port);
    return ::inet_ntop(AF_INET6, &in6->sin6_addr, end.ip, sizeof end.ip) != nullptr;
  }
  return false;
}

bool localEnd(int fd, socketEnd& end) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && printEnd(addr, end);
}

bool remoteEnd(int fd, socketEnd& end) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && printEnd(addr, end);
}

bool sameEnd(const socketEnd& end, const char* ip, int port) {
  return end.port == port && std::strcmp(end.ip, ip) == 0;
}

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

void socketRegistry::attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &socketRegistry::onOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &socketRegistry::onClosed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

int socketRegistry::onOpened(void* registry, curl_socket_t fd, curlsocktype) {
  auto* self = static_cast<socketRegistry*>(registry);
  try {
    support::MutexLock lock(self->mu_);
    // A number that libcurl reuses after closing a socket some other way
    // must not appear twice.
    if (std::find(self->sockets_.begin(), self->sockets_.end(), fd) == self->sockets_.end()) {
      self->sockets_.push_back(fd);
    }
  } catch (...) {
    // A socket the guard could not look at would only be refused later;
    // libcurl closes it (through onClosed) and fails the connect.
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

int socketRegistry::onClosed(void* registry, curl_socket_t fd) {
  auto* self = static_cast<socketRegistry*>(registry);
  try {
    support::MutexLock lock(self->mu_);
    auto it = std::find(self->sockets_.begin(), self->sockets_.end(), fd);
    if (it != self->sockets_.end()) self->sockets_.erase(it);
  } catch (...) {
    // Only the lock can fail. A number left behind matches no later
    // connection by both its ends, and onOpened never lists it twice.
  }
  return ::close(fd);
}

int socketRegistry::find(const char* localIP, int localPort, const char* remoteIP,
                         int remotePort) const {
  support::MutexLock lock(mu_);
  for (int fd : sockets_) {
    // Connections to different peers may share a local port (Linux picks
    // an ephemeral port per peer): only both ends name one connection.
    socketEnd local, remote;
    if (localEnd(fd, local) && sameEnd(local, localIP, localPort) && remoteEnd(fd, remote) &&
        sameEnd(remote, remoteIP, remotePort)) {
      return fd;
    }
  }
  return -1;
}

bool libcurlRetriesOnlyRefused() {
#if defined(CURL_RETRY_ONLY_REFUSED)
  return curl_retry_only_refused() == 1;
#else
  return false;
#endif
}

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
    // See the header: libcurl resends from HTTP/2 onto HTTP/2 only for a
    // refused stream when the attempt had a connection of its own, and
    // whatever the connection when it resends writes only so; after a final
    // answer, only for the 417 of the caller's expectation. The reader has
    // been started anew at every resend before, so what it holds is the
    // latest attempt's.
    attemptEnd how = attemptEnd::connectionLost;
    if (expectsContinue_ && !resentAfterExpectationFailed_ && reader_.headersDone &&
        reader_.status == 417) {
      how = attemptEnd::expectationFailed;
      resentAfterExpectationFailed_ = true;
    } else if ((lastFresh_ || libcurlRetriesOnlyRefused()) && lastOnHTTP2_ && onHTTP2) {
      how = attemptEnd::streamRefused;
    }
    if (!mayResend(method_, how)) {
      outcome_ = verdict::resendRefused;
      return CURL_PREREQFUNC_ABORT;
    }
    // The answer to the earlier attempt is superseded by the next one.
    reader_.restart();
  }
  lastFresh_ = !reused;
  lastOnHTTP2_ = onHTTP2;

  connectionState conn;
  conn.reused = reused;
  conn.multiplexed = onHTTP2;
  if (conn.reused && !conn.multiplexed) {
    int fd = sockets_.find(localIP, localPort, remoteIP, remotePort);
    // A socket the registry does not know cannot be looked at: it is as
    // unfit as one with bytes waiting.
    conn.readable = fd < 0 || socketReadable(fd) || (ssl != nullptr && SSL_has_pending(ssl) == 1);
  }
  if (!fitForRequest(conn)) {
    outcome_ = verdict::unfitConnection;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace kovad
