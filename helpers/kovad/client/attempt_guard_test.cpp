#include "attempt_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "loopback.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with its
// name; with `stray`, a second answer nobody asked for follows the first on
// each connection.
class namedServer {
 public:
  namedServer(std::string name, bool stray)
      : name_(std::move(name)), stray_(stray), server_([this](int fd, int) { serve(fd); }) {
    server_.start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  bool strayWritten() const { return strayWritten_.load(); }

 private:
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, in.find("\r\n\r\n") + 4);
      const std::string reply = answer(name_);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      if (stray_) {
        // Late enough that the client has read the first answer whole.
        std::this_thread::sleep_for(50ms);
        const std::string extra = answer("stray");
        if (::send(fd, extra.data(), extra.size(), MSG_NOSIGNAL) < 0) return;
        strayWritten_ = true;
      }
    }
  }

  const std::string name_;
  const bool stray_;
  std::atomic<bool> strayWritten_{false};
  fixtures::LoopbackServer server_;
};

// Opens every socket of a transfer from 127.0.0.1:`port` (the system's
// choice while it is 0), as Linux may for connections to different peers.
struct sharedLocalPort {
  int port = 0;
  std::vector<int> opened;

  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address) {
    auto& shared = *static_cast<sharedLocalPort*>(self);
    int fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(shared.port));
    socklen_t len = sizeof local;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    shared.port = ntohs(local.sin_port);
    shared.opened.push_back(fd);
    return fd;
  }
};

using easyPtr = support::Handle<CURL, curl_easy_cleanup>;

// Runs a GET of `url` on `easy`, judged by a guard of its own; the body
// read, or "" when the transfer failed.
std::string get(CURL* easy, socketRegistry& sockets, const std::string& url,
                attemptGuard::verdict& verdict) {
  const support::ContextPtr ctx = support::Context::root();
  responseReader reader(*ctx, false);
  attemptGuard guard("GET", false, sockets, reader);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &responseReader::onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &responseReader::onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
  guard.attach(easy);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  verdict = guard.outcome();
  return result == CURLE_OK ? reader.body.str() : "";
}

// Linux gives connections to different peers the same local port (142 of
// 1,500 ports in a trial with two peers): a pooled connection is the one
// whose two ends match, not the first with its local end.
TEST(AttemptGuard, TellsApartConnectionsThatShareALocalPort) {
  namedServer first("first", /*stray=*/true);
  namedServer second("second", /*stray=*/false);
  socketRegistry sockets;  // outlives the handles, which close through it
  sharedLocalPort shared;
  std::vector<easyPtr> handles;
  for (int i = 0; i < 2; ++i) {
    handles.emplace_back(curl_easy_init());
    ASSERT_TRUE(handles.back());
    CURL* easy = handles.back().get();
    sockets.attach(easy);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &sharedLocalPort::open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &shared);
  }

  attemptGuard::verdict verdict;
  ASSERT_EQ(get(handles[0].get(), sockets, first.url(), verdict), "first");
  ASSERT_EQ(get(handles[1].get(), sockets, second.url(), verdict), "second");
  ASSERT_EQ(shared.opened.size(), 2u);
  for (int i = 0; i < 100 && !first.strayWritten(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first.strayWritten());

  struct Case {
    const namedServer* server;
    int socket;
  };
  const Case cases[] = {{&first, shared.opened[0]}, {&second, shared.opened[1]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server->url());
    EXPECT_EQ(sockets.find("127.0.0.1", shared.port, "127.0.0.1", c.server->port()).fd, c.socket);
  }
  EXPECT_FALSE(sockets.find("127.0.0.1", shared.port, "127.0.0.2", second.port()).known());

  // The connection to `second` is quiet; a stray answer waits on the one to
  // `first`, from the same local end, and must not make it look unfit.
  EXPECT_EQ(get(handles[1].get(), sockets, second.url(), verdict), "second");
  EXPECT_EQ(verdict, attemptGuard::verdict::allowed);
  EXPECT_EQ(shared.opened.size(), 2u);  // it went out on the pooled connection
}

}  // namespace
}  // namespace kovad
