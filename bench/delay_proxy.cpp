// A CONNECT proxy on 127.0.0.1 that stands in for the distance between a
// user and the API, for bench/distance_bench.sh: the benches' servers are
// on loopback, where a round trip costs microseconds, so a connection's
// setup and a request's wait for its answer cost next to nothing there.
//
// Each CONNECT is answered after --connect-delay-ms (the proxy's TCP
// handshake with a far server), and every chunk that arrives on a tunnel is
// handed on --delay-ms after it came, in order, each direction on a thread
// of its own so that neither waits for the other. A TLS handshake thus
// costs its round trips, as it would across the network; bandwidth is not
// limited.
//
// Tunnels lead to 127.0.0.1 only: to --target PORT whatever host the
// CONNECT names (the test server stands in for the API host), or without
// it to the port named when the host is 127.0.0.1 or localhost. Anything
// else gets 403.
//
// Prints its port on the first line of standard output. Counts tunnels:
// "tunnels N refused N up BYTES down BYTES" goes to --stats FILE (rewritten
// whole at every tunnel, so a reader never sees half a line) and to
// standard error on SIGUSR1 and at the end. Stops on SIGTERM or SIGINT, or
// by itself after --lifetime-s.
//
// Usage: delay_proxy [--port N] [--delay-ms MS] [--connect-delay-ms MS]
//                    [--target PORT] [--stats FILE] [--lifetime-s S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait is cut into slices of this length, so that a stop is seen soon.
constexpr milliseconds kSlice{100};
// A CONNECT head longer than this, or slower than kHeadTimeout, is dropped.
constexpr size_t kMaxHead = 8192;
constexpr milliseconds kHeadTimeout{5000};
// Tunnels open at once; more are answered 503.
constexpr int kMaxTunnels = 64;
// Bytes held per direction before the proxy stops reading from the sender:
// the delay lines must not grow without bound when a receiver lags.
constexpr size_t kMaxQueued = 8u << 20;

struct Options {
  int port = 0;
  int target = 0;
  milliseconds delay{10};
  milliseconds connectDelay{20};
  std::string stats;
  std::chrono::seconds lifetime{1800};
};

Options options;
std::atomic<bool> stopping{false};
std::atomic<long> tunnels{0};
std::atomic<long> refused{0};
std::atomic<long> bytesUp{0};
std::atomic<long> bytesDown{0};

std::mutex mu;
std::condition_variable changed;  // live tunnels, or stopping
int live = 0;

std::string countsLine() {
  return "tunnels " + std::to_string(tunnels.load()) + " refused " +
         std::to_string(refused.load()) + " up " + std::to_string(bytesUp.load()) + " down " +
         std::to_string(bytesDown.load()) + "\n";
}

void writeStats() {
  if (options.stats.empty()) return;
  static std::mutex statsMu;
  std::lock_guard<std::mutex> lock(statsMu);
  const std::string line = countsLine();
  const std::string temp = options.stats + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return;
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fclose(f) == 0 && ok) std::rename(temp.c_str(), options.stats.c_str());
}

timespec toTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waits for `events` on `fd` (or only for the time, when fd < 0) for at most
// `wait`, cut to one slice. Returns the events that came.
short waitFor(int fd, short events, Clock::duration wait) {
  wait = std::clamp<Clock::duration>(wait, Clock::duration::zero(), kSlice);
  const timespec ts = toTimespec(wait);
  pollfd p = {fd, events, 0};
  if (::ppoll(fd < 0 ? nullptr : &p, fd < 0 ? 0 : 1, &ts, nullptr) <= 0) return 0;
  return p.revents;
}

// Sockets are blocking, and every call on them is MSG_DONTWAIT after a wait
// of at most a slice: a peer that stops reading holds up its own direction
// only, and only until the proxy stops.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stopping.load()) return false;
      waitFor(fd, POLLOUT, kSlice);
    } else {
      return false;
    }
  }
  return true;
}

void setNoDelay(int fd) {
  // Each chunk is handed on whole and at once: with Nagle's algorithm the
  // small records of a TLS handshake would also wait for a delayed ACK.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void reply(int fd, std::string_view status) {
  const std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\n\r\n";
  sendAll(fd, text.data(), text.size());
}

// The port to tunnel to for the authority of a CONNECT, or 0 to refuse it.
int portFor(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  const std::string_view host = authority.substr(0, colon);
  const std::string port(authority.substr(colon + 1));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return 0;
  }
  if (options.target > 0) return options.target;
  if (host != "127.0.0.1" && host != "localhost") return 0;
  const int n = std::atoi(port.c_str());
  return n > 0 && n < 65536 ? n : 0;
}

// Passes what arrives on `from` to `to`, each chunk `options.delay` after it
// came. Ends at the sender's end of stream (passed on as a half close once
// the line is empty), at an error on either side (both sockets are then
// shut down, which ends the other direction too) or when the proxy stops.
void relay(int from, int to, std::string early, std::atomic<long>& bytes) {
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  std::deque<Chunk> line;
  size_t queued = 0;
  bool ended = false;
  bool failed = false;
  if (!early.empty()) {
    queued = early.size();
    line.push_back({Clock::now() + options.delay, std::move(early)});
  }
  char buffer[65536];
  while (!stopping.load() && !failed) {
    Clock::time_point now = Clock::now();
    while (!line.empty() && line.front().due <= now && !failed) {
      const std::string& data = line.front().data;
      failed = !sendAll(to, data.data(), data.size());
      if (!failed) bytes += static_cast<long>(data.size());
      queued -= data.size();
      line.pop_front();
      now = Clock::now();
    }
    if (failed) break;
    if (ended && line.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    const Clock::duration wait = line.empty() ? Clock::duration(kSlice) : line.front().due - now;
    if (ended || queued >= kMaxQueued) {
      waitFor(-1, 0, wait);
      continue;
    }
    if ((waitFor(from, POLLIN, wait) & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      queued += static_cast<size_t>(n);
      line.push_back({Clock::now() + options.delay, std::string(buffer, static_cast<size_t>(n))});
    } else if (n == 0) {
      ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed = true;
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

void tunnel(int client) {
  setNoDelay(client);
  std::string head;
  char buffer[4096];
  const Clock::time_point deadline = Clock::now() + kHeadTimeout;
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < kMaxHead &&
         Clock::now() < deadline && !stopping.load()) {
    if ((waitFor(client, POLLIN, kSlice) & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) head.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) return;
  if (head.compare(0, 8, "CONNECT ") != 0) {
    reply(client, "405 Method Not Allowed");
    return;
  }
  const size_t space = head.find(' ', 8);
  const int port =
      space == std::string::npos ? 0 : portFor(std::string_view(head).substr(8, space - 8));
  if (port == 0) {
    ++refused;
    reply(client, "403 Forbidden");
    return;
  }
  // The far server's TCP handshake: the time counts from when the request
  // was in, as it would at a proxy next to the client.
  {
    std::unique_lock<std::mutex> lock(mu);
    if (changed.wait_for(lock, options.connectDelay, [] { return stopping.load(); })) return;
  }
  const int upstream = fixtures::connectToLoopback(port);
  if (upstream >= 0) setNoDelay(upstream);
  if (upstream < 0) {
    reply(client, "502 Bad Gateway");
    return;
  }
  ++tunnels;
  writeStats();
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (sendAll(client, ok, sizeof ok - 1)) {
    std::thread up(relay, client, upstream, head.substr(end + 4), std::ref(bytesUp));
    relay(upstream, client, std::string(), bytesDown);
    up.join();
  }
  ::close(upstream);
}

void serve(int client) {
  tunnel(client);
  ::close(client);
  {
    std::lock_guard<std::mutex> lock(mu);
    --live;
  }
  changed.notify_all();
}

void acceptLoop(int listener) {
  while (!stopping.load()) {
    if ((waitFor(listener, POLLIN, kSlice) & POLLIN) == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool room = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      room = live < kMaxTunnels;
      if (room) ++live;
    }
    if (!room) {
      reply(fd, "503 Service Unavailable");
      ::close(fd);
      continue;
    }
    // Detached: the stop waits for the count of live tunnels instead.
    std::thread(serve, fd).detach();
  }
}

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool parseInt(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

bool parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    long n = 0;
    if (a == "--stats") {
      options.stats = value;
    } else if (a == "--port" && parseInt(value, 0, 65535, n)) {
      options.port = static_cast<int>(n);
    } else if (a == "--target" && parseInt(value, 1, 65535, n)) {
      options.target = static_cast<int>(n);
    } else if (a == "--delay-ms" && parseInt(value, 0, 10000, n)) {
      options.delay = milliseconds(n);
    } else if (a == "--connect-delay-ms" && parseInt(value, 0, 10000, n)) {
      options.connectDelay = milliseconds(n);
    } else if (a == "--lifetime-s" && parseInt(value, 1, 86400, n)) {
      options.lifetime = std::chrono::seconds(n);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseOptions(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--delay-ms MS] [--connect-delay-ms MS] [--target PORT]"
                 " [--stats FILE] [--lifetime-s S]\n",
                 argv[0]);
    return 2;
  }
  // The signals are taken by this thread alone, with sigtimedwait; every
  // thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int port = options.port;
  const int listener = listenOnLoopback(port);
  if (listener < 0) {
    std::fprintf(stderr, "delay_proxy: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  writeStats();
  std::thread acceptor(acceptLoop, listener);

  const Clock::time_point end = Clock::now() + options.lifetime;
  const char* why = "lifetime over";
  while (Clock::now() < end) {
    const timespec ts =
        toTimespec(std::min<Clock::duration>(end - Clock::now(), std::chrono::seconds(1)));
    const int sig = ::sigtimedwait(&signals, nullptr, &ts);
    if (sig == SIGUSR1) {
      const std::string line = countsLine();
      std::fputs(line.c_str(), stderr);
      writeStats();
    } else if (sig == SIGTERM || sig == SIGINT) {
      why = sig == SIGTERM ? "SIGTERM" : "SIGINT";
      break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  changed.notify_all();
  acceptor.join();
  ::close(listener);
  bool drained = false;
  {
    // Every loop of a tunnel sees the stop within a slice or two.
    std::unique_lock<std::mutex> lock(mu);
    drained = changed.wait_for(lock, std::chrono::seconds(5), [] { return live == 0; });
  }
  writeStats();
  std::fprintf(stderr, "delay_proxy: stopped (%s)%s; %s", why,
               drained ? "" : ", some tunnels still open", countsLine().c_str());
  // Tunnels not yet ended use the globals: leave without destroying them.
  std::fflush(stderr);
  std::_Exit(0);
}
