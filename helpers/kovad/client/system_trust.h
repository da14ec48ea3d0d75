// Trust in a TLS server's certificate chain beyond OpenSSL's own store: the
// platform's trust evaluation, asked only when OpenSSL refuses the chain.
//
// On macOS the system trust store is the Keychain's trust evaluation: it
// counts roots added by the user, an administrator or a device-management
// profile, and applies the platform's distrust decisions. libcurl on OpenSSL
// checks a PEM bundle instead. The fallback closes that gap without
// loosening anything: it can only turn OpenSSL's "no" into "yes", and only
// when the platform says the chain is trusted for the host.
//
//   installTrustFallback(sslCtx, systemTrustEvaluator());  // in CURLOPT_SSL_CTX_FUNCTION
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ssl_ctx_st;  // SSL_CTX

namespace kovad {

// Decides whether `derChain` (the server's certificates as it sent them, DER
// encoded, leaf first; never empty) is trusted for a TLS server named `host`
// (a DNS name; never empty). True means trusted; false means refused or
// undecided, for whatever reason. It runs on the thread doing the handshake,
// on several at once when handshakes overlap, and blocks that handshake
// until it answers. An exception it throws counts as false.
using trustEvaluator =
    std::function<bool(const std::vector<std::string>& derChain, const std::string& host)>;

// Makes every client connection of `ctx` that verifies its peer
// (SSL_VERIFY_PEER) ask `evaluator` about the server's chain when, and only
// when, OpenSSL's own verification of that chain fails. The connection is
// accepted when the evaluator says trusted (SSL_get_verify_result is then
// X509_V_OK). In every other case it is refused exactly as OpenSSL decided,
// with OpenSSL's verify error and error queue left as they were: when the
// evaluator says no or throws, when the connection sent no server name (SNI;
// so never for an IP literal, which has none), or when the chain cannot be
// encoded.
//
// With a null `evaluator` nothing is installed and `ctx` is untouched.
// Otherwise this replaces any certificate verification callback of `ctx`,
// and `evaluator` must outlive `ctx` and every connection made from it.
void installTrustFallback(ssl_ctx_st* ctx, const trustEvaluator* evaluator);

// The platform's evaluator: on macOS the Keychain's trust evaluation with
// the SSL server policy for the host (Security's SecTrust), which may block
// to fetch missing intermediates or revocation status. Null elsewhere, where
// OpenSSL's store is the system's. Lives as long as the process.
const trustEvaluator* systemTrustEvaluator();

}  // namespace kovad
