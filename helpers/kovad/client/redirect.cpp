#include "redirect.h"

#include "http_header.h"
#include "text.h"

namespace kovad {
namespace {

// The port a URL contacts: the written one, else the scheme's default.
std::string effectivePort(const CURLU* url) {
  return urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

bool followsRedirect(long status, const std::string* location) {
  bool redirectStatus =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirectStatus && location != nullptr && !location->empty();
}

support::Result<redirectHop> nextHop(long status, const std::string& location, const CURLU* current,
                                     const CURLU* origin, std::string_view method) {
  redirectHop hop;
  hop.url.reset(curl_url_dup(const_cast<CURLU*>(current)));
  CURLUcode uc = hop.url ? curl_url_set(hop.url.get(), CURLUPART_URL, location.c_str(),
                                        CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS | CURLU_URLENCODE)
                         : CURLUE_OUT_OF_MEMORY;
  if (uc != CURLUE_OK) {
    return support::Error(curl_url_strerror(uc))
        .wrap("failed to parse Location header " + support::quote(location));
  }
  hop.method = std::string(method);
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") hop.method = "GET";
    hop.keepBody = false;
  }
  // The token goes only to the API host and its subdomains, on the same
  // port, and never in clear text: any other hop drops it like a hop to a
  // foreign host.
  hop.keepCredentials = urlPart(hop.url.get(), CURLUPART_SCHEME) == "https" &&
                        isDomainOrSubdomain(urlPart(hop.url.get(), CURLUPART_HOST),
                                            urlPart(origin, CURLUPART_HOST)) &&
                        effectivePort(hop.url.get()) == effectivePort(origin);
  return hop;
}

}  // namespace kovad
