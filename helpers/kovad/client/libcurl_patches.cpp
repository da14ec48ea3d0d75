#include "libcurl_patches.h"

#include <curl/curl.h>

namespace kovad {

bool libcurlRetriesOnlyRefused() {
#if defined(CURL_RETRY_ONLY_REFUSED)
  return curl_retry_only_refused() == 1;
#else
  return false;
#endif
}

bool libcurlPingsSharedConnections() {
#if defined(CURL_UPKEEP_SENDS_PING)
  return curl_upkeep_sends_ping() == 1;
#else
  return false;
#endif
}

}  // namespace kovad
