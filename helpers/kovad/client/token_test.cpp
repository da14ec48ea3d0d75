/*
 * Tests token signing, the ordering of instants and the token cache. The signing tests split a
 * token with decode and compare its header and claims as exact text, then check its signature with
 * verifies against the key that signed it. The cache tests mostly run on a fixture whose clock
 * stands still until a test moves it and whose signer counts its calls, so expiry is tested
 * without waiting. Signatures are random, so equal tokens mean the cache reused one, and different
 * tokens mean it signed again.
 */
#include "token.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "base64.h"
#include "credentials.h"
#include "handle.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr generateKey(const char* type, const char* curve) {
  // EVP_PKEY_Q_keygen reads its last argument by key type: a curve name for EC, a size_t bit count
  // for RSA. That is why the RSA case further down calls it directly. The shared_ptr frees the key
  // when the last credentials holding it go away.
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve), EVP_PKEY_free);
}

// Generated on the first call and kept for the whole run, so a token signed through
// testCredentials() can be verified with p256Key() later in the same test.
const KeyPtr& p256Key() {
  static const KeyPtr key = generateKey("EC", "P-256");
  return key;
}

// What signing with a key that has no private half reports: OpenSSL's text
// for its error code, as ERR_error_string_n writes it.
std::string missingPrivateKey() {
  // The texts are loaded on first use of OpenSSL, which may not have come yet.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  char buffer[256];
  // The expected text is asked of OpenSSL instead of being written out, so it follows the wording
  // of whichever library is linked. The code is packed from the library and reason numbers, with 0
  // in the function field.
  ERR_error_string_n(ERR_PACK(ERR_LIB_EC, 0, EC_R_MISSING_PRIVATE_KEY), buffer, sizeof buffer);
  return std::string("sign: ") + buffer;
}

credentials testCredentials(KeyPtr key = p256Key()) {
  return credentials{"KEY123", "issuer-1", std::move(key), true};
}

// Maps the URL alphabet back to the standard one and restores the padding that tokens leave out:
// the 86 characters of a P-256 signature get two '=' and decode to 64 bytes. Bad input records a
// test failure and yields an empty string, so the caller carries on.
std::string base64URLDecode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  auto bytes = support::decodeBase64(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : "";
}

// The parts of a token as owned copies. signingInput is the still encoded "header.claims", the
// bytes the signature covers; signatureText stays encoded so that tests can check its unpadded
// length.
struct DecodedToken {
  std::string header;
  std::string claims;
  std::string signingInput;
  std::string signatureText;
  std::string signature;
};

// Expects exactly two dots. If one is missing, npos + 1 wraps to 0 and the substr calls stay in
// range, so a malformed token shows up as failed expectations and not as an exception.
DecodedToken decode(std::string_view token) {
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << token;
  EXPECT_EQ(token.find('.', second + 1), std::string::npos) << token;
  DecodedToken out;
  out.header = base64URLDecode(std::string(token.substr(0, first)));
  out.claims = base64URLDecode(std::string(token.substr(first + 1, second - first - 1)));
  out.signingInput = token.substr(0, second);
  out.signatureText = token.substr(second + 1);
  out.signature = base64URLDecode(out.signatureText);
  return out;
}

// Checks an r || s signature over SHA-256 of the signing input.
bool verifies(const DecodedToken& token, EVP_PKEY* key) {
  // r and s are padded to equal width, so each takes half: 32 of 64 bytes for P-256, 48 of 96 for
  // P-384.
  size_t width = token.signature.size() / 2;
  const auto* raw = reinterpret_cast<const unsigned char*>(token.signature.data());
  const support::Handle<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  // OpenSSL verifies ECDSA signatures in DER form, so the raw halves are rebuilt as an ECDSA_SIG
  // and encoded. set0 takes ownership of both numbers; they are freed with sig.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw, int(width), nullptr),
                 BN_bin2bn(raw + width, int(width), nullptr));
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which has to be released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  const support::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // Compared with 1 because a mismatch gives 0 and other errors may give a negative value, which
  // would count as true.
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, size_t(derSize),
                             reinterpret_cast<const unsigned char*>(token.signingInput.data()),
                             token.signingInput.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Builds an instant from offsets; without `mono` it has only a wall-clock reading. The cast is
// needed where the system clock ticks more coarsely than nanoseconds, as the conversion is then
// not implicit.
instant at(std::chrono::nanoseconds sinceEpoch,
           std::optional<std::chrono::nanoseconds> mono = std::nullopt) {
  instant out;
  out.wall = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
  if (mono) out.mono = std::chrono::steady_clock::time_point(*mono);
  return out;
}

constexpr std::chrono::seconds kT0{1'700'000'000};

TEST(SignJWT, WritesHeaderAndClaimsInByteOrder) {
  auto token = signJWT(testCredentials(), at(kT0), at(kT0 + 600s));
  ASSERT_TRUE(token.ok()) << token.error().text();
  DecodedToken parts = decode(*token);
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_EQ(parts.claims,
            R"({"aud":"appstoreconnect-v1","exp":1700000600,"iat":1700000000,"iss":"issuer-1"})");
  // 64 bytes are 512 bits, which take 86 base64 characters of 6 bits when no padding is written.
  EXPECT_EQ(parts.signatureText.size(), 86u);
  EXPECT_EQ(parts.signature.size(), 64u);
  EXPECT_TRUE(verifies(parts, p256Key().get()));
}

TEST(SignJWT, EscapesHTMLCharactersInIdentifiers) {
  credentials creds = testCredentials();
  creds.KeyID = "a<b>&c\u2028\"";
  creds.IssuerID = "<iss>";
  auto token = signJWT(creds, at(kT0), at(kT0 + 600s));
  ASSERT_TRUE(token.ok()) << token.error().text();
  DecodedToken parts = decode(*token);
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"a\u003cb\u003e\u0026c\u2028\"","typ":"JWT"})");
  EXPECT_NE(parts.claims.find(R"("iss":"\u003ciss\u003e")"), std::string::npos) << parts.claims;
}

TEST(SignJWT, DropsTheFractionOfTheSecond) {
  struct Case {
    std::chrono::nanoseconds wall;
    const char* iatAndExp;
  };
  // Both claims are rounded on their own: 12.9 s gives iat 12 and 612.9 s gives exp 612. The
  // negative case tells rounding down from truncation: -0.5 s must become -1, where truncation
  // would give 0.
  const Case cases[] = {
      {12s + 900ms, R"("exp":612,"iat":12)"},
      {kT0 + 999'999'999ns, R"("exp":1700000600,"iat":1700000000)"},
      {0s, R"("exp":600,"iat":0)"},
      // Before the epoch the second is rounded down too.
      {-500ms, R"("exp":599,"iat":-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iatAndExp);
    instant issued = at(c.wall);
    auto token = signJWT(testCredentials(), issued, issued.plus(600s));
    ASSERT_TRUE(token.ok()) << token.error().text();
    EXPECT_NE(decode(*token).claims.find(c.iatAndExp), std::string::npos) << decode(*token).claims;
  }
}

TEST(SignJWT, KeepsLeadingZeroBytesOfRAndS) {
  // About one signature in 128 has r or s below 2^248.
  bool sawLeadingZero = false;
  // Stops at the first signature with a leading zero byte. At one in 128, the chance that 5000
  // signatures contain none is about e^-39, so a failure here points at the padding and not at bad
  // luck.
  for (int i = 0; i < 5000 && !sawLeadingZero; i++) {
    auto token = signJWT(testCredentials(), at(kT0), at(kT0 + 600s));
    ASSERT_TRUE(token.ok()) << token.error().text();
    DecodedToken parts = decode(*token);
    ASSERT_EQ(parts.signatureText.size(), 86u);
    ASSERT_EQ(parts.signature.size(), 64u);
    // Bytes 0 and 32 are the first of r and of s. Unpadded, a short r would pull s forward and the
    // halves would no longer split at 32.
    if (parts.signature[0] == '\0' || parts.signature[32] == '\0') {
      sawLeadingZero = true;
      EXPECT_TRUE(verifies(parts, p256Key().get()));
    }
  }
  EXPECT_TRUE(sawLeadingZero);
}

// The cache tests rest on this: even two tokens with identical claims differ, so comparing tokens
// shows whether a new signing took place.
TEST(SignJWT, SignsTheSameClaimsDifferentlyEachTime) {
  auto first = signJWT(testCredentials(), at(kT0), at(kT0 + 600s));
  auto second = signJWT(testCredentials(), at(kT0), at(kT0 + 600s));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(decode(*first).signature, decode(*second).signature);
  EXPECT_EQ(decode(*first).signingInput, decode(*second).signingInput);
  EXPECT_TRUE(verifies(decode(*first), p256Key().get()));
  EXPECT_TRUE(verifies(decode(*second), p256Key().get()));
}

// Only the signature's width follows the curve, 2 x 48 bytes for P-384; the header text stays the
// same.
TEST(SignJWT, SizesTheSignatureByTheCurve) {
  KeyPtr p384 = generateKey("EC", "P-384");
  auto token = signJWT(testCredentials(p384), at(kT0), at(kT0 + 600s));
  ASSERT_TRUE(token.ok()) << token.error().text();
  DecodedToken parts = decode(*token);
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_EQ(parts.signature.size(), 96u);
  EXPECT_TRUE(verifies(parts, p384.get()));
}

// An EC key with its public half only: it parses, but cannot sign.
KeyPtr publicOnly(const KeyPtr& key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key.get(), &der);
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a copy and `der` still
  // points at the start for OPENSSL_free.
  const unsigned char* cursor = der;
  KeyPtr out(d2i_PUBKEY(nullptr, &cursor, size), EVP_PKEY_free);
  OPENSSL_free(der);
  return out;
}

TEST(SignJWT, FailsForKeysThatCannotSign) {
  struct Case {
    const char* name;
    KeyPtr key;
    std::string error;
  };
  const Case cases[] = {
      {"no key", nullptr, "no private key"},
      {"public key only", publicOnly(p256Key()), missingPrivateKey()},
      {"RSA key", KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free),
       "private key is not an ECDSA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = signJWT(testCredentials(c.key), at(kT0), at(kT0 + 600s));
    ASSERT_FALSE(token.ok());
    EXPECT_FALSE(token.error().text().empty());
    EXPECT_EQ(token.error().text(), c.error);
  }
}

TEST(Instant, ComparesMonotonicReadingsWhenBothHaveOne) {
  struct Case {
    const char* name;
    instant a, b;
    bool before;
  };
  // The wall-clock readings contradict the monotonic ones in the first three cases, so a
  // comparison by the wrong clock fails. Equal monotonic readings are not "before", even with an
  // earlier wall clock.
  const Case cases[] = {
      {"monotonic decides", at(100s, 5s), at(50s, 6s), true},
      {"monotonic decides against wall", at(50s, 6s), at(100s, 5s), false},
      {"equal monotonic", at(1s, 5s), at(2s, 5s), false},
      {"wall when one lacks monotonic", at(100s, 5s), at(50s), false},
      {"wall when neither has monotonic", at(50s), at(100s), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBefore(c.a, c.b), c.before);
  }
  instant shifted = at(10s, 20s).plus(1500ms);
  EXPECT_EQ(shifted.wall.time_since_epoch(), 11500ms);
  EXPECT_EQ(shifted.mono->time_since_epoch(), 21500ms);
  // A missing monotonic reading stays missing after a shift, so an expiry computed from such an
  // instant is compared by wall clock.
  EXPECT_FALSE(at(10s).plus(1s).mono.has_value());
}

TEST(Instant, SystemNowCarriesBothReadings) {
  instant now = systemNow();
  EXPECT_TRUE(now.mono.has_value());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch());
  // The two clocks are read one after the other and cut to whole seconds, so a small difference is
  // allowed.
  EXPECT_LE(std::abs(seconds.count() - int64_t(std::time(nullptr))), 2);
}

// A clock that tells whatever instant the test sets, and a signer that
// counts its calls and fails on request.
class TokenCache : public ::testing::Test {
 protected:
  clock fakeClock() {
    // Reads `now` at each call, so a test moves the cache's time by assigning to the member.
    return [this] { return now; };
  }
  signer fakeSigner() {
    return [this](const credentials& creds, instant issued,
                  instant expires) -> support::Result<secretString> {
      // Counted before the failure check, so failed attempts are included in the expected numbers.
      signings++;
      if (failNext) return support::Error("signer broke");
      return signJWT(creds, issued, expires);
    };
  }
  std::string iatOf(std::string_view token) {
    std::string claims = decode(token).claims;
    // 6 is the length of "iat": with its quotes and colon. The value ends at the next comma, which
    // is there because iss follows iat.
    size_t start = claims.find("\"iat\":") + 6;
    return claims.substr(start, claims.find(',', start) - start);
  }

  instant now = at(kT0 + 250ms, 1000s);
  std::atomic<int> signings{0};
  bool failNext = false;
  // Declared last, so it is built after, and destroyed before, the members its clock and signer
  // reach through `this`.
  tokenCache cache{testCredentials(), fakeClock(), fakeSigner()};
};

TEST_F(TokenCache, ReusesATokenUntilSixtySecondsBeforeExpiry) {
  instant start = now;
  auto first = cache.bearerToken();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(signings, 1);
  EXPECT_TRUE(verifies(decode(*first), p256Key().get()));

  // The token expires at 600 s and is reused while more than 60 s remain. At 539.999 s there are
  // 60.001 s left; at 540 s exactly 60, which is no longer enough.
  for (std::chrono::nanoseconds later : {1000ms, 539000ms, 539999ms}) {
    now = start.plus(later);
    auto again = cache.bearerToken();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(signings, 1);

  now = start.plus(540s);
  auto renewed = cache.bearerToken();
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(signings, 2);
  EXPECT_EQ(iatOf(*renewed), "1700000540");
}

TEST_F(TokenCache, MonotonicReadingsDecideReuseAndWallClockGoesIntoClaims) {
  instant start = now;
  auto first = cache.bearerToken();
  ASSERT_TRUE(first.ok());

  // The wall clock jumps an hour either way; 100 s pass on the monotonic one.
  for (auto wallJump : {3600s, -3600s}) {
    // The monotonic reading goes from 1000 s to 1100 s, leaving 500 s. By wall clock, the jump
    // forward would make the token look long expired.
    now = at(kT0 + wallJump, 1100s);
    auto again = cache.bearerToken();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }

  now = instant{start.wall + 3600s + 540s, start.mono.value() + 540s};
  auto renewed = cache.bearerToken();
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(iatOf(*renewed), std::to_string(1'700'000'000 + 3600 + 540));
  EXPECT_EQ(signings, 2);
}

TEST_F(TokenCache, WallClockDecidesWithoutMonotonicReadings) {
  now = at(kT0);
  auto first = cache.bearerToken();
  // 61 s remain by wall clock. The stored expiry came from an instant without a monotonic reading,
  // so the 5 s given here must play no part.
  now = at(kT0 + 539s, 5s);  // only one of the two has a monotonic reading
  auto reused = cache.bearerToken();
  now = at(kT0 + 540s);
  auto renewed = cache.bearerToken();
  ASSERT_TRUE(first.ok() && reused.ok() && renewed.ok());
  EXPECT_EQ(*reused, *first);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(signings, 2);
}

TEST_F(TokenCache, FailedSigningLeavesTheCacheAsItWas) {
  instant start = now;
  auto first = cache.bearerToken();
  ASSERT_TRUE(first.ok());

  failNext = true;
  now = start.plus(540s);
  auto failed = cache.bearerToken();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "sign JWT: signer broke");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "signer broke");
  EXPECT_EQ(signings, 2);

  // Still the old token and expiry: an earlier instant reuses it.
  now = start.plus(500s);
  // failNext is still set, so this succeeds only if the cache kept both the token and its expiry:
  // 100 s remain, and no signing is needed.
  auto old = cache.bearerToken();
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, *first);

  failNext = false;
  now = start.plus(541s);
  auto renewed = cache.bearerToken();
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(signings, 3);
}

TEST(TokenCacheSigning, ReportsTheSignersErrorAndTriesAgainNextTime) {
  int signings = 0;
  signer counting = [&](const credentials& creds, instant issued, instant expires) {
    signings++;
    return signJWT(creds, issued, expires);
  };
  tokenCache cache(testCredentials(publicOnly(p256Key())), systemNow, counting);
  // A failure is not remembered: the second call signs again, so the count matches the call
  // number. The error text carries both prefixes, "sign JWT: " from the cache and "sign: " from
  // the signer.
  for (int call = 1; call <= 2; call++) {
    auto token = cache.bearerToken();
    ASSERT_FALSE(token.ok());
    EXPECT_TRUE(token.error().text().starts_with("sign JWT: ")) << token.error().text();
    ASSERT_NE(token.error().cause(), nullptr);
    EXPECT_EQ(token.error().text(), "sign JWT: " + missingPrivateKey());
    EXPECT_EQ(signings, call);
  }
}

TEST(TokenCacheSigning, SignsWithTheSystemClock) {
  // Without a signer argument the cache uses its default one, which must yield a token that
  // verifies.
  tokenCache cache(testCredentials(), systemNow);
  auto first = cache.bearerToken();
  auto second = cache.bearerToken();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(verifies(decode(*first), p256Key().get()));
}

TEST_F(TokenCache, ConcurrentCallersShareOneSigning) {
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(8);
  for (size_t i = 0; i < tokens.size(); i++) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own slot, and the slots are read after the joins, so they need no lock.
    threads.emplace_back([&, i] {
      auto token = cache.bearerToken();
      if (token.ok()) tokens[i] = *token;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(signings, 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  // A failed call leaves its slot empty. If all calls failed the slots would still be equal, so
  // this check is needed beside the comparison.
  EXPECT_FALSE(tokens[0].empty());
}

}  // namespace
}  // namespace kovad
