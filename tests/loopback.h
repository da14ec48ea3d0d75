// TCP test servers on 127.0.0.1.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fixtures {

// A TCP socket listening on 127.0.0.1 at a port the system picks, with
// close-on-exec set. Returns the descriptor and sets `port`; throws
// std::runtime_error when it cannot listen.
int listenOnLoopback(int& port);

// A TCP socket connected to 127.0.0.1:`port`, with close-on-exec set, or
// -1 when nothing accepts there.
int connectToLoopback(int port);

// Accepts connections on 127.0.0.1, once started, and serves each on a
// thread of its own.
// The accepted descriptor is closed once the handler returns. stop() (and
// the destructor) shuts down the listener and every tracked descriptor, so
// that handlers blocked on them return, then waits for all of them.
class LoopbackServer {
 public:
  // Runs on the connection's thread; `connection` counts from 1.
  using Handler = std::function<void(int fd, int connection)>;

  // Listens at once (port() is known); accepts nothing before start(), so
  // that an owner can finish setting up what the handler uses.
  explicit LoopbackServer(Handler handler);
  void start();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool stopping() const { return stopping_.load(); }
  void stop();

  // A descriptor a handler opened itself (an upstream connection, say) that
  // stop() must shut down too; release() untracks and closes it.
  void track(int fd);
  void release(int fd);

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace fixtures
