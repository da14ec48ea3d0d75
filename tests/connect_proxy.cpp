/*
 * Each accepted connection goes through one function, which reads the request head, connects to
 * the fixed port, answers, and then copies bytes both ways in a single poll loop. Connections
 * share a counter that numbers them, a threshold below which they go silent, and a target list
 * under a mutex. The loop ends when the server stops, poll fails, or a tunnel that is not silenced
 * sees a close or a failed send.
 */
#include "connect_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace fixtures {
namespace {

// A send may accept only part of the buffer, so this repeats from the first unsent byte.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int targetPort, std::chrono::milliseconds delay)
    : targetPort_(targetPort), delay_(delay) {
  std::signal(SIGPIPE, SIG_IGN);
  server_ = std::make_unique<LoopbackServer>([this](int fd, int) { tunnel(fd); });
  server_->start();
}

// Stopping comes first because the handler uses this object's members through `this`.
ConnectProxy::~ConnectProxy() { server_->stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void ConnectProxy::tunnel(int client) {
  // Numbers start at 1 and are taken before the head is read, so a request answered with 405
  // counts too. After silencing at a count of 2, numbers 1 and 2 swallow data while 3 relays.
  const int serial = ++tunnels_;
  // A relay passes on each piece as it comes: with Nagle's algorithm a TLS
  // handshake's small records would wait for the peer's delayed ACK, some
  // 40 ms per new connection.
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  int upstream = -1;
  size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos && head.compare(0, 8, "CONNECT ") == 0) {
    // In "CONNECT a.test:443 HTTP/1.1" the second space is at 18, so 10 characters from index 8
    // give "a.test:443".
    size_t sp = head.find(' ', 8);
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(head.substr(8, sp - 8));
    }
    upstream = connectToLoopback(targetPort_);
    if (upstream < 0) {
      const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, reply, sizeof reply - 1);
    } else {
      ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      server_->track(upstream);
    }
  } else if (end != std::string::npos) {
    const char reply[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, reply, sizeof reply - 1);
  }
  if (upstream >= 0) {
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // One read can bring bytes beyond the blank line; they belong to the tunnel and go upstream
    // first.
    std::string early = head.substr(end + 4);
    bool alive = sendAll(client, ok, sizeof ok - 1) &&
                 (early.empty() || sendAll(upstream, early.data(), early.size()));
    // A silenced tunnel swallows an end's close too, and stops watching it.
    bool open[2] = {true, true};
    while (alive && !server_->stopping()) {
      // poll skips a negative descriptor, and the 100 ms limit lets an idle tunnel notice a stop.
      pollfd fds[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? upstream : -1, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && alive; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? client : upstream;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (serial <= silencedUpTo_.load()) {  // swallowed
          open[i] = n > 0;
          continue;
        }
        if (n > 0 && delay_.count() > 0) std::this_thread::sleep_for(delay_);
        alive = n > 0 && sendAll(i == 0 ? upstream : client, buf, static_cast<size_t>(n));
      }
    }
  }
  if (upstream >= 0) server_->release(upstream);
}

}  // namespace fixtures
