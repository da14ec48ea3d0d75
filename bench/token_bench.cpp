// What a request pays for its bearer token: the cached path (lock, clock,
// comparison, copy) and a fresh ES256 signature, against a baseline of the
// lock and clock reads alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <mutex>

#include "token.h"

namespace kovad {
namespace {

credentials benchCredentials() {
  std::shared_ptr<evp_pkey_st> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                   EVP_PKEY_free);
  return credentials{"ABC123DEFG", "57246542-96fe-1a63-e053-0824d011072a", key, true};
}

// The floor under a cached token: an uncontended lock and both clock reads.
void BM_Baseline_LockAndClock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    instant now = systemNow();
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_Baseline_LockAndClock);

void BM_BearerToken_Cached(benchmark::State& state) {
  tokenCache cache(benchCredentials(), systemNow);
  if (!cache.bearerToken().ok()) state.SkipWithError("signing failed");
  for (auto _ : state) {
    auto token = cache.bearerToken();
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_BearerToken_Cached);

void BM_SignJWT_Fresh(benchmark::State& state) {
  credentials creds = benchCredentials();
  instant now = systemNow();
  for (auto _ : state) {
    auto token = signJWT(creds, now, now.plus(std::chrono::seconds(600)));
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignJWT_Fresh);

}  // namespace
}  // namespace kovad
