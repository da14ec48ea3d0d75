// The ES256 bearer token of a session: signing, and the per-client cache
// that hands one token out until shortly before it expires.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "credentials.h"
#include "error.h"
#include "requester.h"
#include "secret.h"
#include "thread_annotations.h"

namespace kovad {

// A point in time as the clock reported it: the wall-clock reading, which
// goes into token claims, and, from the system clock, a monotonic reading
// taken at the same moment, which orders instants regardless of wall-clock
// changes.
struct instant {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;

  // Both readings shifted by `d`.
  instant plus(std::chrono::nanoseconds d) const;
};

// True when `a` is strictly before `b`: by the monotonic readings when both
// carry one, else by the wall-clock readings.
bool isBefore(const instant& a, const instant& b);

using clock = std::function<instant()>;

// Both readings of the system clocks.
instant systemNow();

// A token for `creds`: header {"alg":"ES256","kid":KeyID,"typ":"JWT"},
// claims {"aud":"appstoreconnect-v1","exp":..,"iat":..,"iss":IssuerID} with
// the whole Unix seconds (rounded down) of the two wall-clock readings, and
// an ECDSA signature over SHA-256 as r || s, each padded to the byte size of
// the key's curve. Fails with the signer's error (for instance when the key is
// not an EC private key). Uses fresh randomness for every signature; reads
// nothing else. Every buffer that held the signature or the token on the
// way is wiped. Safe to call from any thread.
support::Result<secretString> signJWT(const credentials& creds, instant issuedAt,
                                      instant expiresAt);

// Signs a token; signJWT outside tests.
using signer = std::function<support::Result<secretString>(const credentials&, instant, instant)>;

// The token fields of a client. Safe for concurrent use: all token work is
// serialised on `mu`, which stays held while a token is signed, so callers
// that arrive during a signing get the fresh token. A token it gives up,
// replaced or with the cache, is wiped.
class tokenCache {
 public:
  tokenCache(credentials creds, clock now);
  tokenCache(credentials creds, clock now, signer sign);

  tokenCache(const tokenCache&) = delete;
  tokenCache& operator=(const tokenCache&) = delete;

  // The cached token while its expiry is more than 60 s away, else a new
  // one valid for 600 s from now. On failure returns "sign JWT: " and the
  // signer's error, and the cache keeps what it held.
  support::Result<secretString> bearerToken() EXCLUDES(mu);

 private:
  const credentials creds_;
  const clock now_;
  const signer sign_;

  support::Mutex mu;
  secretString token GUARDED_BY(mu);  // empty until the first signing succeeds
  instant tokenExpiry GUARDED_BY(mu);
};

}  // namespace kovad
