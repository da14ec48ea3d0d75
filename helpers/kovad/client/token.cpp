#include "token.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base64.h"
#include "credentials.h"
#include "handle.h"
#include "json_writer.h"

namespace kovad {
namespace {

using support::Error;
using support::Result;

constexpr std::chrono::seconds kLifetime{600};
constexpr std::chrono::seconds kReuseMargin{60};

// Whole seconds since the Unix epoch, rounded down, so an instant before
// the epoch with a fraction falls to the earlier second.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error openSSLError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += std::string(": ") + buffer.data();
  }
  ERR_clear_error();
  return Error(text);
}

// ECDSA over the SHA-256 digest of `input`, laid out as r || s with each
// value left-padded to the byte size of the key's curve.
Result<secretString> signES256(EVP_PKEY* key, std::string_view input) {
  if (key == nullptr) return Error("no private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Error("private key is not an ECDSA key");
  ERR_clear_error();
  const support::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return openSSLError("create digest context");
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return openSSLError("initialise signing");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  size_t derSize = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &derSize, data, input.size()) != 1) {
    return openSSLError("sign");
  }
  secretString der(derSize, '\0');
  auto* derBytes = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), derBytes, &derSize, data, input.size()) != 1) {
    return openSSLError("sign");
  }
  // OpenSSL writes the signature as a DER SEQUENCE of two INTEGERs, which
  // drops leading zero bytes; the token needs fixed-width values.
  const unsigned char* cursor = derBytes;
  const support::Handle<ECDSA_SIG, ECDSA_SIG_free> sig(
      d2i_ECDSA_SIG(nullptr, &cursor, long(derSize)));
  if (!sig) return openSSLError("decode signature");
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // For an EC key this is the size of the group order, which bounds r and s;
  // for the NIST curves it equals the size of the field.
  int bits = EVP_PKEY_get_bits(key);
  if (bits <= 0) return openSSLError("curve size");
  int width = (bits + 7) / 8;
  if (BN_num_bytes(r) > width || BN_num_bytes(s) > width) {
    return Error("signature value exceeds curve size");
  }
  secretString out(size_t(2 * width), '\0');
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, outBytes, width) != width ||
      BN_bn2binpad(s, outBytes + width, width) != width) {
    return openSSLError("encode signature");
  }
  return out;
}

}  // namespace

instant instant::plus(std::chrono::nanoseconds d) const {
  instant out;
  out.wall = wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  if (mono) out.mono = *mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  return out;
}

bool isBefore(const instant& a, const instant& b) {
  if (a.mono && b.mono) return *a.mono < *b.mono;
  return a.wall < b.wall;
}

instant systemNow() {
  return instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

Result<secretString> signJWT(const credentials& creds, instant issuedAt, instant expiresAt) {
  // Members in ascending byte order of their names; "<", ">" and "&" escaped.
  support::json::Writer header(/*escapeHTML=*/true);
  header.beginObject()
      .key("alg")
      .string("ES256")
      .key("kid")
      .string(creds.KeyID)
      .key("typ")
      .string("JWT")
      .endObject();
  support::json::Writer claims(/*escapeHTML=*/true);
  claims.beginObject()
      .key("aud")
      .string("appstoreconnect-v1")
      .key("exp")
      .int64(unixSeconds(expiresAt.wall))
      .key("iat")
      .int64(unixSeconds(issuedAt.wall))
      .key("iss")
      .string(creds.IssuerID)
      .endObject();
  const std::string signingInput =
      support::encodeBase64URL(header.str()) + '.' + support::encodeBase64URL(claims.str());
  auto signature = signES256(creds.Key.get(), signingInput);
  if (!signature.ok()) return signature.error();
  // Sized once and filled in place: the token is never copied on the way.
  secretString token(signingInput.size() + 1 + support::base64URLLength(signature->size()), '.');
  signingInput.copy(token.data(), signingInput.size());
  support::encodeBase64URLTo(*signature, token.data() + signingInput.size() + 1);
  return token;
}

tokenCache::tokenCache(credentials creds, clock now)
    : tokenCache(std::move(creds), std::move(now), signJWT) {}

tokenCache::tokenCache(credentials creds, clock now, signer sign)
    : creds_(std::move(creds)), now_(std::move(now)), sign_(std::move(sign)) {}

Result<secretString> tokenCache::bearerToken() {
  support::MutexLock lock(mu);
  instant issuedAt = now_();
  if (!token.empty() && isBefore(issuedAt.plus(kReuseMargin), tokenExpiry)) return token;
  instant expiresAt = issuedAt.plus(kLifetime);
  auto signed_ = sign_(creds_, issuedAt, expiresAt);
  if (!signed_.ok()) return signed_.error().wrap("sign JWT");
  token = std::move(signed_).value();
  tokenExpiry = expiresAt;
  return token;
}

}  // namespace kovad
