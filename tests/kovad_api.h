// kovad run against a local stand-in for the API host: its network goes
// through a local CONNECT proxy (HTTPS_PROXY) to a local server whose CA it
// trusts through SSL_CERT_FILE, as it would reach the API through a
// corporate proxy, and its API key is a test key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "h2_server.h"
#include "loopback.h"
#include "process.h"
#include "test_keys.h"
#include "tls_server.h"

namespace fixtures {

// The API host, whose name the local server's certificate must carry.
inline constexpr char kAPIHost[] = "api.appstoreconnect.apple.com";

// Options that start the kovad of this build that way, with `key` in
// ASC_PRIVATE_KEY and every other proxy and key variable removed.
ProcessOptions kovadAPIOptions(const std::string& proxyURL, const std::string& caFile,
                               const KeyPtr& key);

// Writes `line` and a line feed to `kovad` and returns its next output line
// ("" after a test failure when none came within 15 seconds).
std::string callKovad(Process& kovad, const std::string& line);

// The whole stand-in: a server, the proxy in front of it, and a kovad that
// reaches the server through it as the API host.
class APIStandIn {
 public:
  enum class Server {
    http2,   // nghttp2's server (H2Server, ALPN h2), scripted per path
    http11,  // a server that speaks HTTP/1.1 only (TLSServer); 200 to a GET, 201 else
    mute,    // accepts TCP connections and never says a word
  };

  // `delay`: what the proxy adds to every chunk.
  explicit APIStandIn(Server server,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~APIStandIn();

  // Whether kovad started and opened its session.
  bool opened();
  std::string call(const std::string& line) { return callKovad(*kovad_, line); }
  // The answer to one session.request allowed `timeoutMs`; a method other
  // than GET carries a small JSON body. `headers` is a JSON object's text.
  std::string request(const std::string& method, const std::string& path, int timeoutMs,
                      const std::string& headers = "");

  // How often the server read `path` whole and performed it.
  size_t deliveries(const std::string& path) const;

  H2Server& http2() { return *h2_; }
  TLSServer& http11() { return *h1_; }
  ConnectProxy& proxy() { return *proxy_; }
  std::string stderrSoFar() { return kovad_->stderrSoFar(); }
  pid_t kovadPid() const { return kovad_->pid(); }
  Process& kovad() { return *kovad_; }

 private:
  std::unique_ptr<H2Server> h2_;
  std::unique_ptr<TLSServer> h1_;
  std::unique_ptr<LoopbackServer> mute_;
  std::unique_ptr<ConnectProxy> proxy_;
  KeyPtr key_;
  std::unique_ptr<Process> kovad_;
};

// What a search of kovad's memory (process_memory.h) looks for to find a
// copy of the bearer token `token`, in the order of kTokenTraceNames: the
// token, and the end of its signature as text and as bytes, since a freed
// block loses its first 16 to 32 bytes to the allocator's bookkeeping.
// Empty when `token` is no JWT.
std::vector<std::string> tokenTraces(const std::string& token);
inline constexpr const char* kTokenTraceNames[] = {"token", "end of the signature",
                                                   "end of the signature bytes"};

}  // namespace fixtures
