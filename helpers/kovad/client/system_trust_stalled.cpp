// For kovad_stalled_trust, a test program: kovad whose platform trust
// evaluation never answers until it is abandoned, as the Keychain's may
// when it waits on the network. It tells standard error when it starts and
// when it lets go, so that a test knows the handshake is waiting on it and
// that nothing of it is left. With STALLED_TRUST_HOLDS set in its
// environment it does not let go when abandoned either, as the Keychain's
// evaluation, which nothing can stop, may not.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "system_trust.h"

namespace kovad {
namespace {

void say(const char* line) {
  (void)!::write(STDERR_FILENO, line, std::char_traits<char>::length(line));
}

bool stalledEvaluation(const std::vector<std::string>&, const std::string&,
                       const std::atomic<bool>& abandoned) {
  say("trust evaluation started\n");
  static const bool holds = std::getenv("STALLED_TRUST_HOLDS") != nullptr;
  while (holds || !abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  say("trust evaluation abandoned\n");
  return true;  // too late to count
}

}  // namespace

const trustEvaluator* systemTrustEvaluator() {
  static const trustEvaluator evaluator = stalledEvaluation;
  return &evaluator;
}

}  // namespace kovad
