// Where OpenSSL's store is the system's, there is no platform to ask. Kept
// in a file of its own so that a test program can link an evaluator of its
// own in its place.
#if !defined(__APPLE__)

#include "system_trust.h"

namespace kovad {

const trustEvaluator* systemTrustEvaluator() { return nullptr; }

}  // namespace kovad

#endif  // !defined(__APPLE__)
