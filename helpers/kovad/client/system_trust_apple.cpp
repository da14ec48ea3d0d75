// The Keychain's trust evaluation, for macOS only.
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "handle.h"
#include "system_trust.h"

namespace kovad {
namespace {

// A Core Foundation reference of type `Ref`, released with CFRelease (which
// a null reference must never reach; the handle skips it).
template <typename Ref>
using cfHandle = support::Handle<std::remove_pointer_t<Ref>, CFRelease>;

// SecTrust with the SSL server policy for `host`: the system's anchors and
// those added by the user, an administrator or a profile, the platform's
// distrust decisions, the certificates' validity dates and the host name.
// It may fetch missing intermediates and revocation answers over the
// network, which is why it runs on a thread of its own (system_trust.h).
// SecTrustEvaluateWithError cannot be stopped once it runs, so `abandoned`
// is only looked at before it starts.
bool keychainTrusts(const std::vector<std::string>& derChain, const std::string& host,
                    const std::atomic<bool>& abandoned) {
  if (derChain.empty() || host.empty()) return false;
  std::vector<cfHandle<SecCertificateRef>> owned;
  std::vector<const void*> certificates;
  owned.reserve(derChain.size());
  certificates.reserve(derChain.size());
  for (const auto& der : derChain) {
    const cfHandle<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                                reinterpret_cast<const unsigned char*>(der.data()),
                                                static_cast<CFIndex>(der.size())));
    if (!data) return false;
    cfHandle<SecCertificateRef> certificate(
        SecCertificateCreateWithData(kCFAllocatorDefault, data.get()));
    if (!certificate) return false;  // not a DER certificate
    certificates.push_back(certificate.get());
    owned.push_back(std::move(certificate));
  }
  // The array retains each certificate; `owned` releases this function's own
  // references.
  const cfHandle<CFArrayRef> chain(CFArrayCreate(kCFAllocatorDefault, certificates.data(),
                                                 static_cast<CFIndex>(certificates.size()),
                                                 &kCFTypeArrayCallBacks));
  if (!chain) return false;
  const cfHandle<CFStringRef> hostname(
      CFStringCreateWithCString(kCFAllocatorDefault, host.c_str(), kCFStringEncodingUTF8));
  if (!hostname) return false;
  const cfHandle<SecPolicyRef> policy(SecPolicyCreateSSL(true, hostname.get()));
  if (!policy) return false;

  SecTrustRef createdTrust = nullptr;
  auto created = SecTrustCreateWithCertificates(chain.get(), policy.get(), &createdTrust);
  const cfHandle<SecTrustRef> trust(createdTrust);
  if (created != 0 || !trust) return false;

  if (abandoned) return false;
  CFErrorRef evaluationError = nullptr;
  bool trusted = SecTrustEvaluateWithError(trust.get(), &evaluationError);
  // Why it was refused goes no further: the caller keeps OpenSSL's error.
  const cfHandle<CFErrorRef> releaseError(evaluationError);
  return trusted;
}

}  // namespace

const trustEvaluator* systemTrustEvaluator() {
  static const trustEvaluator evaluator = keychainTrusts;
  return &evaluator;
}

}  // namespace kovad

#endif  // defined(__APPLE__)
