#include "system_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cond_var.h"
#include "thread_annotations.h"

namespace kovad {
namespace {

// The context that bounds the waits of the calling thread (trustWaitBound).
thread_local support::Context* tBound = nullptr;

// How many evaluations have started and not yet returned, waited for or
// abandoned.
std::atomic<int> gRunning{0};

// Counts one evaluation as running for as long as it lives, when there is
// room under kMaxRunningTrustEvaluations.
class runningEvaluation {
 public:
  runningEvaluation() : counted_(gRunning.fetch_add(1) < kMaxRunningTrustEvaluations) {
    if (!counted_) gRunning.fetch_sub(1);
  }
  ~runningEvaluation() {
    if (counted_) gRunning.fetch_sub(1);
  }
  runningEvaluation(runningEvaluation&& other) noexcept
      : counted_(std::exchange(other.counted_, false)) {}
  runningEvaluation(const runningEvaluation&) = delete;
  runningEvaluation& operator=(const runningEvaluation&) = delete;
  runningEvaluation& operator=(runningEvaluation&&) = delete;

  bool counted() const { return counted_; }

 private:
  bool counted_;
};

// One question to the platform, shared by the thread that asks it and the
// handshake that waits for the answer; whichever lets go last frees it.
struct pendingAnswer {
  support::Mutex mu;
  support::CondVar cv;
  bool answered GUARDED_BY(mu) = false;
  bool trusted GUARDED_BY(mu) = false;
  bool cancelled GUARDED_BY(mu) = false;
  std::atomic<bool> abandoned{false};
};

// Asks `evaluator` on a thread of its own and waits for the answer no
// longer than the bound of this thread allows. The platform's evaluation
// cannot be interrupted (it may wait on the network), so on the way out it
// is left to finish alone: the thread holds what it uses.
bool askWithinBound(const trustEvaluator& evaluator, std::vector<std::string> chain,
                    std::string host) {
  support::Context* bound = tBound;
  if (bound != nullptr && bound->done()) return false;  // nobody waits any more
  // An evaluation that was left to finish alone may never finish: a chain
  // that makes each one wait on the network would otherwise leave a thread
  // behind for every handshake, without limit.
  runningEvaluation slot;
  if (!slot.counted()) return false;
  auto pending = std::make_shared<pendingAnswer>();
  try {
    std::thread([pending, evaluator, chain = std::move(chain), host = std::move(host),
                 slot = std::move(slot)] {
      bool trusted = false;
      try {
        trusted = evaluator(chain, host, pending->abandoned);
      } catch (...) {
        trusted = false;
      }
      support::MutexLock lock(pending->mu);
      pending->answered = true;
      pending->trusted = trusted;
      pending->cv.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to ask on
  }

  support::Context::Registration wake;
  if (bound != nullptr) {
    wake = bound->onCancel([pending] {
      support::MutexLock lock(pending->mu);
      pending->cancelled = true;
      pending->cv.notifyAll();
    });
  }
  const auto deadline = bound != nullptr ? bound->deadline() : std::nullopt;
  support::MutexLock lock(pending->mu);
  while (!pending->answered && !pending->cancelled) {
    if (!deadline) {
      pending->cv.wait(pending->mu);
    } else if (pending->cv.waitUntil(pending->mu, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  if (!pending->answered) {
    pending->abandoned = true;
    return false;
  }
  return pending->trusted;
}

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
    return askWithinBound(evaluator, std::move(chain), host);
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
  // The verify mode is no guide (see the header): libcurl may judge the
  // result after a handshake run with SSL_VERIFY_NONE.
  if (ssl == nullptr) return verified;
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

trustWaitBound::trustWaitBound(support::Context& ctx) : previous_(tBound) { tBound = &ctx; }

trustWaitBound::~trustWaitBound() { tBound = previous_; }

}  // namespace kovad
