#include "resend.h"

#include <algorithm>

namespace kovad {

bool isSafeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool mayResend(std::string_view method, attemptEnd how) {
  return how != attemptEnd::connectionLost || isSafeToRepeat(method);
}

std::string_view outcomePhrase(requestOutcome outcome) {
  return outcome == requestOutcome::notPerformed ? "(the request was not performed)"
                                                 : "(the request may have been performed)";
}

std::chrono::milliseconds pauseAfterRefusal(int refusals, double jitter) {
  if (refusals <= 1) return std::chrono::milliseconds(0);
  const int doublings = std::min(refusals - 2, 2);
  const double base = 1000.0 * (1 << doublings);
  return std::chrono::milliseconds(static_cast<long long>(base * (0.8 + 0.4 * jitter)));
}

bool fitForRequest(const connectionState& conn) {
  return !conn.reused || conn.multiplexed || !conn.readable;
}

}  // namespace kovad
