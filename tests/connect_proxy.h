// A local HTTP CONNECT proxy for tests: plain TCP on 127.0.0.1 that answers
// every CONNECT by tunnelling to one fixed local port, whatever host the
// client named, and records the targets it was asked for. Other methods get
// 405. Each tunnel runs on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

namespace fixtures {

class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The authority of every CONNECT request, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void tunnel(int client);

  const int targetPort_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use the rest
};

}  // namespace fixtures
