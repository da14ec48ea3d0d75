#include "resend.h"

namespace kovad {

bool isSafeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool mayResend(std::string_view method, attemptEnd how) {
  return how != attemptEnd::connectionLost || isSafeToRepeat(method);
}

bool fitForRequest(const connectionState& conn) {
  return !conn.reused || conn.multiplexed || !conn.readable;
}

}  // namespace kovad
