// Trust in a TLS server's certificate chain beyond OpenSSL's own store: the
// platform's trust evaluation, asked only when OpenSSL refuses the chain.
//
// On macOS the system trust store is the Keychain's trust evaluation: it
// counts roots added by the user, an administrator or a device-management
// profile. libcurl on OpenSSL checks a PEM bundle instead. The fallback
// closes that gap without loosening anything: it can only turn OpenSSL's
// "no" into "yes", and only when the platform says the chain is trusted for
// the host. It cannot turn a "yes" into "no": a root of the bundle that the
// platform distrusts is still trusted.
//
//   installTrustFallback(sslCtx, systemTrustEvaluator());  // in CURLOPT_SSL_CTX_FUNCTION
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "context.h"

struct ssl_ctx_st;  // SSL_CTX

namespace kovad {

// Decides whether `derChain` (the server's certificates as it sent them, DER
// encoded, leaf first; never empty) is trusted for a TLS server named `host`
// (a DNS name; never empty). True means trusted; false means refused or
// undecided, for whatever reason. It runs on a thread of its own, on several
// at once when handshakes overlap, and may block (the platform may fetch
// missing intermediates or revocation answers over the network). Once
// `abandoned` is set, nobody waits for the answer any more: an evaluator
// that can stop early should. An exception it throws counts as false.
using trustEvaluator =
    std::function<bool(const std::vector<std::string>& derChain, const std::string& host,
                       const std::atomic<bool>& abandoned)>;

// The most platform evaluations that run at once. One that is abandoned
// goes on until the platform answers, which may be never; while this many
// are still running, a further chain is refused at once, just as when the
// platform says no.
constexpr int kMaxRunningTrustEvaluations = 4;

// Makes every client connection of `ctx` ask `evaluator` about the server's
// chain when, and only when, OpenSSL's own verification of that chain
// fails. The connection is accepted when the evaluator says trusted
// (SSL_get_verify_result is then X509_V_OK). In every other case it is
// refused exactly as OpenSSL decided, with OpenSSL's verify error and error
// queue left as they were: when the evaluator says no, throws, or has not
// answered when the bound of this thread ends (trustWaitBound), when
// kMaxRunningTrustEvaluations are running already, when the
// connection sent no server name (SNI; so never for an IP literal, which
// has none), or when the chain cannot be encoded.
//
// The evaluator is asked whatever the verify mode of the connection:
// libcurl 8.17 and later verify with SSL_VERIFY_NONE and judge
// SSL_get_verify_result once the handshake is done, older ones with
// SSL_VERIFY_PEER; kovad never turns verification off.
//
// With a null `evaluator` nothing is installed and `ctx` is untouched.
// Otherwise this replaces any certificate verification callback of `ctx`,
// and `evaluator` must outlive `ctx` and every connection made from it.
void installTrustFallback(ssl_ctx_st* ctx, const trustEvaluator* evaluator);

// While one lives, the fallback waits for the platform's answer on this
// thread no longer than `ctx` lasts: until its deadline passes or it is
// cancelled, whichever comes first. Then the chain stays refused and the
// evaluation goes on alone, told that it was abandoned. Without one the
// fallback waits for the answer however long it takes. `ctx` must outlive
// the bound; the innermost bound of a thread applies.
class trustWaitBound {
 public:
  explicit trustWaitBound(support::Context& ctx);
  ~trustWaitBound();
  trustWaitBound(const trustWaitBound&) = delete;
  trustWaitBound& operator=(const trustWaitBound&) = delete;

 private:
  support::Context* previous_;
};

// The platform's evaluator: on macOS the Keychain's trust evaluation with
// the SSL server policy for the host (Security's SecTrust). Null elsewhere,
// where OpenSSL's store is the system's. Lives as long as the process.
const trustEvaluator* systemTrustEvaluator();

}  // namespace kovad
