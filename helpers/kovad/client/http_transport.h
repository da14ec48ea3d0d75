// The HTTPS layer of one API session, on libcurl.
//
// One httpTransport per client: its own connection cache, DNS cache and TLS
// session cache (a curl share), so sequential requests of a session reuse
// one connection and a new session starts with nothing but the trust
// stores, which every transport of the process shares (trust_store.h). TLS
// is verified against the system's trust store plus the certificates named
// by SSL_CERT_FILE / SSL_CERT_DIR; HTTP/2 is used when the server offers it;
// proxies come from the conventional variables; no cookies are kept; no
// time limit applies but the caller's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attempt_guard.h"
#include "context.h"
#include "error.h"
#include "requester.h"
#include "secret.h"
#include "system_trust.h"
#include "thread_annotations.h"
#include "trust_store.h"

typedef struct Curl_URL CURLU;

namespace kovad {

// What an httpTransport takes from its surroundings, fixed when it is built.
struct transportSettings {
  // The system's roots: a CA bundle and a hashed CA directory ("" for
  // none). Unset, the ones libcurl was built with.
  std::optional<std::string> systemCABundle;
  std::optional<std::string> systemCADir;
  // Extra trust anchors, added to the system's roots.
  std::vector<std::string> caFiles;
  std::vector<std::string> caDirs;
  // Where the stores are kept; null for the process's (processTrustStores).
  // Must outlive the transport.
  trustStores* stores = nullptr;
  // Proxy URLs by target scheme ("" for none) and the hosts that bypass them.
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  // Asked about a server chain that the store refuses (system_trust.h):
  // the platform's trust evaluation, or null. Must outlive the transport.
  const trustEvaluator* trustFallback = nullptr;
};

// Reads SSL_CERT_FILE, SSL_CERT_DIR and the proxy variables (https_proxy,
// HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) the way
// libcurl would at transfer time, but once, now; takes the platform's trust
// evaluation as the fallback. The files themselves are looked at again for
// each new connection.
transportSettings transportSettingsFromEnvironment();

struct httpHeader {
  std::string name;    // canonical form; must be a token to be sent
  secretString value;  // may be a credential (the bearer token)
};

// One request as it should leave. `url` and `body` are borrowed for the
// call and not modified.
struct httpRequest {
  std::string method;  // an HTTP token
  const CURLU* url = nullptr;
  std::vector<httpHeader> headers;  // one entry per name
  const std::optional<std::string>* body = nullptr;
};

class httpTransport {
 public:
  explicit httpTransport(transportSettings settings);
  ~httpTransport();
  httpTransport(const httpTransport&) = delete;
  httpTransport& operator=(const httpTransport&) = delete;

  // Sends `req`, follows up to 10 redirects and reads the final response
  // whole. Safe to call from several threads at once; blocks the caller.
  // Fails with "request failed: %w" when no final response arrived (nothing
  // is sent when a header name is not a token) and with "read response
  // body: %w" once the final response's headers were in. When `ctx` ends,
  // the call returns within a few milliseconds and the cause is the
  // context's error.
  //
  // Each hop goes out at most once unless resend.h says it may go out
  // again. A request that is not safe to repeat goes out on a connection of
  // its own, and again only when the server refused it; when its connection
  // ends before a response, the call fails ("connection closed before a
  // response") and the caller decides. A pooled HTTP/1.1 connection with
  // bytes waiting is never used: the hop goes out on a fresh connection.
  // Nor is a pooled connection that lay idle past kIdleBeforeProof until it
  // proved alive (socket_registry.h); the proof may take up to a few round
  // trips of the call's time.
  support::Result<std::unique_ptr<rawResponse>> send(const support::ContextPtr& ctx,
                                                     const httpRequest& req);

  // How many connections this transport has opened so far.
  long connectionsOpened() const EXCLUDES(poolMu_);

 private:
  struct handles;
  class lease;
  struct shareLocks;

  std::unique_ptr<handles> takeHandles() EXCLUDES(poolMu_);
  void returnHandles(std::unique_ptr<handles> h) EXCLUDES(poolMu_);
  void countConnections(long opened) EXCLUDES(poolMu_);

  const transportSettings settings_;
  const trustSources trust_;
  trustStores& stores_;
  // Before the share: the share's connections close their sockets through
  // it until the share is gone.
  socketRegistry sockets_;
  std::unique_ptr<shareLocks> locks_;
  void* share_ = nullptr;  // CURLSH*

  mutable support::Mutex poolMu_;
  std::vector<std::unique_ptr<handles>> idle_ GUARDED_BY(poolMu_);
  long connectionsOpened_ GUARDED_BY(poolMu_) = 0;
};

}  // namespace kovad
