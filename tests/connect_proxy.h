// A local HTTP CONNECT proxy for tests: plain TCP on 127.0.0.1 that answers
// every CONNECT by tunnelling to one fixed local port, whatever host the
// client named, and records the targets it was asked for. Other methods get
// 405. Each tunnel runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

namespace fixtures {

class ConnectProxy {
 public:
  // `delay`: every chunk is handed on that long after it came, as across
  // a distance (one chunk at a time: a burst waits for each in turn).
  explicit ConnectProxy(int targetPort,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The authority of every CONNECT request, in arrival order.
  std::vector<std::string> targets() const;
  // How many tunnels were opened so far.
  int tunnels() const { return tunnels_.load(); }

  // From now on every tunnel open now swallows whatever either end sends,
  // a close included, and passes on nothing, never closing, as a path that
  // died silently does (a laptop that slept, a network that changed, a NAT
  // mapping that expired); tunnels opened later work as before.
  void silenceOpenTunnels() { silencedUpTo_ = tunnels_.load(); }

 private:
  void tunnel(int client);

  const int targetPort_;
  const std::chrono::milliseconds delay_;
  std::atomic<int> tunnels_{0};
  std::atomic<int> silencedUpTo_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the rest
};

}  // namespace fixtures
