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

// The local address of a socket as libcurl prints it, or false.
bool localAddress(int fd, char (&ip)[INET6_ADDRSTRLEN], int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    port = ntohs(in->sin_port);
    return ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip) != nullptr;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(in6->sin6_port);
    return ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip) != nullptr;
  }
  return false;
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
  support::MutexLock lock(self->mu_);
  // A number that libcurl reuses after closing a socket some other way must
  // not appear twice.
  if (std::find(self->sockets_.begin(), self->sockets_.end(), fd) == self->sockets_.end()) {
    self->sockets_.push_back(fd);
  }
  return CURL_SOCKOPT_OK;
}

int socketRegistry::onClosed(void* registry, curl_socket_t fd) {
  auto* self = static_cast<socketRegistry*>(registry);
  {
    support::MutexLock lock(self->mu_);
    auto it = std::find(self->sockets_.begin(), self->sockets_.end(), fd);
    if (it != self->sockets_.end()) self->sockets_.erase(it);
  }
  return ::close(fd);
}

int socketRegistry::find(const char* localIP, int localPort) const {
  support::MutexLock lock(mu_);
  for (int fd : sockets_) {
    char ip[INET6_ADDRSTRLEN];
    int port = 0;
    if (localAddress(fd, ip, port) && port == localPort && std::strcmp(ip, localIP) == 0) {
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

int attemptGuard::onPrereq(void* guard, char*, char* localIP, int, int localPort) {
  return static_cast<attemptGuard*>(guard)->check(localIP, localPort);
}

int attemptGuard::check(const char* localIP, int localPort) {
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
    // whatever the connection when it resends writes only so.
    static const bool onlyRefusals = libcurlRetriesOnlyRefused();
    const attemptEnd how = (lastFresh_ || onlyRefusals) && lastOnHTTP2_ && onHTTP2
                               ? attemptEnd::streamRefused
                               : attemptEnd::connectionLost;
    if (!mayResend(method_, how)) {
      outcome_ = verdict::resendRefused;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  lastFresh_ = !reused;
  lastOnHTTP2_ = onHTTP2;

  connectionState conn;
  conn.reused = reused;
  conn.multiplexed = onHTTP2;
  if (conn.reused && !conn.multiplexed) {
    int fd = sockets_.find(localIP, localPort);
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
