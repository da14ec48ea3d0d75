// The App Store Connect API client of one session.
//
// A client sends every request of its session: it resolves the target on
// its origin, holds back mutating requests beyond 8 in flight, attaches a
// bearer token and the fixed JSON headers, merges the host's headers and
// hands back the whole response. It may be used from several threads at
// once; everything but the token cache is fixed when it is built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http_transport.h"
#include "requester.h"
#include "slots.h"
#include "token.h"

namespace kovad {

// How many requests with a mutating method may be in flight per client.
constexpr int kMutatingSlots = 8;

// True for the methods that change data on the API: POST, PUT, PATCH and
// DELETE, exactly so written.
bool isMutating(std::string_view method);

// What a client is built with besides its credentials. newClient fills it
// with the API origin, the environment and the system clock; tests aim a
// client at a local server with their own.
struct clientOptions {
  std::string baseURL;
  transportSettings transport;
  clock now;
};

class client : public requester {
 public:
  client(credentials creds, clientOptions options);

  // Sends one API call and reads its whole response. Fails, with the
  // message of the step that failed, when the request is refused before it
  // leaves, when no response arrives, or when the body cannot be read; an
  // HTTP error status is a response. Waiting for a slot, connecting,
  // sending and reading all end when `ctx` ends.
  support::Result<std::unique_ptr<rawResponse>> do_(const support::ContextPtr& ctx,
                                                    const rawRequest& req) override;

  // The cached token, or a new one signed now ("sign JWT: %w" on failure).
  support::Result<secretString> bearerToken();

  // The absolute URL of `path` on this client's origin.
  support::Result<std::string> resolveURL(std::string_view path) const;

  // Free mutating slots, for observers.
  int freeMutatingSlots() const { return mutating_.available(); }

  // Connections the client has opened so far.
  long connectionsOpened() const { return httpClient_->connectionsOpened(); }

 private:
  const credentials creds_;
  const std::string baseURL_;
  const std::unique_ptr<httpTransport> httpClient_;
  const clock now_;
  slotCounter mutating_{kMutatingSlots};
  tokenCache tokens_;
};

// A new client for one session, sharing nothing with earlier ones: the API
// origin, the system's trust store (plus SSL_CERT_FILE / SSL_CERT_DIR), the
// proxy variables as they are now, and the system clock.
std::shared_ptr<requester> newClient(credentials creds);

// A client built from explicit options; an empty baseURL or clock means
// the production one.
std::shared_ptr<client> newClientWithOptions(credentials creds, clientOptions options);

}  // namespace kovad
