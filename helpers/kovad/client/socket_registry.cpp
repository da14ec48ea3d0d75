#include "socket_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kovad {
namespace {

using Clock = std::chrono::steady_clock;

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

// An error the system reported on the socket since it was last used (the
// route or the interface went away, the peer's host is unreachable): a
// send there would fail, or worse, seem to succeed.
bool holdsError(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
}

// Bytes the socket holds unread. A PING's answer is told by bytes arriving,
// so only a socket that holds none can be put to the proof.
bool holdsUnread(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0;
}

}  // namespace

Clock::duration proofWait(Clock::duration roundTrip) {
  return std::clamp<Clock::duration>(4 * roundTrip, kShortestProofWait, kLongestProofWait);
}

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
    // starts a new record.
    auto it = std::find_if(self->sockets_.begin(), self->sockets_.end(),
                           [fd](const record& r) { return r.fd == fd; });
    if (it == self->sockets_.end()) it = self->sockets_.insert(self->sockets_.end(), record{});
    *it = record{};
    it->fd = fd;
    it->serial = self->nextSerial_++;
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
    auto it = std::find_if(self->sockets_.begin(), self->sockets_.end(),
                           [fd](const record& r) { return r.fd == fd; });
    if (it != self->sockets_.end()) self->sockets_.erase(it);
  } catch (...) {
    // Only the lock can fail. A number left behind matches no later
    // connection by both its ends, and onOpened starts it anew.
  }
  return ::close(fd);
}

socketId socketRegistry::find(const char* localIP, int localPort, const char* remoteIP,
                              int remotePort) const {
  support::MutexLock lock(mu_);
  for (const record& r : sockets_) {
    // Connections to different peers may share a local port (Linux picks
    // an ephemeral port per peer): only both ends name one connection.
    socketEnd local, remote;
    if (localEnd(r.fd, local) && sameEnd(local, localIP, localPort) && remoteEnd(r.fd, remote) &&
        sameEnd(remote, remoteIP, remotePort)) {
      return socketId{r.fd, r.serial};
    }
  }
  return socketId{};
}

socketRegistry::record* socketRegistry::lookup(socketId id) {
  for (record& r : sockets_) {
    if (r.fd == id.fd && r.serial == id.serial) return &r;
  }
  return nullptr;
}

void socketRegistry::heard(record& r, Clock::time_point now, Clock::duration roundTrip) {
  r.answered = true;
  r.heardFrom = now;
  if (roundTrip <= Clock::duration::zero()) return;
  // As TCP smooths its own: one eighth of each new sample.
  r.smoothedRoundTrip = r.smoothedRoundTrip == Clock::duration::zero()
                            ? roundTrip
                            : (7 * r.smoothedRoundTrip + roundTrip) / 8;
}

bool socketRegistry::idlePastProof(const record& r, Clock::time_point now) {
  return r.answered && now - r.heardFrom > kIdleBeforeProof;
}

void socketRegistry::giveUp(record& r) {
  // libcurl finds the socket closed at its next look and closes the
  // connection itself; a request that was about to go out on it is
  // refused by take() first. Over TLS the FIN goes without close_notify,
  // as from any connection that dies.
  ::shutdown(r.fd, SHUT_RDWR);
  r.state = use::givenUp;
}

bool socketRegistry::take(socketId id, bool reused, bool http2, Clock::time_point now) {
  support::MutexLock lock(mu_);
  record* r = lookup(id);
  if (r == nullptr) return false;
  if (reused && (r->state == use::givenUp || r->state == use::proving || idlePastProof(*r, now) ||
                 holdsError(r->fd))) {
    return false;
  }
  r->state = use::busy;
  r->http2 = http2;
  return true;
}

void socketRegistry::release(socketId id, bool answered, Clock::time_point now,
                             Clock::duration roundTrip) {
  support::MutexLock lock(mu_);
  record* r = lookup(id);
  if (r == nullptr || r->state != use::busy) return;
  r->state = use::idle;
  if (answered) heard(*r, now, roundTrip);
}

void socketRegistry::transferStarted() {
  support::MutexLock lock(activityMu_);
  ++transfers_;
}

void socketRegistry::transferEnded() {
  support::MutexLock lock(activityMu_);
  --transfers_;
}

bool socketRegistry::whileNoTransfer(const std::function<void()>& ping) {
  support::MutexLock lock(activityMu_);
  if (transfers_ != 0) return false;
  ping();
  return true;
}

bool socketRegistry::anyIdlePastProof(Clock::time_point now) const {
  support::MutexLock lock(mu_);
  return std::any_of(sockets_.begin(), sockets_.end(), [now](const record& r) {
    return r.state == use::idle && idlePastProof(r, now);
  });
}

std::vector<pendingProof> socketRegistry::beginProofs(Clock::time_point now, bool mayPing) {
  std::vector<pendingProof> pending;
  support::MutexLock lock(mu_);
  for (record& r : sockets_) {
    if (r.state != use::idle || !idlePastProof(r, now)) continue;
    if (mayPing && r.http2 && !holdsUnread(r.fd) && !holdsError(r.fd)) {
      r.state = use::proving;
      pending.push_back({socketId{r.fd, r.serial}, proofWait(r.smoothedRoundTrip)});
    } else {
      giveUp(r);
    }
  }
  return pending;
}

void socketRegistry::endProof(socketId id, bool alive, bool abandoned, Clock::time_point now,
                              Clock::duration roundTrip) {
  support::MutexLock lock(mu_);
  record* r = lookup(id);
  if (r == nullptr || r->state != use::proving) return;
  if (abandoned) {
    r->state = use::idle;
  } else if (alive) {
    r->state = use::idle;
    heard(*r, now, roundTrip);
  } else {
    giveUp(*r);
  }
}

}  // namespace kovad
