#include "system_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

namespace kovad {
namespace {

// Appends the DER form of `cert`; false when it has none.
bool appendDER(X509* cert, std::vector<std::string>& chain) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return false;
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != length) return false;
  chain.push_back(std::move(der));
  return true;
}

// The server's chain as it arrived, leaf first. OpenSSL hands the whole
// peer chain, leaf included, over as the untrusted certificates; the leaf is
// not repeated.
bool collectChain(X509_STORE_CTX* storeCtx, std::vector<std::string>& chain) {
  X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
  if (leaf == nullptr || !appendDER(leaf, chain)) return false;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (X509_cmp(cert, leaf) == 0) continue;
    if (!appendDER(cert, chain)) return false;
  }
  return true;
}

// Whether `evaluator` trusts the chain that `ssl` is verifying. Never
// throws: this runs inside OpenSSL's handshake, which an exception must not
// cross.
bool platformTrusts(const SSL* ssl, X509_STORE_CTX* storeCtx, const trustEvaluator& evaluator) {
  // The platform's SSL policy needs the name the client asked for. libcurl
  // sends it as SNI for DNS names only; an IP literal has no SNI, and the
  // socket's peer address may be a proxy's, so it stays refused.
  const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (host == nullptr || *host == '\0') return false;
  try {
    std::vector<std::string> chain;
    if (!collectChain(storeCtx, chain)) return false;
    return evaluator(chain, host);
  } catch (...) {
    return false;
  }
}

int verifyWithFallback(X509_STORE_CTX* storeCtx, void* arg) {
  int verified = X509_verify_cert(storeCtx);
  // A negative result is a failure to verify at all (bad input, no memory),
  // not a verdict on the chain: nothing to second-guess.
  if (verified != 0) return verified;
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Without SSL_VERIFY_PEER the handshake goes on whatever the result, and
  // the platform's evaluation may fetch from the network: not worth it.
  if (ssl == nullptr || (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return verified;
  // libcurl words its message after the first error on the queue; whatever
  // the fallback leaves there must not push OpenSSL's verify failure aside.
  ERR_set_mark();
  bool trusted = platformTrusts(ssl, storeCtx, *static_cast<const trustEvaluator*>(arg));
  ERR_pop_to_mark();
  if (!trusted) return verified;
  X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
  return 1;
}

}  // namespace

void installTrustFallback(ssl_ctx_st* ctx, const trustEvaluator* evaluator) {
  if (evaluator == nullptr) return;
  SSL_CTX_set_cert_verify_callback(ctx, &verifyWithFallback,
                                   const_cast<trustEvaluator*>(evaluator));
}

#if !defined(__APPLE__)
const trustEvaluator* systemTrustEvaluator() { return nullptr; }
#endif

}  // namespace kovad
